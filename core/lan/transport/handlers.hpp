#pragma once

// What the receiving device does for each request of the LAN protocol, against the temporary
// store: the identity reply, creating a transfer from its manifest, its status, storing a
// chunk at the stored offset, and completing it after the size and digest check. Each handler
// answers a `LanResponse`; failures become the error body with the status of their code.
//
// Chunks and completions run inside a permit of the server's receiver gate (two at once), and
// take the store lock after the permit; both are released in the reverse order, also when the
// request is abandoned (its token cancelled): a handler stops at its next wait, or, inside a
// database or file step, right after that step.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/semaphore.hpp"
#include "core/base/error.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/temporary/receipt.hpp"
#include "core/temporary/temporary_store.hpp"

namespace vessly::lan {

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// One answer of the LAN server before the HTTP layer frames it.
struct LanResponse {
  int status = 200;
  std::string content_type;  // none when empty
  std::string allow;         // the Allow header of a 405
  std::string body;

  bool operator==(const LanResponse&) const = default;
};

// What every handler of one server shares; copies refer to the same objects.
struct LanServerState {
  std::shared_ptr<TemporaryStore> store;
  // Two chunk or completion requests at once.
  std::shared_ptr<Semaphore> receiver_gate;
  // Signalled when a completion answers a completed or pinned transfer.
  Notifier received;
};

// A state over `store` with a new gate and notifier.
LanServerState make_lan_server_state(std::shared_ptr<TemporaryStore> store);

// 200 {"device_id": device_id, "protocol": 1}.
LanResponse handle_lan_identity(std::string_view device_id);

// Registers the transfer (or finds the same one) and answers its receipt.
boost::asio::awaitable<LanResponse> handle_create_transfer(LanServerState state,
                                                           TransferManifest manifest,
                                                           CancellationToken token);
// The receipt of the transfer stored under exactly `id`.
boost::asio::awaitable<LanResponse> handle_transfer_status(LanServerState state, std::string id,
                                                           CancellationToken token);
// Stores `bytes` at `offset` of a pending file or image transfer: 200 {"offset": new offset}.
boost::asio::awaitable<LanResponse> handle_put_chunk(LanServerState state, std::string id,
                                                     std::int64_t offset, std::string bytes,
                                                     CancellationToken token);
// Completes an incoming pending transfer after its checks; a transfer in any other status
// (this device's own outgoing ones included) answers its receipt unchanged.
boost::asio::awaitable<LanResponse> handle_complete_transfer(LanServerState state, std::string id,
                                                             CancellationToken token);

// 200 with the receipt, or the error's answer.
LanResponse receipt_response(const Result<Receipt>& receipt);
// The status and error body of `error`.
LanResponse lan_error_response(const Error& error);
// 408 {"code":"PROGRESS_TIMEOUT","retryable":true}.
LanResponse progress_timeout_response();
// A short plain-text refusal made before any handler runs.
LanResponse plain_refusal(int status, std::string_view text);

}  // namespace vessly::lan

#pragma once

// Permanent saves of temporary items. A local temporary transfer (one the temporary store
// holds) is pinned, so that it no longer expires, and uploaded as a permanent item through the
// outbox under a save task whose id is the save request id; the pin ends when that task is
// sent (the transfer is retired as "saved") or cancelled (it is completed again). An item that
// came through the account server is a save control in `save_controls` of
// `transfer-control.db`: the server is asked to keep it, and the control is confirmed, marked
// expired, or kept unconfirmed with its last error until it can be confirmed.
//
// Locks. `request_save` holds the store lock from its sweep to its pinning update and lets go
// before it queues the task; no operation here holds a lock across a server request.
//
// Threads. Every operation is a coroutine of the runtime thread; statements run on the pools'
// workers. The coordinator and the outbox must outlive each call (`resume_saves_owned` keeps
// them alive itself, for callers that may stop waiting for it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/outbox/outbox.hpp"
#include "core/records/item.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {

// What a save reports to the user.
inline constexpr char kTextSaveQueued[] = "已加入保存队列";
inline constexpr char kTextSavedOnServer[] = "已保存到服务器";
inline constexpr char kTextSaveUnconfirmed[] = "需联网确认保存，临时内容仍可能过期";
// The error stored in a control whose item expired before the server kept it.
inline constexpr char kTextSaveExpired[] = "临时内容已过期，未确认保存";
// The server answered a save with an item that still expires.
inline constexpr char kTextServerDidNotSave[] = "server did not confirm permanent save";
// An item or request id that cannot be written as one path segment.
inline constexpr char kTextBadContentId[] = "内容编号无效";

// The states of `SaveResult::state`.
namespace save_state {
inline constexpr std::string_view kSaved = "saved";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kUnconfirmed = "unconfirmed";
}  // namespace save_state

// The states of a save control (`save_controls.state`).
namespace control_state {
inline constexpr std::string_view kUnconfirmed = "unconfirmed";
inline constexpr std::string_view kSaved = "saved";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace control_state

// One row of `save_controls`: a request to the server to keep a relayed item permanently.
struct SaveControl {
  std::string request_id;
  std::string item_id;
  std::optional<std::string> transfer_id;
  std::int64_t expires_at = 0;  // the item's expiry on the server, Unix seconds
  std::string state;
  std::optional<std::string> error;  // the text of the last failure

  bool operator==(const SaveControl&) const = default;
};

// What a save reports: the saved item when the server has it, the state ("saved", "pending"
// or "unconfirmed") and the text for the user.
struct SaveResult {
  std::optional<Item> item;
  std::string state;
  std::string message;

  bool operator==(const SaveResult&) const = default;
};

// The record for the interface in its own key order: "state", "message", then "item" (the
// item's value, keys in byte order, or null).
nlohmann::ordered_json save_result_json(const SaveResult& result);

// Keeps a temporary item for good, by the id the interface lists it under. "local:" and a
// transfer id: the stored saved result when the item was saved before, else `request_save`.
// Any other id is a relayed item cached in `server_items` ("EXPIRED" when it is not there or
// its cached expiry has come): saved through `request_save` when its transfer is held here,
// else through its save control (made once per item; a cancelled one is taken up again under
// its request id) and `confirm_server_save`. "账号已退出" once the coordinator or the session
// (`outbox`'s token) is cancelled; database and item-reading errors as they are. The steps run
// one by one without a transaction: what ran before a failure stays.
boost::asio::awaitable<Result<SaveResult>> save_temporary_item(Coordinator& coordinator,
                                                               outbox::Outbox& outbox,
                                                               std::string item_id);

// Saves the local temporary transfer `transfer_id` permanently: pins it under a new save
// request (or the one it already has) and queues its save task. Answers "pending" with
// kTextSaveQueued once the task is queued. Fails with "INVALID_INPUT" for an id that is no
// UUID; "NOT_FOUND", "INCOMPLETE" (still arriving, or a payload file whose size is not the
// manifest's; the transfer then stays completed) or "EXPIRED" (any status but completed or
// pinned); the sweep's, database's or file system's error. When the task cannot be queued the
// error is returned: a refusal that no later attempt can overcome ("INVALID_INPUT",
// "INCOMPLETE", an unusable file name) also unpins the transfer if this call pinned it; any
// other failure leaves it pinned, and `resume_saves` queues it later.
boost::asio::awaitable<Result<SaveResult>> request_save(Coordinator& coordinator,
                                                        outbox::Outbox& outbox,
                                                        std::string transfer_id);

// Queues the save task of a pinned transfer: a text gives its manifest's text, a file or image
// its payload data file ("INCOMPLETE" without one) with the manifest's MIME type (else
// "application/octet-stream"); not temporary, titled and named by the manifest. Fails with
// "INVALID_INPUT" for a manifest that does not pass its checks or a request id that is no
// UUID, or with the outbox's error. Queuing the same save again adds nothing.
boost::asio::awaitable<Result<void>> enqueue_save_upload(outbox::Outbox& outbox,
                                                         PinnedTransfer pinned);

// Moves every save on: for each pinned transfer, queues its task when it has none, retires it
// as saved once the task was sent, unpins it once the task was cancelled; then confirms each
// unconfirmed save control with the server (their outcomes are only recorded in their rows).
// Fails with "账号已退出" once the session has ended, or with the first error of the store
// or the outbox lookup.
boost::asio::awaitable<Result<void>> resume_saves(Coordinator& coordinator,
                                                  outbox::Outbox& outbox);

// `resume_saves` that owns what it works on and stops at its next wait, with "CANCELLED",
// once `token` is cancelled (a server request in flight is abandoned and nothing is recorded
// for it); for a caller that may stop waiting for it.
boost::asio::awaitable<Result<void>> resume_saves_owned(std::shared_ptr<Coordinator> coordinator,
                                                        outbox::Outbox outbox,
                                                        CancellationToken token);

// Asks the server whether the save control `request_id` is done, and asks for the save while
// the item has not expired. Answers "saved" (kTextSavedOnServer) with the server's permanent
// item, stored as a saved result; or "unconfirmed" (kTextSaveUnconfirmed) after a network or
// server failure, whose text is recorded in the control's `error`. Fails with "EXPIRED" once
// the item expired (recorded as state "expired"), kTextServerDidNotSave for an item that
// still expires (nothing written), "NOT_FOUND" without a control, kTextBadContentId for an id
// that cannot stand in a path (before any request), "CANCELLED" when the coordinator stops
// meanwhile, or the database's error.
boost::asio::awaitable<Result<SaveResult>> confirm_server_save(Coordinator& coordinator,
                                                               std::string request_id);

// The controls still unconfirmed, in the order they were recorded.
boost::asio::awaitable<Result<std::vector<SaveControl>>> list_unconfirmed_saves(
    Coordinator& coordinator);

}  // namespace vessly

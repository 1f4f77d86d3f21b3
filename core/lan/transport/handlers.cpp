/*
 * Answers the LAN protocol's requests, turning the results of the temporary store into
 * `LanResponse` values. Creating a transfer and reading its status go straight to the store, while
 * chunks and completions first take a permit of the receiver gate that copies of the state share.
 * Store failures go through `lan_error_response`, so the peer gets a status and a JSON body. A
 * completion may also signal `received`.
 */
#include "core/lan/transport/handlers.hpp"

#include <optional>
#include <utility>

#include "core/lan/transport/protocol.hpp"

namespace vessly::lan {
namespace {

using boost::asio::awaitable;

LanResponse json_response(int status, std::string body) {
  LanResponse response;
  response.status = status;
  response.content_type = std::string(kJsonContentType);
  response.body = std::move(body);
  return response;
}

// Under the store lock: the sweep, then the row; only an incoming pending transfer is
// completed, so a peer can never complete this device's own outgoing one.
awaitable<Result<Receipt>> complete_incoming(std::shared_ptr<TemporaryStore> store, std::string id,
                                             CancellationToken token) {
  // Held until the return, so the status read below cannot be changed by another holder of the
  // lock before the transfer is completed.
  auto held = co_await store->lock(token);
  if (!held) co_return held.error();
  if (auto swept = co_await held->sweep_transfers(); !swept) co_return swept.error();
  auto receipt = co_await held->read_transfer_receipt(id);
  // Passes on a failed read as well as a receipt that is not pending, so repeating a completion
  // answers the stored receipt and does no work twice.
  if (!receipt || receipt->status != transfer_status::kPending) co_return receipt;
  co_return co_await held->complete_transfer(std::move(id), std::nullopt, std::nullopt);
}

}  // namespace

LanServerState make_lan_server_state(std::shared_ptr<TemporaryStore> store) {
  LanServerState state;
  state.store = std::move(store);
  // Made once per server state: a gate made per request would limit nothing.
  state.receiver_gate = std::make_shared<Semaphore>(kReceiverGatePermits);
  return state;
}

LanResponse handle_lan_identity(std::string_view device_id) {
  IdentityReply reply;
  reply.device_id = std::string(device_id);
  return json_response(200, write_identity_reply(reply));
}

awaitable<LanResponse> handle_create_transfer(LanServerState state, TransferManifest manifest,
                                              CancellationToken token) {
  auto receipt = co_await state.store->register_transfer(std::move(manifest), std::move(token));
  co_return receipt_response(receipt);
}

awaitable<LanResponse> handle_transfer_status(LanServerState state, std::string id,
                                              CancellationToken token) {
  auto receipt = co_await state.store->get_transfer_receipt(std::move(id), std::move(token));
  co_return receipt_response(receipt);
}

awaitable<LanResponse> handle_put_chunk(LanServerState state, std::string id, std::int64_t offset,
                                        std::string bytes, CancellationToken token) {
  // The token is copied here because the store call still needs it. The permit lasts until the
  // return, so it covers the whole write.
  auto permit = co_await state.receiver_gate->acquire(token);
  if (!permit) co_return lan_error_response(permit.error());
  // The store refuses a chunk over the limit before it takes its lock.
  auto stored =
      co_await state.store->append_chunk(std::move(id), offset, std::move(bytes), std::move(token));
  if (!stored) co_return lan_error_response(stored.error());
  co_return json_response(200, write_chunk_ack(ChunkAck{*stored}));
}

awaitable<LanResponse> handle_complete_transfer(LanServerState state, std::string id,
                                                CancellationToken token) {
  auto permit = co_await state.receiver_gate->acquire(token);
  if (!permit) co_return lan_error_response(permit.error());
  auto receipt = co_await complete_incoming(state.store, std::move(id), std::move(token));
  // The store lock is already free here, as `complete_incoming` has returned, so a woken listener
  // need not wait for this request to release it. A repeated completion of a finished transfer
  // signals again.
  if (receipt && (receipt->status == transfer_status::kCompleted ||
                  receipt->status == transfer_status::kPinned)) {
    state.received.notify();
  }
  co_return receipt_response(receipt);
}

LanResponse receipt_response(const Result<Receipt>& receipt) {
  if (!receipt) return lan_error_response(receipt.error());
  return json_response(200, write_receipt(*receipt));
}

LanResponse lan_error_response(const Error& error) {
  return json_response(lan_error_status(error), write_lan_error_body(lan_error_body(error)));
}

LanResponse progress_timeout_response() {
  return json_response(kProgressTimeoutStatus, write_lan_error_body(progress_timeout_body()));
}

LanResponse plain_refusal(int status, std::string_view text) {
  LanResponse response;
  response.status = status;
  // Plain text, unlike the JSON errors above, since the refusal has no error code to carry;
  // `allow` stays empty.
  response.content_type = std::string(kPlainTextContentType);
  response.body = std::string(text);
  return response;
}

}  // namespace vessly::lan

/*
 * Runs a transfer's LAN deliveries side by side and turns their results into one outcome, with the
 * server upload as the second stage. route_transfer groups the candidates, hands one peer_job per
 * device to the fan-out and collects the results as they arrive. The delivery records are written
 * inside the jobs, before a job reports its result, so the collecting loop only sorts devices into
 * taken and failed. Jobs hold copies and shared pointers rather than references into
 * route_transfer, because a cancelled one can still be running after it has returned. A record
 * that fails after a device took the transfer travels through RecordFailure, apart from the
 * outcome.
 */
#include "core/coordinator/routing.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/fan_out.hpp"
#include "core/base/async/race.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {
namespace {

using lan::LanLink;
using lan::LanPeerCandidate;
using lan::LanPool;

using boost::asio::awaitable;
using PeerResult = Result<Receipt>;
using PeerFanOut = FanOut<PeerResult>;

// Serves both to recognise a device's error and as the code route_transfer returns.
constexpr std::string_view kExpired = "EXPIRED";

// A peer's final receipt counts as taken in these states only.
bool taken(std::string_view status) {
  // deliver_to_peer uses this test to decide on recording and route_transfer to fill `acked`; both
  // must agree, or a device would count as taken without a record being tried.
  return status == transfer_status::kCompleted || status == transfer_status::kPinned ||
         status == transfer_status::kSaved;
}

// After a device took the transfer: its acknowledgement, then the local copy finished by the
// route and expiry of the first acknowledgement (which may be an earlier one by the server).
awaitable<Result<void>> record_lan_acknowledgement(std::shared_ptr<Coordinator> coordinator,
                                                   std::string transfer_id, std::string device_id) {
  // With the coordinator's clock at 1,000 the acknowledgement runs until 1,600.
  const std::int64_t expires_at = coordinator->now() + kLanDeliveryLifetimeSeconds;
  auto recorded = co_await coordinator->record_peer_delivery(transfer_id, std::string(kRouteLan),
                                                             std::move(device_id), expires_at);
  if (!recorded) co_return recorded.error();
  auto first = co_await coordinator->delivery_route(transfer_id);
  if (!first) co_return first.error();
  // With no acknowledgement to go by there is no route or expiry to finish the local copy with, so
  // this ends as a success.
  if (!*first) co_return Result<void>();
  co_return co_await coordinator->retire_outgoing_transfer(
      (*first)->expires_at, std::move(transfer_id), std::move((*first)->route));
}

// One device over the LAN. Owns everything it uses: a cancelled fan-out leaves it to end at
// its next wait.
awaitable<PeerResult> deliver_to_peer(std::string device_id, std::vector<LanPeerCandidate> own,
                                      std::optional<LanLink> link, TransferManifest manifest,
                                      std::optional<std::filesystem::path> payload,
                                      std::shared_ptr<Coordinator> coordinator,
                                      std::shared_ptr<RecordFailure> record_failure,
                                      CancellationToken token) {
  // This fails the one device, not the routing: with no link every device ends here and the upload
  // still gets its turn.
  if (!link || !link->pool) co_return Error(kTextNoLanIdentity);
  // Copied out first, because the manifest is moved into the send and the id is needed again for
  // the record.
  std::string transfer_id = manifest.transfer_id;
  std::shared_ptr<LanPool> pool = link->pool;
  auto sent = co_await pool->send_transfer_to_peer(std::move(own), std::move(manifest),
                                                   std::move(token), std::move(payload));
  if (!sent) co_return sent.error();
  // Only a device that really holds the transfer is recorded: a delivery record makes every
  // later attempt skip the sending.
  if (!taken(sent->status)) co_return sent;
  auto recorded = co_await record_lan_acknowledgement(std::move(coordinator),
                                                      std::move(transfer_id), device_id);
  // The receipt is still returned, so the device stays in `acked`. When several records fail, the
  // slot keeps the last text put there.
  if (!recorded) co_await record_failure->put(recorded.error().text());
  co_return sent;
}

PeerFanOut::Make peer_job(std::string device_id, std::vector<LanPeerCandidate> own,
                          const std::optional<LanLink>& link, const TransferManifest& manifest,
                          const std::optional<std::filesystem::path>& payload,
                          const std::shared_ptr<Coordinator>& coordinator,
                          const std::shared_ptr<RecordFailure>& record_failure) {
  // The closure is an ordinary function, not a coroutine: it copies its captures into the
  // parameters of deliver_to_peer, whose frame then owns them even once the closure is gone.
  return [device_id = std::move(device_id), own = std::move(own), link, manifest, payload,
          coordinator, record_failure](CancellationToken token) {
    return deliver_to_peer(device_id, own, link, manifest, payload, coordinator, record_failure,
                           std::move(token));
  };
}

// The upload to the account server and its records. Owns what it uses, like a LAN delivery.
awaitable<Result<void>> deliver_via_server(std::shared_ptr<Coordinator> coordinator,
                                           std::string transfer_id, ServerUpload upload,
                                           CancellationToken token) {
  auto uploaded = co_await upload(std::move(token));
  if (!uploaded) co_return uploaded.error();
  Item item = std::move(*uploaded);
  // Checked before anything is written, so an item with another id, or with none, leaves no
  // record, no cached row and an unfinished local copy.
  if (!item.transfer_id || *item.transfer_id != transfer_id) {
    co_return Error(kTextOtherTransferId);
  }
  // Read now, since the item is moved into the batch below before the expiry is last used.
  const std::optional<std::int64_t> expires_at = item.expires_at;
  // The server's acknowledgement names no device, hence the empty device id.
  auto recorded = co_await coordinator->record_peer_delivery(transfer_id, std::string(kRouteServer),
                                                             std::nullopt, expires_at);
  if (!recorded) co_return recorded.error();
  std::vector<Item> items;
  items.push_back(std::move(item));
  auto cached = co_await coordinator->cache_server_item(std::move(items));
  if (!cached) co_return cached.error();
  co_return co_await coordinator->retire_outgoing_transfer(expires_at, std::move(transfer_id),
                                                           std::string(kRouteServer));
}

std::function<awaitable<Result<void>>(CancellationToken)> server_job(
    const std::shared_ptr<Coordinator>& coordinator, const std::string& transfer_id,
    ServerUpload upload) {
  return [coordinator, transfer_id, upload = std::move(upload)](CancellationToken token) {
    return deliver_via_server(coordinator, transfer_id, upload, std::move(token));
  };
}

}  // namespace

awaitable<void> RecordFailure::put(std::string text) {
  auto guard = co_await mutex_.lock();
  text_ = std::move(text);
}

awaitable<std::optional<std::string>> RecordFailure::take() {
  auto guard = co_await mutex_.lock();
  std::optional<std::string> text = std::move(text_);
  // Moving from an optional leaves it engaged with a moved-from string, so without the reset a
  // second take would return a text instead of nothing.
  text_.reset();
  co_return text;
}

awaitable<Result<RouteOutcome>> route_transfer(
    std::vector<LanPeerCandidate> candidates, std::optional<LanLink> link,
    TransferManifest manifest, std::optional<std::filesystem::path> payload,
    std::shared_ptr<Coordinator> coordinator, ServerUpload upload, CancellationToken token,
    std::shared_ptr<RecordFailure> record_failure) {
  // One delivery per device, in ascending order of the id, with its candidates in list order.
  std::map<std::string, std::vector<LanPeerCandidate>> devices;
  // Candidates b1, a1, b2 of devices b and a become a: [a1] and b: [b1, b2].
  for (auto& candidate : candidates) {
    std::string id = candidate.device_id;
    devices[std::move(id)].push_back(std::move(candidate));
  }

  auto ex = co_await boost::asio::this_coro::executor;
  PeerFanOut fan(ex, kMaxPeerDeliveries, token);
  // Results arrive in finishing order and carry only the index of their job; this list turns it
  // back into a device id. It must grow in step with `fan.add`: for devices a, b and c, index 2 is
  // c.
  std::vector<std::string> started;
  started.reserve(devices.size());
  for (auto& [device_id, own] : devices) {
    started.push_back(device_id);
    auto job =
        peer_job(device_id, std::move(own), link, manifest, payload, coordinator, record_failure);
    fan.add(std::move(job));
  }

  RouteOutcome outcome;
  bool expired = false;
  for (;;) {
    auto next = co_await fan.next();
    if (!next) co_return next.error();
    // An empty result means that the jobs are all collected; without candidates that is so at
    // once, and the upload follows.
    if (!*next) break;
    const std::string& device_id = started[(*next)->index];
    const PeerResult& result = (*next)->value;
    // A receipt in any other state is a failed delivery just as an error is.
    if (result && taken(result->status)) {
      outcome.acked.push_back(device_id);
    } else {
      outcome.failed.push_back(device_id);
      if (!result && result.error().is(kExpired)) expired = true;
    }
  }
  // Finishing order varies from run to run; sorting gives the ascending order RouteOutcome
  // promises.
  std::sort(outcome.acked.begin(), outcome.acked.end());
  std::sort(outcome.failed.begin(), outcome.failed.end());

  // One device is enough: if one of three took it, the route is "lan" with two in `failed`, even
  // if another answered EXPIRED.
  if (!outcome.acked.empty()) {
    outcome.route = std::string(kRouteLan);
    co_return outcome;
  }
  // A device that holds the transfer only as expired means it is over: the server would not
  // bring it back.
  if (expired) co_return Error::code(std::string(kExpired));

  // The manifest is still whole here because the peer jobs were given copies of it.
  auto job = server_job(coordinator, manifest.transfer_id, std::move(upload));
  auto via = co_await race_biased(token, std::move(job));
  if (!via) co_return via.error();
  // `failed` keeps the devices tried over the LAN, so the caller sees them on this route too.
  outcome.route = std::string(kRouteServer);
  co_return outcome;
}

}  // namespace vessly

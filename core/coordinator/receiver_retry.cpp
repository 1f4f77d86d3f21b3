#include "core/coordinator/receiver_retry.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async/race.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/lan/routing/peer_snapshot.hpp"
#include "core/records/item.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {
namespace {

using boost::asio::awaitable;
using Routes = std::vector<lan::LanRoute>;

bool delivered(std::string_view status) {
  return status == transfer_status::kCompleted || status == transfer_status::kPinned ||
         status == transfer_status::kSaved;
}

// The routes of each failed device that the snapshot offers, by device id in byte order, each
// list in the snapshot's order.
std::map<std::string, Routes> retry_set(Routes candidates, const std::vector<std::string>& failed) {
  std::map<std::string, Routes> devices;
  for (auto& route : candidates) {
    if (std::find(failed.begin(), failed.end(), route.device_id) == failed.end()) continue;
    std::string device_id = route.device_id;
    devices[std::move(device_id)].push_back(std::move(route));
  }
  return devices;
}

// One send as the race runs it; it owns what it uses.
awaitable<Result<Receipt>> send_one(std::shared_ptr<lan::LanPool> pool, Routes routes,
                                    TransferManifest manifest,
                                    std::optional<std::filesystem::path> payload,
                                    CancellationToken token) {
  co_return co_await pool->send_transfer_to_peer(std::move(routes), std::move(manifest),
                                                 std::move(token), std::move(payload));
}

}  // namespace

nlohmann::json retry_reply_json(const DeliveryCounts& counts) {
  nlohmann::json reply = nlohmann::json::object();
  reply["received_count"] = counts.received;
  reply["failed_peers"] = counts.failed;
  return reply;
}

awaitable<Result<DeliveryCounts>> retry_receivers(std::shared_ptr<Coordinator> coordinator,
                                                  std::string item_id, Clock& clock) {
  if (item_id.size() < kLocalItemPrefix.size() ||
      item_id.compare(0, kLocalItemPrefix.size(), kLocalItemPrefix) != 0) {
    co_return Error(kTextNotLocalLanSend);
  }
  const std::string transfer_id = item_id.substr(kLocalItemPrefix.size());
  if (coordinator->token().is_cancelled()) co_return Error(kTextAccountSignedOut);

  auto loaded = co_await coordinator->temporary().get_temporary_transfer(transfer_id);
  if (!loaded) co_return loaded.error();
  const TemporaryTransfer transfer = std::move(*loaded);
  if (transfer.expires_at && *transfer.expires_at <= coordinator->now()) {
    co_return Error(kTextTemporaryExpired);
  }

  std::optional<lan::LanLink> link = co_await coordinator->lan_link();
  if (!link || !link->pool) co_return Error(kTextLanUnavailable);
  // Fires when the LAN side is taken down or set up anew.
  const CancellationToken retry_token = link->token.child();

  auto before = co_await coordinator->delivery_counts(transfer_id);
  if (!before) co_return before.error();

  lan::LanLink scoped = *link;
  scoped.token = retry_token;
  auto snapshot = co_await lan::collect_lan_peers(std::move(scoped), clock);
  if (!snapshot) co_return snapshot.error();
  auto devices = retry_set(std::move(*snapshot), before->failed);
  if (devices.empty()) co_return Error(kTextNoDeviceToRetry);

  const CancellationToken send_token = retry_token.child();
  for (auto& [device_id, routes] : devices) {
    auto send =
        send_one(link->pool, std::move(routes), transfer.manifest, transfer.path, send_token);
    auto sent = co_await race_biased(retry_token, std::move(send));
    if (retry_token.is_cancelled()) co_return Error(kTextLanRetryReconfigured);
    // A device that could not take it stays failed.
    if (!sent || !delivered(sent->status)) continue;
    auto recorded = co_await coordinator->record_peer_delivery(transfer_id, std::string(kRouteLan),
                                                               device_id, transfer.expires_at);
    if (!recorded) co_return recorded.error();
  }

  coordinator->changed().notify();
  co_return co_await coordinator->delivery_counts(transfer_id);
}

}  // namespace vessly

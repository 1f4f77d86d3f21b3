#pragma once

// The road of one outgoing temporary transfer: it is offered to every LAN device found, up to
// four at a time over connections leased from the LAN pool, and goes through the account
// server only when no device took it (and none said it had expired). Every acknowledgement is
// written to the delivery records as it comes, and the local copy of the transfer is finished
// there. The caller stages the payload, collects the candidates, chooses the token and writes
// the failed devices afterwards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/records/item.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly {

// The failure of a device offered a transfer while no LAN link is installed.
inline constexpr char kTextNoLanIdentity[] = "no active LAN identity";
// LAN deliveries running at once.
inline constexpr std::size_t kMaxPeerDeliveries = 4;
// How long a LAN acknowledgement keeps the delivered item.
inline constexpr std::int64_t kLanDeliveryLifetimeSeconds = 600;

// How one delivery ended.
struct RouteOutcome {
  std::vector<std::string> acked;   // devices that took it over the LAN, ascending byte order
  std::vector<std::string> failed;  // devices whose LAN delivery did not end taken, ascending
  std::string route;                // "lan" or "server"

  bool operator==(const RouteOutcome&) const = default;
};

// Where LAN deliveries leave the text of a local record that could not be written after a
// device took the transfer: the device has it, only this device's records are behind. Shared
// by the routing's deliveries and their caller; runtime thread only.
class RecordFailure {
 public:
  // Stores `text` under the slot's lock, replacing an earlier one.
  boost::asio::awaitable<void> put(std::string text);
  // Takes the text out under the slot's lock, leaving the slot empty.
  boost::asio::awaitable<std::optional<std::string>> take();

 private:
  AsyncMutex mutex_;
  std::optional<std::string> text_;  // guarded by mutex_
};

// The upload of the transfer's task to the account server, given by whoever sends the task
// (the outbox pass binds its own upload to the task); `token` ends it at its next wait. It must
// own what it uses: a cancelled routing leaves it to finish on its own.
using ServerUpload = std::function<boost::asio::awaitable<Result<Item>>(CancellationToken)>;

// Delivers `manifest` (with `payload`, the file to send for a file or image) by the LAN or by
// the server and records every acknowledgement on `coordinator`.
//
// The candidates are grouped by device; each device gets one delivery with all its candidates
// in list order, at most four at once, started in ascending order of the device id and
// collected as they finish. A device that took the transfer is recorded (its acknowledgement
// lasting 600 s from the coordinator's clock), and the local copy is finished by the first
// acknowledgement's route and expiry; a failure of those records goes into `record_failure`
// and the device still counts as having taken it. Once every device has finished: any device
// took it, route "lan"; else, when one answered "EXPIRED", the error "EXPIRED"; else the
// upload through `upload`, whose item must carry the manifest's transfer id
// (kTextOtherTransferId), is recorded, cached and finishes the local copy, route "server". `token` is looked at first on every wake-up: once it
// fires the result is "CANCELLED" and the deliveries still running are cancelled (records
// already written stay). Without `link` every device fails with kTextNoLanIdentity.
boost::asio::awaitable<Result<RouteOutcome>> route_transfer(
    std::vector<lan::LanPeerCandidate> candidates, std::optional<lan::LanLink> link,
    TransferManifest manifest, std::optional<std::filesystem::path> payload,
    std::shared_ptr<Coordinator> coordinator, ServerUpload upload, CancellationToken token,
    std::shared_ptr<RecordFailure> record_failure);

}  // namespace vessly

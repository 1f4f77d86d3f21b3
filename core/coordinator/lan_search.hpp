#pragma once

// The LAN device search: which of the user's other devices this computer can reach directly
// right now, and at which address. It takes the coordinator's snapshot of LAN candidates and
// proves each device reachable by leasing a verified connection to it from the LAN pool, at
// most four devices at a time; only the devices leased within 4 seconds are reported. It
// changes nothing in the databases; the connections it opens stay in the pool for later
// deliveries.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/pool/lan_pool.hpp"

namespace vessly {

// The LAN link was taken down or set up anew while the search ran.
inline constexpr char kTextLanSearchReconfigured[] = "局域网配置已更新，请重新搜索";
// The link or the coordinator was stopped by the time the search ended.
inline constexpr char kTextSearchAgain[] = "请重新搜索设备";
// The snapshot of candidates did not finish before the search's deadline.
inline constexpr char kTextDeadlineElapsed[] = "deadline has elapsed";

// The whole search ends this long after it began.
inline constexpr std::chrono::seconds kLanSearchDeadline{4};
// Devices probed at once.
inline constexpr std::size_t kMaxLanProbes = 4;
// Candidates of the snapshot that the search looks at.
inline constexpr std::size_t kMaxLanSearchCandidates = 512;

// One device found.
struct LanPeer {
  std::string device_id;  // as the peer's pool entry holds it
  // The IP address of the entry's endpoint after the lease: dotted decimal, or the compressed
  // IPv6 text; no brackets, port or scope id.
  std::string address;

  bool operator==(const LanPeer&) const = default;
};

// The search proper, on `coordinator` with its deadline on `clock` (which must outlive the
// call). "账号已退出" when the coordinator's token is already cancelled; an empty list at
// once when no LAN link is installed. Otherwise the devices of the link's snapshot other than
// this one (at most 512 candidates looked at), each probed through all its candidates, sorted
// by device id in byte order; a device that cannot be probed, or whose probe has not ended at
// the deadline, is left out. The snapshot's error, or "deadline has elapsed" when it is not
// done in time, fails the search. When the link's token fires first:
// "局域网配置已更新，请重新搜索"; when it or the coordinator's token is cancelled by the end:
// "请重新搜索设备".
boost::asio::awaitable<Result<std::vector<LanPeer>>> find_lan_devices(
    std::shared_ptr<Coordinator> coordinator, Clock& clock = real_clock());

// Proves one device reachable: registers it in `pool`, leases its text connection through the
// candidates, checks the lease, copies the entry's device id and endpoint and lets the lease
// go (the connection returns to the pool while usable). "no LAN endpoint" without candidates,
// "different LAN devices" when they name more than one device, else the pool's error. `token`
// abandons the connection attempt.
boost::asio::awaitable<Result<LanPeer>> probe_lan_device(
    std::shared_ptr<lan::LanPool> pool, std::vector<lan::LanPeerCandidate> candidates,
    CancellationToken token = CancellationToken::never());

// The address text of a peer's endpoint: no port, no brackets, no scope id.
std::string lan_address_text(const lan::SocketAddress& endpoint);

// The interface's array: one object {"device_id", "address"} per peer, keys in that order,
// peers in the given order.
nlohmann::ordered_json lan_peers_json(const std::vector<LanPeer>& peers);

}  // namespace vessly

#pragma once

// The shared pool of verified LAN peer connections as the delivery side sees it, and the ways
// to reach one peer (`LanPeerCandidate`). The pool itself is built by the LAN side; this header
// is the interface the coordinator works against, so that deliveries, the peer snapshot, the
// LAN device search and the stop of the LAN side do not depend on how connections are made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::lan {

// A peer's socket address: an IPv4 address and port, or an IPv6 address (with its scope id,
// which the address carries), port and flow info.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only; 0 for IPv4

  // Same family, address (and scope id), port, and for IPv6 the same flow info.
  bool operator==(const SocketAddress& other) const noexcept;
};

// The local network interface through which a peer is reached.
struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;

  bool operator==(const NetworkInterface&) const = default;
};

// One way to reach one LAN peer. One device may have several. Plain values: equal when all
// four fields are equal.
struct LanPeerCandidate {
  std::string device_id;                      // the peer's device id, a canonical UUID text
  std::optional<NetworkInterface> interface;  // none when no interface is bound
  SocketAddress endpoint;
  std::optional<boost::asio::ip::address> source;  // local source address, when one is chosen

  bool operator==(const LanPeerCandidate&) const = default;
};

// The failures of a delivery or a lease given no way to reach its peer, or ways to reach
// several devices.
inline constexpr char kTextNoLanEndpoint[] = "no LAN endpoint";
inline constexpr char kTextDifferentLanDevices[] = "different LAN devices";

// The pool calls one way to reach a peer its route.
using LanRoute = LanPeerCandidate;

// For hash sets of candidates (dropping duplicates while keeping the first).
struct LanPeerCandidateHash {
  std::size_t operator()(const LanPeerCandidate& candidate) const noexcept;
};

// One peer of the pool (its entry), as the pool hands it out: a shared handle that only the
// pool that made it looks into. An entry stays valid for its holder after the pool prunes it.
class PoolPeer {
 public:
  virtual ~PoolPeer() = default;
};

// The two connection places of a pool entry: `text` for transfers of kind "text" and for the
// LAN device search, `file` for transfers of every other kind.
enum class ConnectionPlace { text, file };

// A connection leased from a pool entry: while it lives, nobody else uses that connection.
// Dropping it ends the lease: the connection goes back to its entry for reuse when
// `LanPool::check_leased_connection` found it usable, and is discarded otherwise (a lease
// dropped mid-exchange, by an error, a time-out or a cancellation, closes its connection).
// Runtime thread only; it must not outlive its pool's io_context.
class ConnectionLease {
 public:
  virtual ~ConnectionLease() = default;
};

// What an entry holds of its peer, copied under the entry's lock.
struct PoolPeerFields {
  std::string device_id;   // the peer's device id as the entry holds it
  SocketAddress endpoint;  // the address of the peer's current connection
};

// What the pool reports of itself for the LAN diagnostics.
struct PoolFigures {
  // Connections set up, and leases served by a connection already open.
  std::uint64_t handshakes = 0;
  std::uint64_t reused = 0;
  std::optional<std::string> last_problem;
  // Peers with a usable text or file connection, with a usable text one, with a usable file
  // one; all 0 once the pool is shut down.
  std::size_t connected_peers = 0;
  std::size_t text_connections = 0;
  std::size_t file_connections = 0;

  bool operator==(const PoolFigures&) const = default;
};

// The pool of verified peer connections. Shared by the LAN runtime, the coordinator's LAN link
// and the deliveries running on it; used on the runtime thread only.
class LanPool {
 public:
  virtual ~LanPool() = default;

  // The pool's own token, cancelled when the pool is shut down. Callers only ask whether it
  // is cancelled.
  virtual const CancellationToken& token() const noexcept = 0;

  // Cancels the pool, closes every connection and returns once their tasks have ended.
  // Reports nothing.
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // One candidate per pool entry that is not cancelled and whose text or file connection is
  // still usable, in the pool's order of peers; the entries are copied under the pool's lock
  // and each entry's fields under its own. Never waits, never fails.
  virtual std::vector<LanPeerCandidate> usable_candidates() = 0;

  // Delivers one transfer to one device through its candidates (all of one device): creates
  // it there, sends the payload from the offset the peer reports (`payload` for a file or
  // image), completes it. The peer's final receipt when it is "completed", "pinned" or
  // "saved"; "EXPIRED" for any other final status; "CANCELLED" when the pool or `token` is
  // cancelled; "no LAN endpoint" without candidates; every other failure as its error.
  virtual boost::asio::awaitable<Result<Receipt>> send_transfer_to_peer(
      std::vector<LanPeerCandidate> candidates, TransferManifest manifest, CancellationToken token,
      std::optional<std::filesystem::path> payload) = 0;

  // Finds the entry of the candidates' device (the first candidate's `device_id`) or adds a
  // new one, keeping the first candidate as its route. "CANCELLED" once the pool is shut down;
  // "LAN peer limit reached" when the pool holds 256 peers and none can be let go. Never waits.
  virtual Result<std::shared_ptr<PoolPeer>> register_pool_peer(
      const std::vector<LanPeerCandidate>& candidates) = 0;

  // Leases the `place` connection of `entry`: reuses its pooled connection while that is
  // usable, otherwise connects and authenticates a new one through the candidates' endpoints.
  // "no LAN endpoint" with nothing to connect to; "CANCELLED" when the pool or `token` is
  // cancelled; otherwise the connection attempt's error. A lease abandoned mid-attempt (its
  // caller dropped) gives up the attempt at its next wait.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ConnectionLease>>> lease_connection(
      std::shared_ptr<PoolPeer> entry, std::vector<LanPeerCandidate> candidates,
      ConnectionPlace place, CancellationToken token) = 0;

  // Records in `lease` whether its connection may go back to the pool: it may while it is
  // open, its request sender works, its session deadline has not passed and both certificates
  // are still valid. Never fails.
  virtual void check_leased_connection(ConnectionLease& lease) = 0;

  // The entry's device id and current endpoint, copied under the entry's lock.
  virtual PoolPeerFields pool_peer_fields(const PoolPeer& entry) = 0;

  // The counters, the last problem and the usable connections of the entries that are not
  // cancelled. Testing a slot may empty it of a connection no longer usable. Never waits.
  virtual PoolFigures pool_figures() = 0;
};

// Shuts `pool` down and waits for it (see `LanPool::shutdown`).
boost::asio::awaitable<void> shutdown_lan_pool(LanPool& pool);

}  // namespace vessly::lan

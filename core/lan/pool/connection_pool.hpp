#pragma once

// `ConnectionPool`: the verified connections from this device to the other devices of the
// account, kept open between transfers so that successive sends to one peer reuse one
// connection instead of repeating the TCP, TLS and identity handshakes.
//
// Each peer device has one entry with two connection slots: `text` for transfers of kind
// "text" and for the LAN device search, `file` for every other kind, so that a text reaches a
// peer while a file to it is still on the wire. A slot is handed out exclusively as a lease;
// its holder sends requests over the leased connection and, when done, says whether the
// connection is still good (`check_leased_connection`); otherwise the lease's end discards it.
// The whole pool holds at most 16 connections and 256 peers: when all 16 are open, the least
// recently leased idle connection of another peer is closed to make room. A heartbeat probes
// every idle connection every 10 seconds with the peer's identity request.
//
// Locks. Each slot's holder (an AsyncMutex) is the only lock held across a wait: by a lease
// for its whole use and while a lease connects. Only leasing and the shutdown wait for it; the
// eviction, the usability test, the prune and the heartbeat only try it and pass over a held
// slot. Connection permits are only ever tried, never waited for.
//
// Threads. Runtime thread only; the counters and the problem word may be read from anywhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/semaphore.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/pool/pool_connection.hpp"

namespace vessly::lan {

// Connections open in the whole pool at once.
inline constexpr std::size_t kPoolConnectionSlots = 16;
// Peers registered at once.
inline constexpr std::size_t kMaxPoolPeers = 256;
// Routes of one lease tried at once (the first ones of its list).
inline constexpr std::size_t kPoolAttemptsPerLease = 4;
// A new connection is set up, identity request included, within this time.
inline constexpr std::chrono::seconds kPoolConnectLimit{3};
// Idle connections are probed on this grid, the first time one period after the start.
inline constexpr std::chrono::seconds kPoolHeartbeatPeriod{10};
// A probe's answer must come within this time.
inline constexpr std::chrono::seconds kPoolProbeLimit{3};

// The words the pool records as its last problem.
namespace pool_problem {
inline constexpr std::string_view kPoolCapacity = "pool_capacity";
inline constexpr std::string_view kConnectOrAuthentication = "connect_or_authentication";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace pool_problem

// What the pool needs of its surroundings.
struct PoolServices {
  boost::asio::any_io_executor executor;
  // Monotonic time for the set-up limit, the probes and the heartbeat grid; outlives the pool.
  Clock* clock = &real_clock();
  // Runs the reads of the payload files sent to peers; outlives the pool.
  BlockingPool* blocking = nullptr;
};

// One connection place of a peer entry. `held` is read and changed only by whoever holds
// `holder`; `live` refers to the connection last stored, without keeping it alive, so that the
// usability test can look at a leased connection without taking the slot.
struct ConnectionSlot {
  // A stored connection and the pool permit it holds; dropping the pair returns the permit.
  struct Held {
    std::shared_ptr<PoolConnection> connection;
    Semaphore::Permit permit;
  };

  AsyncMutex holder;
  std::optional<Held> held;
  std::weak_ptr<PoolConnection> live;
  // The lease sequence's value at this slot's last lease; 0 before the first.
  std::uint64_t last_lease = 0;
};

// One peer device of the pool. Leases, probes and evictions hold it while they work on it;
// it stays valid for them after the pool dropped it.
class PeerEntry final : public PoolPeer {
 public:
  PeerEntry(LanRoute first_route, CancellationToken token);

  // The slot for `place`.
  const std::shared_ptr<ConnectionSlot>& slot(ConnectionPlace place) const noexcept {
    return place == ConnectionPlace::text ? text : file;
  }

  const std::shared_ptr<ConnectionSlot> text = std::make_shared<ConnectionSlot>();
  const std::shared_ptr<ConnectionSlot> file = std::make_shared<ConnectionSlot>();
  // A child of the pool's token.
  const CancellationToken token;
  // The route given at registration, then the one through which the last new connection of
  // either slot was made.
  LanRoute route;
};

// A held slot and its connection. Dropping it ends the lease: with `keep` the connection
// stays in the slot for the next lease; without it the connection is taken out, closed and
// its permit returned. Then the slot is free.
class PoolLease final : public ConnectionLease {
 public:
  // `slot` must hold a connection and `guard` must hold its holder.
  PoolLease(std::shared_ptr<ConnectionSlot> slot, AsyncMutex::Guard guard) noexcept;
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease() override;

  // The leased connection (shared, so a request may hold it while it runs).
  const std::shared_ptr<PoolConnection>& connection() const noexcept;
  bool keep() const noexcept { return keep_; }
  void set_keep(bool keep) noexcept { keep_ = keep; }

 private:
  std::shared_ptr<ConnectionSlot> slot_;
  AsyncMutex::Guard guard_;
  bool keep_ = false;
};

// Whether the slot's last stored connection still exists and is usable. When it is not and
// nobody holds the slot, the slot is emptied (its permit returned). A leased connection counts
// as usable while it passes the test.
bool connection_usable(ConnectionSlot& slot);

// Sets the lease's keep flag to whether its connection is still usable.
void check_leased_connection(PoolLease& lease);

// The routes of the entries, in their order, that are not cancelled and hold a usable text or
// file connection (the file slot is tested only when the text slot fails). Each test may empty
// an idle slot whose connection is no longer usable.
std::vector<LanRoute> pool_connection_summaries(
    const std::vector<std::shared_ptr<PeerEntry>>& entries);

class ConnectionPool final : public LanPool, public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Use `start_lan_pool`. `token` is the pool's own; `own_device_id` is the device that no
  // route may name.
  ConnectionPool(PoolServices services, std::string own_device_id,
                 std::shared_ptr<PeerDialer> dialer, CancellationToken token);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Cancels the pool's token and stops the heartbeat.
  ~ConnectionPool() override;

  // --- What the coordinator uses ---

  const CancellationToken& token() const noexcept override { return token_; }
  boost::asio::awaitable<void> shutdown() override;
  std::vector<LanPeerCandidate> usable_candidates() override;
  boost::asio::awaitable<Result<Receipt>> send_transfer_to_peer(
      std::vector<LanPeerCandidate> candidates, TransferManifest manifest, CancellationToken token,
      std::optional<std::filesystem::path> payload) override;
  Result<std::shared_ptr<PoolPeer>> register_pool_peer(
      const std::vector<LanPeerCandidate>& candidates) override;
  boost::asio::awaitable<Result<std::unique_ptr<ConnectionLease>>> lease_connection(
      std::shared_ptr<PoolPeer> entry, std::vector<LanPeerCandidate> candidates,
      ConnectionPlace place, CancellationToken token) override;
  void check_leased_connection(ConnectionLease& lease) override;
  PoolPeerFields pool_peer_fields(const PoolPeer& entry) override;
  PoolFigures pool_figures() override;

  // --- The pool's own operations ---

  // The entry of the route's device, as it is (its route unchanged), or a new one. While 256
  // or more entries exist, entries that are cancelled, or whose two slots hold no usable
  // connection and are both free, are dropped first. "CANCELLED" once the pool's token is
  // cancelled; "LAN peer limit reached" when no room can be made.
  Result<std::shared_ptr<PeerEntry>> register_peer(const LanRoute& route);

  // A connection permit: a free one, or one freed by closing idle connections of entries other
  // than `peer`, least recently leased first. Otherwise records "pool_capacity" and fails with
  // "LAN connection limit reached".
  Result<Semaphore::Permit> acquire_connection_slot(const PeerEntry& peer);

  // Leases the `place` slot of `entry` (registered with the first of `routes`, which all name
  // its device): the slot's connection when it is usable, else a new one through the first
  // four routes at once, the first to succeed winning and becoming the entry's route. The
  // pool's, the entry's and `token`'s cancellation end it with "CANCELLED"; when every attempt
  // fails (or there are no routes: "no LAN endpoint") it records "connect_or_authentication"
  // and fails with the error of the attempt that failed last.
  boost::asio::awaitable<Result<std::unique_ptr<PoolLease>>> lease(std::shared_ptr<PeerEntry> entry,
                                                                   ConnectionPlace place,
                                                                   std::vector<LanRoute> routes,
                                                                   CancellationToken token);

  // Probes the idle connection of one slot with the identity request (3 s): a slot in use or
  // empty is left alone; a failed, wrong or late answer records "heartbeat" and discards the
  // connection, as does a connection found unusable after a good answer (without a word); a
  // cancellation of the pool, the entry or `token` discards it without a word.
  boost::asio::awaitable<void> heartbeat_connection(
      std::shared_ptr<PeerEntry> entry, ConnectionPlace place,
      CancellationToken token = CancellationToken::never());

  // The entries in ascending byte order of the device id.
  std::vector<std::shared_ptr<PeerEntry>> pool_entries() const;

  // Replaces the last problem word.
  void set_pool_problem(std::string_view word);
  std::optional<std::string> last_problem() const;

  // Connections set up, leases served by a connection already in the slot, successful leases.
  std::uint64_t handshakes() const noexcept { return handshakes_.load(); }
  std::uint64_t reused() const noexcept { return reused_.load(); }
  std::uint64_t lease_sequence() const noexcept { return lease_sequence_.load(); }
  // Connection permits not taken.
  std::size_t free_connection_slots() const noexcept { return slots_.available(); }

  const std::string& own_device_id() const noexcept { return own_device_id_; }
  const PoolServices& services() const noexcept { return services_; }

  // Keeps the heartbeat task, stopped with the pool.
  void keep_task(TaskHandle task);

 private:
  struct Connected;

  static boost::asio::awaitable<Result<std::unique_ptr<PoolLease>>> lease_work(
      std::shared_ptr<ConnectionPool> pool, std::shared_ptr<PeerEntry> entry,
      std::shared_ptr<ConnectionSlot> slot, std::vector<LanRoute> routes, CancellationToken token);
  static boost::asio::awaitable<Result<Connected>> connect_lan_peer(
      std::shared_ptr<ConnectionPool> pool, std::shared_ptr<PeerEntry> entry, LanRoute route,
      CancellationToken token);
  std::unique_ptr<PoolLease> stamp_lease(std::shared_ptr<ConnectionSlot> slot,
                                         AsyncMutex::Guard guard);

  PoolServices services_;
  std::string own_device_id_;
  std::shared_ptr<PeerDialer> dialer_;
  CancellationToken token_;
  Semaphore slots_{kPoolConnectionSlots};
  std::map<std::string, std::shared_ptr<PeerEntry>> peers_;
  std::atomic<std::uint64_t> handshakes_{0};
  std::atomic<std::uint64_t> reused_{0};
  std::atomic<std::uint64_t> lease_sequence_{0};
  mutable std::mutex problem_mutex_;
  std::optional<std::string> problem_;  // guarded by problem_mutex_
  TaskHandle task_;
};

// Makes the pool with `token` as its own (the caller passes a token of its own tree, which the
// pool's shutdown cancels) and starts its heartbeat, whose task holds the pool only weakly: it
// ends once the pool is gone or cancelled. `services.blocking` must be given.
std::shared_ptr<ConnectionPool> start_lan_pool(PoolServices services, std::string own_device_id,
                                               std::shared_ptr<PeerDialer> dialer,
                                               const CancellationToken& token);

// Whether an identity reply names `device_id` with protocol 1 (the integer; 1.0 and "1" fail).
bool identity_reply_matches(const nlohmann::json& reply, const std::string& device_id);

}  // namespace vessly::lan

#include "core/lan/pool/connection_pool.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/deadline.hpp"
#include "core/base/async/fan_out.hpp"
#include "core/base/async/interval.hpp"
#include "core/base/async/race.hpp"
#include "core/lan/pool/peer_send.hpp"
#include "core/lan/transport/client_connection.hpp"
#include "core/lan/transport/protocol.hpp"

namespace vessly::lan {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr char kTextConnectionLimitReached[] = "LAN connection limit reached";
constexpr char kTextPeerLimitReached[] = "LAN peer limit reached";
constexpr char kTextCannotSendToSelf[] = "cannot send to self";
constexpr char kTextInterfaceRequired[] = "LAN interface required";
constexpr char kTextSourceAndInterface[] = "source and interface must be selected together";
constexpr char kTextIdentityMismatch[] = "peer protocol or identity mismatch";
// An entry or lease handed to a pool that did not make it (a fault of the caller).
constexpr char kTextForeignEntry[] = "pool entry of another pool";

constexpr char kGet[] = "GET";
constexpr char kIdentityPath[] = "/identity";
constexpr char kDeviceIdKey[] = "device_id";
constexpr char kProtocolKey[] = "protocol";

// 127.0.0.0/8, or exactly ::1.
bool is_loopback(const SocketAddress& endpoint) {
  const auto& address = endpoint.address;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6().to_bytes() == boost::asio::ip::address_v6::loopback().to_bytes();
}

// Takes the slot's connection and permit out (the caller holds the slot); with `close` the
// connection is also closed for whoever else still holds it.
void discard(ConnectionSlot& slot, bool close) {
  if (!slot.held) return;
  ConnectionSlot::Held held = std::move(*slot.held);
  slot.held.reset();
  if (close) held.connection->close();
}

// A new connection and its identity: the reply must name the route's device with protocol 1.
awaitable<Result<std::shared_ptr<PoolConnection>>> dial_and_identify(
    std::shared_ptr<PeerDialer> dialer, LanRoute route, CancellationToken token) {
  const std::string device_id = route.device_id;
  auto dialed = co_await dialer->dial(std::move(route), token);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<PoolConnection> connection = std::move(*dialed);
  auto reply = co_await connection->request(kGet, kIdentityPath, std::nullopt, token);
  if (!reply) co_return reply.error();
  // A connection that fails here is dropped, which closes it.
  if (!identity_reply_matches(*reply, device_id)) co_return Error(kTextIdentityMismatch);
  co_return connection;
}

// Holds the connection for as long as the request runs (a probe that lost its race goes on
// after its lease has let go of the connection).
awaitable<Result<json>> identity_request(std::shared_ptr<PoolConnection> connection,
                                         CancellationToken token) {
  co_return co_await connection->request(kGet, kIdentityPath, std::nullopt, std::move(token));
}

// One probe as a pass runs it.
awaitable<bool> probe_slot(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<PeerEntry> entry,
                           ConnectionPlace place, CancellationToken token) {
  co_await pool->heartbeat_connection(std::move(entry), place, std::move(token));
  co_return true;
}

// The heartbeat: a pass over every slot of every entry on the 10-second grid, all probes of a
// pass at once. Holds the pool only during a pass.
awaitable<void> run_lan_pool(std::weak_ptr<ConnectionPool> weak, Clock* clock,
                             CancellationToken token) {
  Interval interval(*clock, kPoolHeartbeatPeriod);
  for (;;) {
    auto ticked = co_await interval.tick(token);
    if (!ticked) co_return;
    std::shared_ptr<ConnectionPool> pool = weak.lock();
    if (!pool) co_return;

    std::vector<FanOut<bool>::Make> probes;
    for (const auto& entry : pool->pool_entries()) {
      for (const ConnectionPlace place : {ConnectionPlace::text, ConnectionPlace::file}) {
        probes.emplace_back([pool, entry, place](CancellationToken t) {
          return probe_slot(pool, entry, place, std::move(t));
        });
      }
    }
    if (probes.empty()) continue;
    const std::size_t all_at_once = probes.size();
    auto pass = fan_out_all<bool>(all_at_once, token, std::move(probes));
    auto passed = co_await std::move(pass);
    if (!passed) co_return;
  }
}

}  // namespace

struct ConnectionPool::Connected {
  std::shared_ptr<PoolConnection> connection;
  Semaphore::Permit permit;
  LanRoute route;
};

bool identity_reply_matches(const json& reply, const std::string& device_id) {
  if (!reply.is_object()) return false;
  const auto id = reply.find(kDeviceIdKey);
  if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>() != device_id) {
    return false;
  }
  const auto protocol = reply.find(kProtocolKey);
  if (protocol == reply.end() || !protocol->is_number_integer()) return false;
  if (protocol->is_number_unsigned()) {
    return protocol->get<std::uint64_t>() == static_cast<std::uint64_t>(kLanProtocolVersion);
  }
  return protocol->get<std::int64_t>() == kLanProtocolVersion;
}

// ---- Slots and leases ----

PeerEntry::PeerEntry(LanRoute first_route, CancellationToken entry_token)
    : token(std::move(entry_token)), route(std::move(first_route)) {}

PoolLease::PoolLease(std::shared_ptr<ConnectionSlot> slot, AsyncMutex::Guard guard) noexcept
    : slot_(std::move(slot)), guard_(std::move(guard)) {}

PoolLease::~PoolLease() {
  // The slot's holder is released after this, when `guard_` goes.
  if (!keep_) discard(*slot_, true);
}

const std::shared_ptr<PoolConnection>& PoolLease::connection() const noexcept {
  static const std::shared_ptr<PoolConnection> none;
  return slot_->held ? slot_->held->connection : none;
}

bool connection_usable(ConnectionSlot& slot) {
  if (auto connection = slot.live.lock(); connection && connection->usable()) return true;
  auto guard = slot.holder.try_lock();
  if (!guard) return false;
  discard(slot, false);
  return false;
}

void check_leased_connection(PoolLease& lease) {
  const auto& connection = lease.connection();
  lease.set_keep(connection && connection->usable());
}

std::vector<LanRoute> pool_connection_summaries(
    const std::vector<std::shared_ptr<PeerEntry>>& entries) {
  std::vector<LanRoute> routes;
  for (const auto& entry : entries) {
    if (entry->token.is_cancelled()) continue;
    if (connection_usable(*entry->text) || connection_usable(*entry->file)) {
      routes.push_back(entry->route);
    }
  }
  return routes;
}

// ---- The pool ----

ConnectionPool::ConnectionPool(PoolServices services, std::string own_device_id,
                               std::shared_ptr<PeerDialer> dialer, CancellationToken token)
    : services_(std::move(services)),
      own_device_id_(std::move(own_device_id)),
      dialer_(std::move(dialer)),
      token_(std::move(token)) {}

ConnectionPool::~ConnectionPool() {
  token_.cancel();
  task_.abort();
}

void ConnectionPool::keep_task(TaskHandle task) { task_ = std::move(task); }

std::vector<std::shared_ptr<PeerEntry>> ConnectionPool::pool_entries() const {
  std::vector<std::shared_ptr<PeerEntry>> entries;
  entries.reserve(peers_.size());
  for (const auto& [device_id, entry] : peers_) entries.push_back(entry);
  return entries;
}

void ConnectionPool::set_pool_problem(std::string_view word) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::string(word);
}

std::optional<std::string> ConnectionPool::last_problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

Result<std::shared_ptr<PeerEntry>> ConnectionPool::register_peer(const LanRoute& route) {
  if (token_.is_cancelled()) return cancelled_error();
  if (auto known = peers_.find(route.device_id); known != peers_.end()) return known->second;

  if (peers_.size() >= kMaxPoolPeers) {
    // Make room: entries that are cancelled, or whose two slots are free and hold nothing
    // usable, go. Both slots are tested on every entry (which empties idle unusable ones).
    for (auto it = peers_.begin(); it != peers_.end();) {
      PeerEntry& entry = *it->second;
      const bool text_usable = connection_usable(*entry.text);
      const bool file_usable = connection_usable(*entry.file);
      bool drop = entry.token.is_cancelled();
      if (!drop && !text_usable && !file_usable) {
        const bool text_free = entry.text->holder.try_lock().has_value();
        drop = text_free && entry.file->holder.try_lock().has_value();
      }
      it = drop ? peers_.erase(it) : std::next(it);
    }
  }
  if (peers_.size() >= kMaxPoolPeers) return Error(kTextPeerLimitReached);

  auto entry = std::make_shared<PeerEntry>(route, token_.child());
  peers_.emplace(route.device_id, entry);
  return entry;
}

Result<Semaphore::Permit> ConnectionPool::acquire_connection_slot(const PeerEntry& peer) {
  if (auto permit = slots_.try_acquire()) return std::move(*permit);

  // Idle connections of the other peers, least recently leased first.
  std::vector<std::shared_ptr<ConnectionSlot>> candidates;
  for (const auto& entry : pool_entries()) {
    if (entry.get() == &peer) continue;
    candidates.push_back(entry->text);
    candidates.push_back(entry->file);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a->last_lease < b->last_lease; });
  for (const auto& slot : candidates) {
    auto guard = slot->holder.try_lock();
    if (!guard || !slot->held) continue;
    discard(*slot, true);
    if (auto permit = slots_.try_acquire()) return std::move(*permit);
  }
  set_pool_problem(pool_problem::kPoolCapacity);
  return Error(kTextConnectionLimitReached);
}

std::unique_ptr<PoolLease> ConnectionPool::stamp_lease(std::shared_ptr<ConnectionSlot> slot,
                                                       AsyncMutex::Guard guard) {
  slot->last_lease = ++lease_sequence_;
  return std::make_unique<PoolLease>(std::move(slot), std::move(guard));
}

awaitable<Result<ConnectionPool::Connected>> ConnectionPool::connect_lan_peer(
    std::shared_ptr<ConnectionPool> pool, std::shared_ptr<PeerEntry> entry, LanRoute route,
    CancellationToken token) {
  // From here on the permit belongs to the attempt and goes back with every failure.
  auto permit = pool->acquire_connection_slot(*entry);
  if (!permit) co_return permit.error();
  if (auto id = parse_transfer_id(route.device_id); !id) co_return id.error();
  if (route.device_id == pool->own_device_id_) co_return Error(kTextCannotSendToSelf);
  if (!route.interface && !is_loopback(route.endpoint)) co_return Error(kTextInterfaceRequired);
  if (route.interface.has_value() != route.source.has_value()) {
    co_return Error(kTextSourceAndInterface);
  }

  // The whole set-up, identity request included, has its time limit.
  auto ex = co_await boost::asio::this_coro::executor;
  Deadline limit(ex, *pool->services_.clock, kPoolConnectLimit, token);
  auto setup = race_biased(limit.token(), [dialer = pool->dialer_, route](CancellationToken t) {
    return dial_and_identify(dialer, route, std::move(t));
  });
  auto connected = co_await std::move(setup);
  if (!connected) {
    if (limit.expired()) co_return Error(kTextDeadlineElapsed);
    co_return connected.error();
  }
  ++pool->handshakes_;
  co_return Connected{std::move(*connected), std::move(*permit), std::move(route)};
}

awaitable<Result<std::unique_ptr<PoolLease>>> ConnectionPool::lease_work(
    std::shared_ptr<ConnectionPool> pool, std::shared_ptr<PeerEntry> entry,
    std::shared_ptr<ConnectionSlot> slot, std::vector<LanRoute> routes, CancellationToken token) {
  auto held = co_await slot->holder.lock(token);
  if (!held) co_return held.error();
  AsyncMutex::Guard guard = std::move(*held);

  if (slot->held) {
    if (slot->held->connection->usable()) {
      ++pool->reused_;
      co_return pool->stamp_lease(std::move(slot), std::move(guard));
    }
    discard(*slot, false);
  }

  // New connections through the first routes at once; the first to succeed wins and the
  // others are dropped with the fan-out.
  Error last_failure(kTextNoLanEndpoint);
  std::optional<Connected> won;
  {
    auto ex = co_await boost::asio::this_coro::executor;
    FanOut<Result<Connected>> attempts(ex, kPoolAttemptsPerLease, token);
    const std::size_t tried = std::min(routes.size(), kPoolAttemptsPerLease);
    for (std::size_t i = 0; i < tried; ++i) {
      attempts.add([pool, entry, route = routes[i]](CancellationToken t) {
        return connect_lan_peer(pool, entry, route, std::move(t));
      });
    }
    for (;;) {
      auto next = co_await attempts.next();
      if (!next) co_return next.error();
      if (!*next) break;
      Result<Connected>& outcome = (*next)->value;
      if (outcome) {
        won.emplace(std::move(*outcome));
        break;
      }
      last_failure = outcome.error();
    }
  }
  if (!won) {
    pool->set_pool_problem(pool_problem::kConnectOrAuthentication);
    co_return last_failure;
  }

  entry->route = std::move(won->route);
  slot->live = won->connection;
  slot->held.emplace(ConnectionSlot::Held{std::move(won->connection), std::move(won->permit)});
  co_return pool->stamp_lease(std::move(slot), std::move(guard));
}

awaitable<Result<std::unique_ptr<PoolLease>>> ConnectionPool::lease(
    std::shared_ptr<PeerEntry> entry, ConnectionPlace place, std::vector<LanRoute> routes,
    CancellationToken token) {
  // The entry's token (which the pool's cancels too) and the caller's end the lease alike;
  // the lease work that lost lets go of the slot and its attempts at its next wait.
  const CancellationToken either = token.child();
  const CancelRegistration with_entry = forward_cancellation(entry->token, either);
  std::shared_ptr<ConnectionSlot> slot = entry->slot(place);
  auto work = race_biased(either, [pool = shared_from_this(), entry, slot,
                                   routes = std::move(routes)](CancellationToken t) {
    return lease_work(pool, entry, slot, routes, std::move(t));
  });
  co_return co_await std::move(work);
}

awaitable<void> ConnectionPool::heartbeat_connection(std::shared_ptr<PeerEntry> entry,
                                                     ConnectionPlace place,
                                                     CancellationToken token) {
  // A slot in use (leased, connecting or probed) or empty is not probed.
  std::shared_ptr<ConnectionSlot> slot = entry->slot(place);
  auto guard = slot->holder.try_lock();
  if (!guard || !slot->held) co_return;
  const std::string device_id = entry->route.device_id;
  PoolLease lease(slot, std::move(*guard));
  std::shared_ptr<PoolConnection> connection = lease.connection();

  const CancellationToken either = token.child();
  const CancelRegistration with_entry = forward_cancellation(entry->token, either);
  auto ex = co_await boost::asio::this_coro::executor;
  Deadline limit(ex, *services_.clock, kPoolProbeLimit, either);
  auto probe = race_biased(limit.token(), [connection](CancellationToken t) {
    return identity_request(connection, std::move(t));
  });
  Result<json> reply = co_await std::move(probe);

  // A cancellation discards the connection (the lease ends without keeping it), silently.
  if (token_.is_cancelled() || entry->token.is_cancelled() || token.is_cancelled()) co_return;
  if (reply && identity_reply_matches(*reply, device_id)) {
    lan::check_leased_connection(lease);
    co_return;
  }
  if (reply) connection->close();
  set_pool_problem(pool_problem::kHeartbeat);
}

awaitable<void> ConnectionPool::shutdown() {
  token_.cancel();
  std::exchange(task_, TaskHandle()).abort();
  for (const auto& entry : pool_entries()) {
    entry->token.cancel();
    const std::array<std::shared_ptr<ConnectionSlot>, 2> slots = {entry->text, entry->file};
    for (const auto& slot : slots) {
      // A lease still held is waited for; its holder lets go once it sees the cancellation.
      auto guard = co_await slot->holder.lock();
      if (guard) discard(*slot, true);
    }
  }
  peers_.clear();
}

// ---- What the coordinator uses ----

std::vector<LanPeerCandidate> ConnectionPool::usable_candidates() {
  return pool_connection_summaries(pool_entries());
}

Result<std::shared_ptr<PoolPeer>> ConnectionPool::register_pool_peer(
    const std::vector<LanPeerCandidate>& candidates) {
  if (candidates.empty()) return Error(kTextNoLanEndpoint);
  auto entry = register_peer(candidates.front());
  if (!entry) return entry.error();
  return std::static_pointer_cast<PoolPeer>(std::move(*entry));
}

awaitable<Result<std::unique_ptr<ConnectionLease>>> ConnectionPool::lease_connection(
    std::shared_ptr<PoolPeer> entry, std::vector<LanPeerCandidate> candidates,
    ConnectionPlace place, CancellationToken token) {
  auto own = std::dynamic_pointer_cast<PeerEntry>(std::move(entry));
  if (!own) co_return Error(kTextForeignEntry);
  auto leased = co_await lease(std::move(own), place, std::move(candidates), std::move(token));
  if (!leased) co_return leased.error();
  co_return std::unique_ptr<ConnectionLease>(std::move(*leased));
}

void ConnectionPool::check_leased_connection(ConnectionLease& lease) {
  if (auto* own = dynamic_cast<PoolLease*>(&lease)) lan::check_leased_connection(*own);
}

PoolPeerFields ConnectionPool::pool_peer_fields(const PoolPeer& entry) {
  const auto* own = dynamic_cast<const PeerEntry*>(&entry);
  if (own == nullptr) return {};
  return PoolPeerFields{own->route.device_id, own->route.endpoint};
}

PoolFigures ConnectionPool::pool_figures() {
  PoolFigures figures;
  figures.handshakes = handshakes();
  figures.reused = reused();
  figures.last_problem = last_problem();
  if (token_.is_cancelled()) return figures;
  for (const auto& entry : pool_entries()) {
    if (entry->token.is_cancelled()) continue;
    const bool text = connection_usable(*entry->text);
    const bool file = connection_usable(*entry->file);
    if (text) ++figures.text_connections;
    if (file) ++figures.file_connections;
    if (text || file) ++figures.connected_peers;
  }
  return figures;
}

awaitable<Result<Receipt>> ConnectionPool::send_transfer_to_peer(
    std::vector<LanPeerCandidate> candidates, TransferManifest manifest, CancellationToken token,
    std::optional<std::filesystem::path> payload) {
  return lan::send_transfer_to_peer(shared_from_this(), std::move(candidates), std::move(manifest),
                                    std::move(payload), std::move(token));
}

std::shared_ptr<ConnectionPool> start_lan_pool(PoolServices services, std::string own_device_id,
                                               std::shared_ptr<PeerDialer> dialer,
                                               const CancellationToken& token) {
  if (services.blocking == nullptr || services.clock == nullptr) {
    throw std::invalid_argument("start_lan_pool needs a clock and a blocking pool");
  }
  const boost::asio::any_io_executor ex = services.executor;
  Clock* clock = services.clock;
  auto pool = std::make_shared<ConnectionPool>(std::move(services), std::move(own_device_id),
                                               std::move(dialer), token);
  std::weak_ptr<ConnectionPool> weak = pool;
  pool->keep_task(TaskHandle::spawn(ex, pool->token(), [weak, clock](CancellationToken t) {
    return run_lan_pool(weak, clock, std::move(t));
  }));
  return pool;
}

}  // namespace vessly::lan

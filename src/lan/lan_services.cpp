/*
 * Builds the LAN side of a session in a fixed chain where each step feeds the next: the servers
 * settle the shared port and the list of listening interfaces, discovery and presence are started
 * from these, and the peer search over both goes into the coordinator's link. Arrivals take
 * another path, from a server's notifier through its wake task to the coordinator's notifier.
 * `LanServices` owns the servers, wake tasks, discovery and presence, while the link belongs to
 * the coordinator, so destroying the services does not take the link down.
 */
#include "src/lan/lan_services.hpp"

#include <algorithm>
#include <utility>

#include "core/coordinator/coordinator.hpp"
#include "core/lan/diagnostics/lan_diagnostics.hpp"
#include "core/lan/discovery/lan_peer_search.hpp"
#include "core/lan/discovery/mdns_engine.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/pool/tls_dialer.hpp"

namespace vessly::lan {
namespace {

namespace ip = boost::asio::ip;

// The presence hints of the running presence, for the peer search.
class PresenceViewHints final : public PresenceHints {
 public:
  explicit PresenceViewHints(rendezvous::PresenceView view) : view_(std::move(view)) {}
  // The coroutine reads `view_` through `this`, so the object must stay alive until the snapshot
  // has completed.
  boost::asio::awaitable<std::vector<LanPeerCandidate>> presence_hints_snapshot() override {
    co_return co_await rendezvous::presence_hints_snapshot(view_);
  }

 private:
  rendezvous::PresenceView view_;
};

rendezvous::PresenceIdentity presence_identity(const LanIdentity& identity, const Clock& clock) {
  rendezvous::PresenceIdentity out;
  out.instance_id = identity.instance_id;
  out.account_id = identity.account_id;
  out.device_id = identity.device_id;
  out.certificate_pem = identity.certificate_pem;
  out.certificate_serial = own_certificate_serial(identity, clock);
  // Without a device key `key_pem` keeps its default, and the identity is still returned.
  if (identity.device_key) out.key_pem = *identity.device_key;
  return out;
}

std::vector<rendezvous::PresenceInterface> presence_interfaces(
    const std::vector<LanInterface>& interfaces) {
  std::vector<rendezvous::PresenceInterface> out;
  for (const LanInterface& interface : interfaces) {
    rendezvous::PresenceInterface entry;
    entry.name = interface.name;
    entry.index = interface.index;
    // An unusable interface is flagged here, not dropped. It is judged on the list passed in,
    // which `start_lan_services` has already cut down to the listening addresses.
    entry.usable = is_usable_interface(interface);
    for (const InterfaceAddress& address : interface.addresses) {
      entry.addresses.push_back(rendezvous::InterfaceAddress{address.address, address.prefix});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool same_bytes(const ip::address& a, const ip::address& b) {
  if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return false;
}

// Takes only the IP address; any port inside `address` is ignored in favour of `port`.
ip::tcp::endpoint endpoint_of(const SocketAddress& address, std::uint16_t port) {
  return ip::tcp::endpoint(address.address, port);
}

// A wake task is a plain function of its token.
TaskHandle spawn_wake_task(const LanServiceContext& context, const LanServer& server) {
  // The captures are copies, and `lan_wake_task` takes its parameters by value, so the running
  // coroutine depends neither on this lambda nor on `server`, which the caller moves away
  // afterwards.
  auto make = [outbox = context.outbox, received = server.received(),
               coordinator = context.coordinator](CancellationToken task) {
    return lan_wake_task(outbox, received, coordinator, std::move(task));
  };
  return TaskHandle::spawn(context.executor, CancellationToken(), std::move(make));
}

Result<LanServer> serve_real(const LanServiceContext& context, const LanIdentity& identity,
                             const ip::tcp::endpoint& listen) {
  LanServerOptions options;
  options.clock = context.clock;
  return serve_lan(context.executor, identity, context.coordinator->temporary_handle(), listen,
                   options);
}

std::shared_ptr<LanPool> start_pool_real(const LanServiceContext& context,
                                         const LanIdentity& identity, CancellationToken token) {
  PoolServices services;
  services.executor = context.executor;
  services.clock = context.clock;
  services.blocking = context.blocking;
  return start_lan_pool(services, identity, token);
}

}  // namespace

LanServiceMakers real_lan_service_makers() {
  LanServiceMakers makers;
  // `start_daemon` stays empty, which makes `start_lan_services` fall back to the multicast DNS
  // engine.
  makers.serve = &serve_real;
  makers.start_pool = &start_pool_real;
  return makers;
}

LanServices::~LanServices() {
  // Aborted first, so that no wake task is left waiting on a server's notifier while the servers
  // go.
  for (const TaskHandle& task : wake_tasks) task.abort();
  servers.clear();
  discovery.reset();
  presence.reset();
  interfaces.clear();
}

void LanServices::wake_discovery_and_presence() {
  // Either pointer is null until its step of the start has succeeded, hence the separate checks.
  if (discovery) discovery->wake();
  if (presence) presence->wake().notify();
}

boost::asio::awaitable<ServiceFigures> LanServices::service_figures() {
  ServiceFigures figures;
  figures.listeners = servers.size();
  figures.active_interfaces = interfaces.size();
  if (discovery) {
    const std::vector<LanPeerCandidate> peers =
        co_await discovered_peers_snapshot(discovery->table());
    figures.broadcasts = peers.size();
  }
  if (presence) {
    const rendezvous::PresenceView view = presence->view();
    // Fetched before the lock is taken, so the presence mutex is not held across this wait.
    const std::vector<LanRoute> hints = co_await rendezvous::presence_hints_snapshot(view);
    auto held = co_await view.shared->mutex.lock();
    // If the lock cannot be had, the presence figures keep their defaults and the other figures
    // are still returned.
    if (held) {
      figures.presence = presence_figures(view.shared->state, presence->token().is_cancelled(),
                                          hints.size(), view.clock->now());
    }
  }
  co_return figures;
}

std::vector<LanInterface> listening_interfaces(const std::vector<LanInterface>& interfaces,
                                               const std::vector<LanServer>& servers) {
  std::vector<LanInterface> out;
  for (const LanInterface& interface : interfaces) {
    LanInterface kept = interface;
    kept.addresses.clear();
    for (const InterfaceAddress& address : interface.addresses) {
      const bool listened = std::any_of(servers.begin(), servers.end(), [&](const LanServer& s) {
        return same_bytes(s.local_addr().address(), address.address);
      });
      if (listened) kept.addresses.push_back(address);
    }
    if (!kept.addresses.empty()) out.push_back(std::move(kept));
  }
  return out;
}

boost::asio::awaitable<void> lan_wake_task(outbox::Outbox outbox, Notifier received,
                                           std::shared_ptr<Coordinator> coordinator,
                                           CancellationToken task) {
  std::uint64_t seen = received.notified_count();
  for (;;) {
    Result<void> arrived = co_await received.wait_since(seen, task);
    if (!arrived) co_return;
    // Read before notifying, so several arrivals collapse into one wake: with `seen` at 4 and the
    // count at 7, the coordinator is notified once and the next wait starts from 7.
    seen = received.notified_count();
    // The session's token is not part of the wait above, so it has to be looked at after each
    // wake.
    if (outbox.cancel().is_cancelled()) co_return;
    coordinator->lan_received().notify();
  }
}

boost::asio::awaitable<Result<void>> attach_lan_pool(const LanServiceContext& context,
                                                     const LanServiceMakers& makers,
                                                     const LanIdentity& identity,
                                                     std::shared_ptr<LanPeerSearch> peer_search) {
  Coordinator& coordinator = *context.coordinator;
  // Checked before anything is built, so a refusal leaves the installed link untouched and starts
  // no pool.
  if (coordinator.account_id() != identity.account_id || coordinator.token().is_cancelled()) {
    co_return Error(kTextAccountNotActive);
  }
  LanLink link;
  link.identity.device_id = identity.device_id;
  link.peer_search = std::move(peer_search);
  link.token = coordinator.token().child();
  // The tokens form a chain of coordinator, link, pool. Cancelling the coordinator's reaches the
  // pool, while a pool shutdown cancels only the pool's own.
  link.pool = makers.start_pool(context, identity, link.token.child());
  // Installing takes the link that was there down first, its pool shut down.
  co_await coordinator.install_lan_link(std::move(link));
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::unique_ptr<LanServices>>> start_lan_services(
    LanIdentity identity, std::vector<LanInterface> interfaces, LanServiceContext context,
    LanServiceMakers makers) {
  // Everything started goes again with `services` on every way out but the last.
  auto services = std::make_unique<LanServices>();

  // Stays 0 until a server starts. If the first address fails, the second still gets a
  // system-chosen port; once one is bound to, say, 50123, the remaining addresses are tried on
  // 50123. Discovery takes a single port, so all servers must share it.
  std::uint16_t port = 0;
  for (const SocketAddress& address : eligible_interface_addresses(interfaces, 0)) {
    Result<LanServer> server = makers.serve(context, identity, endpoint_of(address, port));
    if (!server) continue;
    port = server->local_addr().port();
    // Must come before the move below, since it takes the notifier from `*server`.
    services->wake_tasks.push_back(spawn_wake_task(context, *server));
    services->servers.push_back(std::move(*server));
  }
  if (services->servers.empty()) co_return Error(kTextNoListenAddress);

  // Discovery and presence get this reduced list, so they do not work with an address that no
  // server answers on.
  services->interfaces = listening_interfaces(interfaces, services->servers);

  DiscoveryContext discovery_context;
  discovery_context.executor = context.executor;
  discovery_context.start_daemon =
      makers.start_daemon ? makers.start_daemon : mdns_engine_starter(context.interfaces);
  discovery_context.clock = context.clock;
  auto discovery =
      start_discovery(identity.device_id, services->interfaces, port, discovery_context);
  if (!discovery) co_return discovery.error();
  services->discovery = std::move(*discovery);

  std::vector<SocketAddress> listen;
  for (const LanServer& server : services->servers) {
    listen.push_back(SocketAddress{server.local_addr().address(), server.local_addr().port()});
  }
  auto presence = rendezvous::start_presence(
      context.executor, context.outbox.session(), presence_identity(identity, *context.clock),
      presence_interfaces(services->interfaces), listen, *context.clock);
  if (!presence) co_return presence.error();
  services->presence = std::move(*presence);

  auto search = std::make_shared<DiscoveryPeerSearch>(
      services->discovery->table(),
      std::make_shared<PresenceViewHints>(services->presence->view()));
  // Last, because it is the only step that replaces something in the coordinator: a failure in an
  // earlier step leaves the link installed there as it was.
  Result<void> attached = co_await attach_lan_pool(context, makers, identity, std::move(search));
  if (!attached) co_return attached.error();
  co_return services;
}

}  // namespace vessly::lan

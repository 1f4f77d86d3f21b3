/*
 * Announces this device through an mDNS daemon and keeps a table of routes to the other devices it
 * hears of. `start_discovery` configures the daemon, registers, browses and then spawns
 * `run_discovery`, which turns browse events into table changes under the table's write lock. Two
 * helper coroutines, one on a timer and one on the wake signal, interrupt the task's wait so that
 * it browses again. Snapshots take the same write lock, because they also drop aged entries. The
 * flags shared by the task and its helpers have no lock of their own and rely on all of them
 * running on the one runtime thread.
 */
#include "core/lan/discovery/discovery.hpp"

#include <algorithm>
#include <utility>

#include "core/base/async/interval.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/uuid.hpp"

namespace vessly::lan {
namespace {

namespace ip = boost::asio::ip;

bool has_family(const LanInterface& interface, bool v4) {
  return std::any_of(interface.addresses.begin(), interface.addresses.end(),
                     [v4](const InterfaceAddress& a) { return a.address.is_v4() == v4; });
}

// The daemon's settings and the registration, in order; the daemon's error on failure.
Result<void> set_up_daemon(MdnsDaemon& daemon, const std::vector<LanInterface>& interfaces,
                           const ServiceDescription& service) {
  // Has to come before the enabling below, which it would otherwise undo; afterwards only the
  // interfaces chosen here are in use.
  if (auto r = daemon.disable_all_interfaces(); !r) return r;
  for (const auto& interface : interfaces) {
    if (!is_usable_interface(interface)) continue;
    if (has_family(interface, true)) {
      if (auto r = daemon.enable_interface(interface.index, IpFamily::v4); !r) return r;
    }
    if (has_family(interface, false)) {
      if (auto r = daemon.enable_interface(interface.index, IpFamily::v6); !r) return r;
    }
  }
  if (auto r = daemon.set_interface_check_interval(kInterfaceCheckInterval); !r) return r;
  // Registered last, so that the interface selection already applies when the service is
  // announced.
  return daemon.register_service(service);
}

// The version property must be there with exactly the value "1".
bool has_current_version(const std::vector<TxtProperty>& txt) {
  auto it = std::find_if(txt.begin(), txt.end(),
                         [](const TxtProperty& p) { return p.key == kTxtVersionKey; });
  // A key without a value is rejected, as is any other value. Only the first property with the key
  // is looked at.
  return it != txt.end() && it->value && *it->value == kTxtVersionValue;
}

// The first pair of address and interface on one network gives the route.
std::optional<LanPeerCandidate> choose_route(const std::string& device_id,
                                             const std::vector<SocketAddress>& endpoints,
                                             const std::vector<LanInterface>& interfaces) {
  // The order of endpoints outranks that of interfaces: with endpoints E1, E2 and interfaces A, B
  // the pairs tried are E1/A, E1/B, E2/A, E2/B, so a match of E1 on B wins over E2 on A.
  for (const auto& endpoint : endpoints) {
    for (const auto& interface : interfaces) {
      auto source = address_on_eligible_interface(interface, endpoint);
      if (!source) continue;
      LanPeerCandidate route;
      route.device_id = device_id;
      route.interface = NetworkInterface{interface.name, interface.index};
      route.endpoint = endpoint;
      route.source = *source;
      return route;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<void> handle_resolved(const DiscoveryTaskState& state,
                                             const ResolvedService& service) {
  auto device_id = instance_name_from_fullname(service.fullname);
  if (!device_id || !has_current_version(service.txt)) co_return;
  // The device's own registration can come back through its own browse and must not become a peer.
  if (*device_id == state.device_id) co_return;

  std::vector<SocketAddress> endpoints;
  for (const auto& address : service.addresses) endpoints.push_back({address, service.port, 0});
  // `std::unique` removes only neighbouring duplicates, so the sort must come first. It also makes
  // the chosen route independent of the order in which the daemon lists the addresses.
  std::sort(endpoints.begin(), endpoints.end(), socket_address_less);
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

  auto& table = *state.table;
  auto guard = co_await table.lock.write();
  if (!guard) co_return;
  auto route = choose_route(*device_id, endpoints, table.interfaces);
  // Without a route on a local network an existing entry is left untouched, and its age keeps
  // growing.
  if (!route) co_return;
  auto existing = table.peers.find(*device_id);
  // The limit holds back new devices only: with 256 entries a known device is still refreshed,
  // while an unknown one is dropped until an entry goes.
  if (existing == table.peers.end() && table.peers.size() >= kMaxDiscoveredPeers) co_return;
  // Replaces the route and the time together; this renewal is what keeps a device listed beyond
  // its 60 seconds.
  table.peers.insert_or_assign(*device_id, DiscoveredPeer{std::move(*route), table.clock->now()});
  table.changes.notify();
}

boost::asio::awaitable<void> handle_removed(const DiscoveryTaskState& state,
                                            const std::string& fullname) {
  auto device_id = instance_name_from_fullname(fullname);
  if (!device_id) co_return;
  auto& table = *state.table;
  auto guard = co_await table.lock.write();
  if (!guard) co_return;
  table.peers.erase(*device_id);
  // Signalled even if no entry was erased, so a woken reader has to look at the table again.
  table.changes.notify();
}

// Shared by the task and its two helpers, which ask for a re-browse by setting `rebrowse`
// and interrupting the task's wait for an event.
struct LoopState {
  bool rebrowse = false;
  CancellationToken event_wait = CancellationToken::never();

  // Between waits `event_wait` is a `never` token, so a request made while the task handles an
  // event is carried by the flag alone and found at the top of the loop.
  void request_rebrowse() {
    rebrowse = true;
    event_wait.cancel();
  }
};

// The interval starts at the current time, which makes the first request come at once. `clock` is
// a plain pointer and must outlive this coroutine; `loop` is shared because the helper may end
// after the task's own frame.
boost::asio::awaitable<void> tick_rebrowse(std::shared_ptr<LoopState> loop, Clock* clock,
                                           CancellationToken token) {
  Interval interval(*clock, kBrowseInterval, clock->now());
  for (;;) {
    auto ticked = co_await interval.tick(token);
    if (!ticked) co_return;
    loop->request_rebrowse();
  }
}

boost::asio::awaitable<void> wake_rebrowse(std::shared_ptr<LoopState> loop, WakeSignal wake,
                                           CancellationToken token) {
  for (;;) {
    auto woken = co_await wake.wait(token);
    if (!woken) co_return;
    loop->request_rebrowse();
  }
}

}  // namespace

LanDiscovery::LanDiscovery(std::string device_id, std::string fullname,
                           std::shared_ptr<MdnsDaemon> daemon,
                           std::shared_ptr<DiscoveryTable> table, WakeSignal wake, TaskHandle task)
    : device_id_(std::move(device_id)),
      fullname_(std::move(fullname)),
      daemon_(std::move(daemon)),
      table_(std::move(table)),
      wake_(std::move(wake)),
      task_(std::move(task)) {}

LanDiscovery::~LanDiscovery() {
  // The task is told to stop before the service is withdrawn.
  task_.handle().abort();
  // The goodbye is the daemon's business; its failure leaves nothing to do here.
  (void)daemon_->unregister_service(fullname_);
}

Result<std::unique_ptr<LanDiscovery>> start_discovery(const std::string& device_id,
                                                      std::vector<LanInterface> interfaces,
                                                      std::uint16_t port,
                                                      const DiscoveryContext& context) {
  // The canonical form matters later: `handle_resolved` compares this id with canonical ones as
  // plain text, so another spelling would make the device list itself.
  if (!is_canonical_uuid(device_id) || port == 0) return Error(kTextInvalidDiscoveryIdentity);

  std::vector<ip::address> addresses;
  for (const auto& socket : eligible_interface_addresses(interfaces, port)) {
    addresses.push_back(socket.address);
  }
  if (addresses.empty()) return Error(kTextNoEligibleInterface);

  ServiceDescription service;
  service.service_type = kServiceType;
  service.instance_name = device_id;
  service.host_name = std::string(kHostNamePrefix) + device_id + kHostNameSuffix;
  service.addresses = std::move(addresses);
  service.port = port;
  service.txt = {TxtProperty{kTxtVersionKey, std::string(kTxtVersionValue)}};
  service.host_ttl = kHostRecordTtl;
  service.other_ttl = kOtherRecordTtl;

  auto daemon = context.start_daemon(kMdnsPort, context.executor);
  if (!daemon) return daemon.error();
  if (auto r = set_up_daemon(**daemon, interfaces, service); !r) return r.error();
  // The instance is registered by now, so a failed browse has to withdraw it. Earlier failures
  // need no such step, since registering is the last thing `set_up_daemon` does.
  auto receiver = (*daemon)->browse(kServiceType);
  if (!receiver) {
    (void)(*daemon)->unregister_service(service.fullname());
    return receiver.error();
  }

  // The interfaces are moved only here, after their last use above.
  auto table = std::make_shared<DiscoveryTable>(std::move(interfaces), *context.clock);
  auto state = std::make_shared<DiscoveryTaskState>();
  state->device_id = device_id;
  state->daemon = *daemon;
  state->receiver = std::move(*receiver);
  state->table = table;
  // Taken before `state` is moved away. The handle notifies this copy while the helper waits on
  // another, so copies of a `WakeSignal` have to share one signal.
  WakeSignal wake = state->wake;
  TaskHandle task = spawn_discovery_task(context.executor, context.parent, std::move(state));
  return std::make_unique<LanDiscovery>(device_id, service.fullname(), std::move(*daemon),
                                        std::move(table), std::move(wake), std::move(task));
}

std::optional<std::string> instance_name_from_fullname(std::string_view fullname) {
  std::string lowered(fullname);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string suffix = std::string(".") + kServiceType;
  // The suffix has 20 characters, so a hyphenated UUID makes a name of 56, of which the first 36
  // are kept. A name that is nothing but the suffix has no instance and gives none.
  if (lowered.size() <= suffix.size() || !lowered.ends_with(suffix)) return std::nullopt;
  const std::string_view instance =
      std::string_view(lowered).substr(0, lowered.size() - suffix.size());
  // The reader also takes mixed case; only the forms of a UUID count.
  auto uuid = parse_uuid(instance);
  if (!uuid) return std::nullopt;
  return format_uuid(*uuid);
}

TaskHandle spawn_discovery_task(const boost::asio::any_io_executor& ex,
                                const CancellationToken& parent,
                                std::shared_ptr<DiscoveryTaskState> state) {
  // `run_discovery` takes its own reference to the state, so the coroutine does not depend on the
  // lambda staying alive.
  return TaskHandle::spawn(ex, parent, [state = std::move(state)](CancellationToken token) {
    return run_discovery(state, std::move(token));
  });
}

boost::asio::awaitable<void> run_discovery(std::shared_ptr<DiscoveryTaskState> state,
                                           CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto loop = std::make_shared<LoopState>();
  // The helpers stop with the task, however it ends.
  const CancellationToken helpers = token.child();
  async_detail::ScopeExit stop_helpers([&helpers] { helpers.cancel(); });
  spawn(ex, tick_rebrowse(loop, state->table->clock, helpers));
  spawn(ex, wake_rebrowse(loop, state->wake, helpers));

  for (;;) {
    if (token.is_cancelled()) co_return;
    if (loop->rebrowse) {
      // Requests that came in meanwhile are merged into this one browse.
      loop->rebrowse = false;
      // A failed browse keeps the old channel until the next tick or wake-up.
      auto fresh = state->daemon->browse(kServiceType);
      if (fresh) state->receiver = std::move(*fresh);
      continue;
    }
    // Each wait needs a new token, because a cancelled one stays cancelled. Nothing is awaited
    // between the test of `rebrowse` and this line, so no request can slip in between on the
    // runtime thread.
    loop->event_wait = token.child();
    auto event = co_await state->receiver->next(loop->event_wait);
    loop->event_wait = CancellationToken::never();
    if (!event) continue;    // interrupted for a re-browse, or the task was stopped
    if (!*event) co_return;  // the daemon has gone away
    switch ((*event)->kind) {
      case BrowseEvent::Kind::resolved:
        if ((*event)->service) co_await handle_resolved(*state, *(*event)->service);
        break;
      case BrowseEvent::Kind::removed:
        co_await handle_removed(*state, (*event)->fullname);
        break;
      case BrowseEvent::Kind::found:
        break;
    }
  }
}

boost::asio::awaitable<std::vector<LanPeerCandidate>> discovered_peers_snapshot(
    std::shared_ptr<DiscoveryTable> table) {
  std::vector<LanPeerCandidate> routes;
  auto guard = co_await table->lock.write();
  if (!guard) co_return routes;
  const Clock::Instant now = table->clock->now();
  std::erase_if(table->peers, [now](const auto& entry) {
    // An entry seen 59 seconds ago stays and one seen 60 seconds ago goes. The first comparison
    // keeps an entry whose time lies after `now`. Removing entries here does not signal `changes`.
    return now >= entry.second.last_seen && now - entry.second.last_seen >= kDiscoveredPeerLifetime;
  });
  routes.reserve(table->peers.size());
  for (const auto& [device_id, peer] : table->peers) routes.push_back(peer.route);
  co_return routes;
}

}  // namespace vessly::lan

#pragma once

// The LAN services of one LAN identity on one list of interfaces: one LAN server per eligible
// address (all on one port), a wake task per server that passes its arrivals on to the
// coordinator, discovery by multicast DNS, the presence exchange with the account server, and
// the coordinator's LAN link (the connection pool with the peer search over discovery and
// presence). `start_lan_services` starts them all or none; dropping a `LanServices` stops
// them in a fixed order. Runtime thread only.
//
// How a server, the pool and the multicast DNS daemon are made is given in `LanServiceMakers`,
// so that the services can be started over stand-ins; the program uses the real ones.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/error.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/lan/discovery/mdns_daemon.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "core/outbox/outbox.hpp"
#include "core/rendezvous/presence_loop.hpp"
#include "core/temporary/temporary_store.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::lan {

inline constexpr char kTextNoListenAddress[] = "没有可监听的局域网地址";
inline constexpr char kTextAccountNotActive[] = "account is not active";

// What the services are started with besides the identity and the interfaces.
struct LanServiceContext {
  boost::asio::any_io_executor executor;
  // Times and waits of the servers, discovery, presence and pool; outlives the services.
  Clock* clock = nullptr;
  // The pool's file reads; outlives the services.
  BlockingPool* blocking = nullptr;
  // The interfaces the multicast DNS engine may join.
  std::shared_ptr<const InterfaceProvider> interfaces;
  // The session context: its server session and its token.
  outbox::Outbox outbox;
  std::shared_ptr<Coordinator> coordinator;
};

struct LanServiceMakers {
  // Starts one server listening on `listen`.
  std::function<Result<LanServer>(const LanServiceContext&, const LanIdentity&,
                                  const boost::asio::ip::tcp::endpoint& listen)>
      serve;
  // Makes the connection pool under `token` (the pool's shutdown cancels it).
  std::function<std::shared_ptr<LanPool>(const LanServiceContext&, const LanIdentity&,
                                         CancellationToken token)>
      start_pool;
  // Starts the multicast DNS daemon; none: the engine on the context's interfaces.
  MdnsDaemonStarter start_daemon;
};

// The program's makers: `serve_lan`, the connection pool over TLS connections, the engine.
LanServiceMakers real_lan_service_makers();

class LanServices final : public RunningLanServices {
 public:
  LanServices() = default;
  LanServices(const LanServices&) = delete;
  LanServices& operator=(const LanServices&) = delete;
  // Stops the services: the wake tasks, then the servers, discovery, presence (which withdraws
  // the device's presence from the server), and the interface list.
  ~LanServices() override;

  void wake_discovery_and_presence() override;
  boost::asio::awaitable<ServiceFigures> service_figures() override;

  // In the order of the listening addresses.
  std::vector<LanServer> servers;
  std::unique_ptr<LanDiscovery> discovery;
  std::unique_ptr<rendezvous::LanPresence> presence;
  // The eligible interfaces that carry a listening address, each with only those addresses.
  std::vector<LanInterface> interfaces;
  // One per server.
  std::vector<TaskHandle> wake_tasks;
};

// Starts the services, in order: a server on each address of `eligible_interface_addresses`
// (the first on a port the system chooses, every later one on the same port; an address that
// cannot be served is skipped), a wake task per server, discovery and presence on the
// interfaces that carry a listening address, and the coordinator's LAN link. Fails with
// "没有可监听的局域网地址" when no server started, with discovery's or presence's error, or with
// "account is not active"; then everything it started is stopped again.
boost::asio::awaitable<Result<std::unique_ptr<LanServices>>> start_lan_services(
    LanIdentity identity, std::vector<LanInterface> interfaces, LanServiceContext context,
    LanServiceMakers makers);

// Replaces the coordinator's LAN link: "account is not active" unless the coordinator's account
// is the identity's and its token has not been cancelled; otherwise the link installed (whose
// pool is shut down first) gives way to a new one with a new pool under a child of the
// coordinator's token and `peer_search`.
boost::asio::awaitable<Result<void>> attach_lan_pool(const LanServiceContext& context,
                                                     const LanServiceMakers& makers,
                                                     const LanIdentity& identity,
                                                     std::shared_ptr<LanPeerSearch> peer_search);

// Passes each arrival that `received` reports on to the coordinator's LAN-received notifier
// (waking whoever waits on it then); ends at the first arrival after the session's token was
// cancelled, or when `task` is cancelled. Arrivals reported while it passes one on are not
// lost.
boost::asio::awaitable<void> lan_wake_task(outbox::Outbox outbox, Notifier received,
                                           std::shared_ptr<Coordinator> coordinator,
                                           CancellationToken task);

// The interfaces of `interfaces` with only the addresses some server listens on (compared by
// their bytes, without scope ids), in their order; interfaces left without one are dropped.
std::vector<LanInterface> listening_interfaces(const std::vector<LanInterface>& interfaces,
                                               const std::vector<LanServer>& servers);

}  // namespace vessly::lan

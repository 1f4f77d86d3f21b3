#pragma once

// Discovery of the account's other devices on the local network by multicast DNS. Each device
// registers one instance of "_vessly._tcp.local." named by its device id (host
// "vy-<id>.local.", TXT "v=1", its LAN port) on its eligible interfaces and browses the same
// type; the discovery task turns every acceptable resolved instance into one entry of the
// discovered-peer table, re-browses every 20 seconds and when woken, and wakes the searchers
// whenever the table changes. Entries age out 60 seconds after their last resolution, when a
// snapshot is taken.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/rwlock.hpp"
#include "core/base/error.hpp"
#include "core/lan/discovery/mdns_daemon.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"
#include "core/lan/pool/lan_pool.hpp"

namespace vessly::lan {

inline constexpr char kServiceType[] = "_vessly._tcp.local.";
inline constexpr char kTxtVersionKey[] = "v";
inline constexpr char kTxtVersionValue[] = "1";
inline constexpr char kHostNamePrefix[] = "vy-";
inline constexpr char kHostNameSuffix[] = ".local.";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kOtherRecordTtl = 4500;
inline constexpr std::chrono::milliseconds kInterfaceCheckInterval{3000};
inline constexpr std::chrono::seconds kBrowseInterval{20};
inline constexpr std::size_t kMaxDiscoveredPeers = 256;
inline constexpr std::chrono::seconds kDiscoveredPeerLifetime{60};

inline constexpr char kTextInvalidDiscoveryIdentity[] = "invalid discovery identity or port";
inline constexpr char kTextNoEligibleInterface[] = "no eligible LAN interface";

// One table entry: the single route chosen at the device's last resolution.
struct DiscoveredPeer {
  LanPeerCandidate route;
  Clock::Instant last_seen;
};

// The discovered-peer table with what its readers need beside it. `peers` is touched only
// while `lock` is held for writing (the snapshot also removes aged entries); the rest is
// fixed at the start. Runtime thread only.
struct DiscoveryTable {
  DiscoveryTable(std::vector<LanInterface> eligible, Clock& c)
      : interfaces(std::move(eligible)), clock(&c) {}

  AsyncRwLock lock;
  std::map<std::string, DiscoveredPeer> peers;  // by device id, byte order
  const std::vector<LanInterface> interfaces;   // as given when discovery started
  // Signalled while the write lock is held, after every change of `peers` by the task.
  Notifier changes;
  Clock* clock;
};

// What `start_discovery` needs of its surroundings.
struct DiscoveryContext {
  boost::asio::any_io_executor executor;  // the runtime thread's
  MdnsDaemonStarter start_daemon;
  Clock* clock = &real_clock();
  // The discovery task runs under a child of this token.
  CancellationToken parent = CancellationToken::never();
};

// The handle of running discovery. Dropping it stops the task and unregisters the service
// (which says goodbye on the network); the daemon stops when its last user lets it go.
class LanDiscovery {
 public:
  LanDiscovery(std::string device_id, std::string fullname, std::shared_ptr<MdnsDaemon> daemon,
               std::shared_ptr<DiscoveryTable> table, WakeSignal wake, TaskHandle task);
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;
  ~LanDiscovery();

  const std::string& device_id() const noexcept { return device_id_; }
  // The registered instance's full name.
  const std::string& fullname() const noexcept { return fullname_; }
  const std::shared_ptr<DiscoveryTable>& table() const noexcept { return table_; }
  const std::shared_ptr<MdnsDaemon>& daemon() const noexcept { return daemon_; }
  // Makes the task browse again at once (latched: given while the task is busy, it is kept).
  void wake() const { wake_.notify(); }
  const TaskHandle& task() const noexcept { return task_.handle(); }

 private:
  std::string device_id_;
  std::string fullname_;
  std::shared_ptr<MdnsDaemon> daemon_;
  std::shared_ptr<DiscoveryTable> table_;
  WakeSignal wake_;
  ScopedTask task_;
};

// Checks the inputs, starts the daemon on `interfaces` (each usable one in list order, IPv4
// where it has an IPv4 address, then IPv6 where it has an IPv6 address), registers the
// device's instance, browses the service type and starts the discovery task.
// "invalid discovery identity or port" for a device id that is not a canonical UUID or port
// 0; "no eligible LAN interface" when the interfaces give no address; the daemon's error text
// when it cannot start, take a setting, register or browse.
Result<std::unique_ptr<LanDiscovery>> start_discovery(const std::string& device_id,
                                                      std::vector<LanInterface> interfaces,
                                                      std::uint16_t port,
                                                      const DiscoveryContext& context);

// The device id named by a resolved instance's full name: the name lower-cased (ASCII), the
// service type's suffix removed, the rest read as a UUID (hyphenated, 32 digits, braced or
// URN form) and given in canonical form. None for another service type or no UUID.
std::optional<std::string> instance_name_from_fullname(std::string_view fullname);

// What the discovery task works with.
struct DiscoveryTaskState {
  std::string device_id;
  std::shared_ptr<MdnsDaemon> daemon;
  std::shared_ptr<BrowseChannel> receiver;
  std::shared_ptr<DiscoveryTable> table;
  WakeSignal wake;
};

// Starts `run_discovery` as a task under `parent` on `ex`.
TaskHandle spawn_discovery_task(const boost::asio::any_io_executor& ex,
                                const CancellationToken& parent,
                                std::shared_ptr<DiscoveryTaskState> state);

// The task body: re-browses at once, every 20 seconds and on every wake-up; keeps the table
// up to date from the browse events; ends when the daemon closes the browse channel.
boost::asio::awaitable<void> run_discovery(std::shared_ptr<DiscoveryTaskState> state,
                                           CancellationToken token);

// Removes the entries last resolved 60 seconds ago or more, then returns the routes of the
// others in ascending order of device id. Takes the write lock; never fails.
boost::asio::awaitable<std::vector<LanPeerCandidate>> discovered_peers_snapshot(
    std::shared_ptr<DiscoveryTable> table);

}  // namespace vessly::lan

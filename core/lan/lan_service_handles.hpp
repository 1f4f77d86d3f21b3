#pragma once

// The LAN side of one signed-in runtime as the runtime keeps it: the two LAN background tasks,
// the flags they share with the runtime, and the slot of the LAN services while they run.
// The runtime start fills it; `stop_runtime_tasks` (core/coordinator) takes it down.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/runtime.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::lan {

// The status word of presence that does not run.
inline constexpr char kPresenceInactive[] = "inactive";

// What presence reports.
struct PresenceFigures {
  std::string status = kPresenceInactive;
  // Hints that have not run out.
  std::size_t hints = 0;
  // A lease is held whose deadline has not passed.
  bool published = false;
  // The last problem word; empty when none.
  std::string problem;

  bool operator==(const PresenceFigures&) const = default;
};

// What the running LAN services report.
struct ServiceFigures {
  // LAN servers, one per listening address.
  std::size_t listeners = 0;
  // Interfaces that carry a listening address.
  std::size_t active_interfaces = 0;
  // Peers in the discovered-peer table.
  std::size_t broadcasts = 0;
  PresenceFigures presence;

  bool operator==(const ServiceFigures&) const = default;
};

// The LAN services while they run (discovery and presence with their wake signals, among
// others). Dropping it requests the cancellation of each of its tasks; it does not wait.
class RunningLanServices {
 public:
  virtual ~RunningLanServices() = default;

  // Wakes the discovery loop and the presence loop once each, so that they refresh at once.
  virtual void wake_discovery_and_presence() = 0;

  // The figures of one moment: the servers, the listening interfaces, the peers discovery
  // holds (aged ones dropped), the hints presence holds (run-out ones dropped) and presence's
  // words, read under the presence state's lock.
  virtual boost::asio::awaitable<ServiceFigures> service_figures() = 0;
};

// The running LAN services slot: empty while the LAN services do not run. `services` is read
// and written only while `mutex` is held.
struct LanServicesSlot {
  AsyncMutex mutex;
  std::unique_ptr<RunningLanServices> services;
};

struct LanServiceHandles {
  // `lan-suspended` in the account data directory.
  std::filesystem::path suspension_marker;
  // Fired once by the runtime start after the runtime is published; both LAN tasks wait for
  // it before anything else.
  CancellationToken start_signal;
  // Set when the LAN side is stopped; the LAN tasks end when they see it.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LanServicesSlot> services = std::make_shared<LanServicesSlot>();
  // The LAN runtime task and the LAN item notifier.
  TaskHandle runtime_task;
  TaskHandle notifier_task;
  std::shared_ptr<Coordinator> coordinator;
  // Kept up to date by the LAN runtime task while its services are ready.
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vessly::lan

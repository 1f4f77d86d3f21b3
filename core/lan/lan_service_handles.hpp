#pragma once

// The LAN side of one signed-in runtime as the runtime keeps it: the two LAN background tasks,
// the flags they share with the runtime, and the slot of the LAN services while they run.
// The runtime start fills it; `stop_runtime_tasks` (core/coordinator) takes it down.

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/runtime.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::lan {

// The LAN services while they run (discovery and presence with their wake signals, among
// others). Dropping it requests the cancellation of each of its tasks; it does not wait.
class RunningLanServices {
 public:
  virtual ~RunningLanServices() = default;

  // Wakes the discovery loop and the presence loop once each, so that they refresh at once.
  virtual void wake_discovery_and_presence() = 0;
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

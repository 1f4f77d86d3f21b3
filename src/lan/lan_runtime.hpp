#pragma once

// The LAN runtime task: the device's part in the local network for one signed-in session.
//
// After the start signal it works in passes, 3 seconds apart. Each pass builds the LAN
// identity from the enrollment it holds (none while it has none, while it is suspended or
// while it does not fit the device key), lists the eligible interfaces, and restarts the LAN
// services when either changed since the services were last (re)started: the coordinator's
// link is taken down, the old services are stopped and, with an identity, new ones started.
// A change of the trust bundle's server time alone restarts nothing (it would cut every
// transfer once a minute). Services that should run but could not be started are tried again
// at the next identity check. The identity check runs every 60 seconds, every 15 seconds while
// the device is not enrolled or a new enrollment is wanted, and at once in the first pass.
//
// The task ends when the session ends (a stop of the runtime's tasks, or the session's token):
// the link is taken down and the services are stopped. It also ends when the check suspends
// the identity: the suspension marker is written, the link and the services go, the session's
// outgoing work is stopped (which ends the session for the commands) and, while the session
// is still the current one, the interface is told "session-expired" with
// "设备授权需要重新登录确认".

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "src/lan/lan_services.hpp"
#include "src/lan/lan_tasks.hpp"

namespace vessly::lan {

inline constexpr char kTextDeviceAuthorizationRequired[] = "设备授权需要重新登录确认";

struct LanRuntimeSettings {
  // The passes, the checks and the services read time and wait on this clock; none: the
  // runtime's.
  Clock* clock = nullptr;
  std::chrono::seconds check_interval{60};
  // While not enrolled, or while a new enrollment is wanted.
  std::chrono::seconds enrollment_check_interval{15};
  Clock::Duration pass_interval = std::chrono::seconds(3);
  LanServiceMakers makers = real_lan_service_makers();
};

boost::asio::awaitable<void> run_lan_runtime(LanRuntimeInputs inputs, LanRuntimeSettings settings,
                                             CancellationToken task);

// The two LAN tasks with the LAN runtime of `settings`.
LanTaskSeams lan_runtime_tasks(LanRuntimeSettings settings);

}  // namespace vessly::lan

#include "src/lan/lan_runtime.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/events.hpp"
#include "src/app/runtime.hpp"
#include "src/lan/identity_check.hpp"

namespace vessly::lan {
namespace {

// The enrollment as the services depend on it: its text without the server's clock, which
// changes at every trust refresh.
std::string services_key(DeviceEnrollment enrollment) {
  enrollment.server_time = 0;
  return write_device_enrollment(enrollment);
}

// What the task works with, kept across its passes.
class LanRuntimeTask {
 public:
  LanRuntimeTask(LanRuntimeInputs inputs, LanRuntimeSettings settings, CancellationToken task)
      : in_(std::move(inputs)),
        settings_(std::move(settings)),
        clock_(settings_.clock != nullptr ? *settings_.clock : in_.app->clock()),
        task_(std::move(task)),
        waits_(task_.child()),
        session_end_(forward_cancellation(in_.outbox.cancel(), waits_)) {
    state_.identity = in_.identity;
    // A new session (or a key the stored enrollment cannot serve) enrolls anew; a new session
    // also lifts the suspension.
    state_.force_enroll = in_.suspension_lifted || in_.force_enrollment;
    if (in_.suspension_lifted && state_.identity) state_.identity->suspended = false;
  }

  boost::asio::awaitable<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    for (;;) {
      if (task_.is_cancelled()) co_return;
      if (in_.stop_flag->load() || in_.outbox.cancel().is_cancelled()) {
        co_await finish();
        co_return;
      }

      std::optional<LanIdentity> desired = desired_identity();
      std::vector<LanInterface> interfaces = list_eligible_interfaces(*in_.app->interfaces());
      in_.ready->store(desired.has_value());
      std::string key;
      if (state_.identity && desired) key = services_key(state_.identity->enrollment);

      const Clock::Instant now = clock_.now();
      const bool check_due = identity_check_due(now);
      const bool changed = key != applied_key_ || interfaces != applied_interfaces_;
      // Services that should run but do not are tried again with each identity check.
      const bool retry = check_due && desired && !running_;
      if (changed || retry) {
        co_await restart(std::move(desired), interfaces);
        if (task_.is_cancelled()) co_return;
        applied_key_ = std::move(key);
        applied_interfaces_ = std::move(interfaces);
      }

      if (check_due) {
        last_check_ = now;
        const bool suspend = co_await check_device_identity(state_, check_context());
        if (task_.is_cancelled()) co_return;
        if (suspend) {
          co_await suspend_identity();
          co_return;
        }
      }

      Result<void> slept =
          co_await clock_.sleep_until(clock_.now() + settings_.pass_interval, waits_);
      (void)slept;
    }
  }

 private:
  std::optional<LanIdentity> desired_identity() const {
    if (!state_.identity || state_.identity->suspended) return std::nullopt;
    Result<LanIdentity> built =
        build_lan_identity(in_.coordinator->account_id(), in_.device_id, in_.device_key,
                           state_.identity->enrollment, clock_);
    if (!built) return std::nullopt;
    return std::move(*built);
  }

  bool identity_check_due(Clock::Instant now) const {
    if (!last_check_) return true;
    // A last check that lies ahead of now (the monotonic clock disagreeing) waits for now.
    if (*last_check_ > now) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_);
    const std::chrono::seconds interval = state_.force_enroll || !state_.identity
                                              ? settings_.enrollment_check_interval
                                              : settings_.check_interval;
    return elapsed >= interval;
  }

  LanServiceContext service_context() const {
    LanServiceContext context;
    context.executor = executor_;
    context.clock = &clock_;
    context.blocking = &in_.app->blocking();
    context.interfaces = in_.app->interfaces();
    context.outbox = in_.outbox;
    context.coordinator = in_.coordinator;
    return context;
  }

  IdentityCheckContext check_context() const {
    IdentityCheckContext context;
    context.session = in_.outbox.session();
    context.device_id = in_.device_id;
    context.device_key = in_.device_key;
    context.session_fingerprint = in_.session_fingerprint;
    context.identity_path = in_.identity_path;
    context.usable = [account = in_.coordinator->account_id(), device = in_.device_id,
                      key = in_.device_key, clock = &clock_](const DeviceEnrollment& enrollment) {
      Result<LanIdentity> built = build_lan_identity(account, device, key, enrollment, *clock);
      if (!built) return Result<void>(built.error());
      return Result<void>();
    };
    context.clock = &clock_;
    context.blocking = &in_.app->blocking();
    context.token = waits_;
    return context;
  }

  // Takes the running services out of their slot and drops them.
  boost::asio::awaitable<void> drop_services() {
    auto held = co_await in_.services->mutex.lock();
    std::unique_ptr<RunningLanServices> dropped = std::move(in_.services->services);
    dropped.reset();
    running_ = false;
  }

  boost::asio::awaitable<void> restart(std::optional<LanIdentity> desired,
                                       const std::vector<LanInterface>& interfaces) {
    co_await in_.coordinator->cancel_coordinator();
    co_await drop_services();
    if (!desired) co_return;
    auto started = co_await start_lan_services(std::move(*desired), interfaces, service_context(),
                                               settings_.makers);
    // A start that failed waits for the next change, or for the next identity check.
    if (!started) co_return;
    auto held = co_await in_.services->mutex.lock();
    if (in_.stop_flag->load() || in_.outbox.cancel().is_cancelled()) {
      // The stop came while the services started: they are not kept, and neither is the link
      // they installed.
      started->reset();
      held->unlock();
      co_await in_.coordinator->cancel_coordinator();
      co_return;
    }
    in_.services->services = std::move(*started);
    running_ = true;
  }

  // The end of the task: the link taken down, the services dropped. Nothing is written.
  boost::asio::awaitable<void> finish() {
    in_.ready->store(false);
    co_await in_.coordinator->cancel_coordinator();
    co_await drop_services();
  }

  boost::asio::awaitable<void> suspend_identity() {
    if (!in_.outbox.cancel().is_cancelled()) {
      auto marker = [path = in_.suspension_marker] { write_lan_suspended_marker(path); };
      Result<void> marked = co_await blocking(in_.app->blocking(), std::move(marker));
      (void)marked;
      co_await in_.coordinator->cancel_coordinator();
      co_await drop_services();
      co_await outbox::stop_outbox(in_.outbox);
      bool current = false;
      if (in_.session_is_current) current = co_await in_.session_is_current();
      if (current) {
        in_.app->shell().emit(app::kEventSessionExpired,
                              app::session_expired_payload(kTextDeviceAuthorizationRequired));
      }
    }
    co_await finish();
  }

  LanRuntimeInputs in_;
  LanRuntimeSettings settings_;
  Clock& clock_;
  CancellationToken task_;
  // Cancelled with the task or the session, whichever comes first.
  CancellationToken waits_;
  CancelRegistration session_end_;
  boost::asio::any_io_executor executor_;

  IdentityState state_;
  std::optional<Clock::Instant> last_check_;
  // What the services were last (re)started for; at first no enrollment and no interface.
  std::string applied_key_;
  std::vector<LanInterface> applied_interfaces_;
  bool running_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_lan_runtime(LanRuntimeInputs inputs, LanRuntimeSettings settings,
                                             CancellationToken task) {
  Result<void> started = co_await wait_for_start_signal(inputs.start_signal, task);
  if (!started) co_return;
  LanRuntimeTask runtime(std::move(inputs), std::move(settings), std::move(task));
  co_await runtime.run();
}

LanTaskSeams lan_runtime_tasks(LanRuntimeSettings settings) {
  LanTaskSeams seams;
  seams.run_lan_runtime = [settings = std::move(settings)](LanRuntimeInputs inputs,
                                                           CancellationToken task) {
    return run_lan_runtime(std::move(inputs), settings, std::move(task));
  };
  seams.notify_lan_item_received = &notify_lan_item_received;
  return seams;
}

LanTaskSeams program_lan_tasks() { return lan_runtime_tasks(LanRuntimeSettings{}); }

}  // namespace vessly::lan

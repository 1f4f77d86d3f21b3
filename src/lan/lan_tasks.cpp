#include "src/lan/lan_tasks.hpp"

#include <utility>
#include <vector>

#include "core/coordinator/coordinator.hpp"
#include "src/app/events.hpp"
#include "src/app/runtime.hpp"

namespace vessly::lan {
namespace {

// The notification of one transfer received over the LAN.
app::DesktopNotification lan_item_notification(const std::string& transfer_id) {
  app::DesktopNotification notification;
  notification.title = kLanNotificationTitle;
  notification.body = kLanNotificationBody;
  notification.item_id = std::string(kLocalItemPrefix) + transfer_id;
  return notification;
}

bool session_over(const std::atomic<bool>& stop_flag, const outbox::Outbox& outbox) {
  return stop_flag.load() || outbox.cancel().is_cancelled();
}

}  // namespace

boost::asio::awaitable<Result<void>> wait_for_start_signal(CancellationToken start_signal,
                                                           CancellationToken task) {
  if (task.is_cancelled()) co_return cancelled_error();
  if (start_signal.is_cancelled()) co_return Result<void>();
  // One token that fires with either of the two; the task's own decides the outcome.
  const CancellationToken either = task.child();
  const CancelRegistration started = forward_cancellation(start_signal, either);
  co_await either.cancelled();
  if (task.is_cancelled()) co_return cancelled_error();
  co_return Result<void>();
}

boost::asio::awaitable<void> idle_lan_runtime(LanRuntimeInputs inputs, CancellationToken task) {
  Result<void> started = co_await wait_for_start_signal(inputs.start_signal, task);
  if (!started) co_return;
  inputs.ready->store(false);
  if (session_over(*inputs.stop_flag, inputs.outbox)) co_return;
  // Nothing runs on the LAN; the task only lasts as long as the session.
  const CancellationToken end = task.child();
  const CancelRegistration session_end = forward_cancellation(inputs.outbox.cancel(), end);
  co_await end.cancelled();
}

boost::asio::awaitable<void> notify_lan_item_received(LanNotifierInputs inputs,
                                                      CancellationToken task) {
  Result<void> started = co_await wait_for_start_signal(inputs.start_signal, task);
  if (!started) co_return;
  // Waits end with the task's token or the session's, whichever comes first.
  const CancellationToken waits = task.child();
  const CancelRegistration session_end = forward_cancellation(inputs.outbox.cancel(), waits);
  // Counted from the start: an arrival reported while a round runs starts the next one.
  const Notifier& received = inputs.coordinator->lan_received();
  std::uint64_t seen = received.notified_count();
  for (;;) {
    Result<void> woken = co_await received.wait_since(seen, waits);
    if (!woken) co_return;
    seen = received.notified_count();
    if (session_over(*inputs.stop_flag, inputs.outbox)) co_return;

    inputs.app->shell().emit(app::kEventContentChanged, nlohmann::json::object());

    Result<std::vector<std::string>> received =
        co_await inputs.coordinator->temporary().received_lan_transfer_ids(waits);
    if (!received) {
      if (waits.is_cancelled()) co_return;
      continue;
    }
    for (const std::string& transfer_id : *received) {
      if (!inputs.announced.insert(transfer_id).second) continue;
      const app::Settings settings = co_await inputs.app->settings();
      if (settings.notifications) {
        inputs.app->shell().show_notification(lan_item_notification(transfer_id));
      }
    }
  }
}

LanTaskSeams idle_lan_tasks() {
  LanTaskSeams seams;
  seams.run_lan_runtime = &idle_lan_runtime;
  seams.notify_lan_item_received = &notify_lan_item_received;
  return seams;
}

}  // namespace vessly::lan

/*
 * Alternates a sleep with one round on whatever runtime is current, and carries a single number
 * between the two: how many rounds in a row left a task waiting for the network. That number picks
 * the next sleep, and the round returns its new value. It lives in the worker's own coroutine, so
 * workers back off independently of each other.
 */
#include "src/session/outbox_worker.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {

namespace {

bool any_waiting(const std::vector<outbox::OutboxTask>& tasks) {
  return std::any_of(tasks.begin(), tasks.end(), [](const outbox::OutboxTask& task) {
    return task.state == outbox::task_state::kWaitingNetwork;
  });
}

// One round on the current runtime; the new count of consecutive waiting rounds.
boost::asio::awaitable<std::uint64_t> run_round(app::Runtime& app, WorkerLane lane,
                                                std::uint64_t waiting_rounds) {
  Result<std::shared_ptr<LiveRuntime>> live = co_await current_runtime(app);
  if (!live) co_return 0;
  outbox::Outbox outbox = (*live)->outbox;

  // A pass that fails leaves its task as it was; the next round tries again.
  if (lane == WorkerLane::text_only) {
    (void)co_await outbox::run_text_lane(outbox);
  } else {
    (void)co_await outbox::process_outbox(outbox);
  }

  // Read after the pass, so a task that the pass has just delivered no longer counts as waiting.
  Result<std::vector<outbox::OutboxTask>> tasks = co_await outbox::list_tasks(outbox);
  if (!tasks) co_return 0;
  if (!any_waiting(*tasks)) co_return 0;
  // Stays at the maximum, as wrapping round to 0 would bring back the shortest wait.
  if (waiting_rounds == std::numeric_limits<std::uint64_t>::max()) co_return waiting_rounds;
  co_return waiting_rounds + 1;
}

}  // namespace

Clock::Duration worker_backoff(std::uint64_t waiting_rounds) noexcept {
  // The cap comes before the cast, so no count can index past the table: 1 gives 5 seconds, 7 is
  // cut to index 3 and gives 30.
  const auto index = static_cast<std::size_t>(
      std::min<std::uint64_t>(waiting_rounds, kWorkerBackoff.size() - 1));
  return kWorkerBackoff[index];
}

boost::asio::awaitable<void> run_outbox_worker(std::weak_ptr<app::Runtime> app, WorkerLane lane,
                                               Clock& clock) {
  std::uint64_t waiting_rounds = 0;
  for (;;) {
    // Without a token the sleep cannot fail.
    (void)co_await clock.sleep_for(worker_backoff(waiting_rounds), CancellationToken::never());
    // Locked only after the sleep and released at the end of the loop body, so a sleeping worker
    // does not keep the app alive.
    std::shared_ptr<app::Runtime> runtime = app.lock();
    if (!runtime) co_return;
    waiting_rounds = co_await run_round(*runtime, lane, waiting_rounds);
  }
}

}  // namespace vessly::session

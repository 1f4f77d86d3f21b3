#include "src/session/housekeeping.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "core/base/async/race.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/housekeeping_sweep.hpp"
#include "core/outbox/outbox.hpp"
#include "core/saves/permanent_saves.hpp"
#include "src/app/preview_cache.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {

namespace {

// The end of the last clean-up; none until the first, which is therefore due at once.
using LastSweep = std::optional<Clock::Instant>;

bool sweep_due(const LastSweep& last_sweep, const Clock& clock) {
  return !last_sweep || clock.now() - *last_sweep >= kHousekeepingSweepInterval;
}

// One cycle on the current runtime, if there is one.
boost::asio::awaitable<void> run_cycle(app::Runtime& app, Clock& clock, LastSweep& last_sweep) {
  Result<std::shared_ptr<LiveRuntime>> live = co_await current_runtime(app);
  // Nobody signed in, or the session has ended: nothing to do, and a due clean-up stays due.
  if (!live) co_return;
  const std::shared_ptr<LiveRuntime> runtime = std::move(*live);
  const std::shared_ptr<Coordinator> coordinator = runtime->coordinator;
  const outbox::Outbox outbox = runtime->outbox;

  // The saves move on until they are done or the session ends; a pass cut off by the end of
  // the session stops at its next wait on its own, holding its own handles.
  auto resume = std::bind_front(&resume_saves_owned, coordinator, outbox);
  (void)co_await race_biased(outbox.cancel(), std::move(resume));

  // The clean-up also runs for a runtime whose session has just ended: its stores stay usable
  // while this cycle holds it.
  if (!sweep_due(last_sweep, clock)) co_return;
  // A failed temporary sweep skips the statements; a failure of either is dropped.
  (void)co_await sweep_coordinator(*coordinator);
  co_await app::sweep_preview_cache(app.blocking(), app.paths(), false, app.clock());
  // Set even after a failure, so the next attempt comes a whole interval later.
  last_sweep = clock.now();
}

}  // namespace

boost::asio::awaitable<void> run_housekeeping(std::weak_ptr<app::Runtime> app, Clock& clock) {
  LastSweep last_sweep;
  for (;;) {
    // Without a token the sleep cannot fail. The pause starts only after the cycle has ended.
    (void)co_await clock.sleep_for(kHousekeepingCycle, CancellationToken::never());
    std::shared_ptr<app::Runtime> runtime = app.lock();
    if (!runtime) co_return;
    co_await run_cycle(*runtime, clock, last_sweep);
  }
}

}  // namespace vessly::session

#pragma once

// The housekeeping loop: a background task that lives as long as the process, signed in or
// not. Every 2 seconds, while a runtime is signed in, it moves the permanent saves on; at most
// every 30 seconds it also clears what has run out: expired temporary transfers and their
// payload files, expired cached server items, the records of settled deliveries older than a
// day, and stale preview copies.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/clock.hpp"
#include "src/app/runtime.hpp"

namespace vessly::session {

// The pause before every cycle, and the least time between two clean-ups.
inline constexpr std::chrono::seconds kHousekeepingCycle{2};
inline constexpr std::chrono::seconds kHousekeepingSweepInterval{30};

// Runs cycles forever: sleeps 2 seconds on `clock`; with a current runtime, runs
// `resume_saves` until it ends or the session ends (its error dropped), then, when the last
// clean-up ended at least 30 seconds ago (or none ran yet), the clean-up. Every error is
// dropped. The runtime is let go before the next sleep. Ends only when `app` is gone (the
// process is ending) or its io_context goes away; `clock` (monotonic time for the pauses and
// the interval) must outlive it.
boost::asio::awaitable<void> run_housekeeping(std::weak_ptr<app::Runtime> app, Clock& clock);

}  // namespace vessly::session

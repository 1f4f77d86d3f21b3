#pragma once

// A periodic timer on a `Clock` that skips missed ticks: ticks lie on a grid (first tick, then
// every period), and when a tick is taken late, the next one is the next grid instant that
// lies in the future; no burst of catch-up ticks follows a long pass.

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace vessly {

class Interval {
 public:
  // Ticks at `first_tick`, then every `period` (which must be positive).
  Interval(Clock& clock, Clock::Duration period, Clock::Instant first_tick);
  // The first tick one period from now.
  Interval(Clock& clock, Clock::Duration period);

  // Waits for the next tick (at once when it is already due); "CANCELLED" when `token` is
  // cancelled first (looked at first when both are due). The interval must outlive the wait.
  boost::asio::awaitable<Result<void>> tick(CancellationToken token);

  // The instant of the next tick.
  Clock::Instant next_tick() const noexcept { return next_; }
  // Starts the grid anew: the next tick one period from now.
  void reset();

 private:
  Clock& clock_;
  Clock::Duration period_;
  Clock::Instant next_;
};

}  // namespace vessly

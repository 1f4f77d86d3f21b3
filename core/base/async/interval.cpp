#include "core/base/async/interval.hpp"

#include <stdexcept>

namespace vessly {

Interval::Interval(Clock& clock, Clock::Duration period, Clock::Instant first_tick)
    : clock_(clock), period_(period), next_(first_tick) {
  if (period <= Clock::Duration::zero()) {
    throw std::invalid_argument("Interval period must be positive");
  }
}

Interval::Interval(Clock& clock, Clock::Duration period)
    : Interval(clock, period, clock.now() + period) {}

boost::asio::awaitable<Result<void>> Interval::tick(CancellationToken token) {
  auto slept = co_await clock_.sleep_until(next_, std::move(token));
  if (!slept) co_return slept;
  const Clock::Instant now = clock_.now();
  const Clock::Instant due = next_;
  if (now < due + period_) {
    next_ = due + period_;
  } else {
    // Late by at least one period: skip to the next grid instant after now.
    next_ = now + (period_ - (now - due) % period_);
  }
  // (Not `Result<void>()`: g++ 12 with the sanitizers warns on that temporary here.)
  co_return boost::system::in_place_value;
}

void Interval::reset() { next_ = clock_.now() + period_; }

}  // namespace vessly

#pragma once

// The program's clocks, injected wherever time is read or waited for: system time (Unix
// seconds for records and expiry, sub-second precision available) and monotonic time (for
// intervals, deadlines and back-off), plus sleeping that goes through the same clock. Tests use
// `ManualClock`, whose time moves only when told, so back-off timers run instantly.

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vessly {

// The error of a system clock that reads before 1970-01-01 where the caller must fail.
inline constexpr std::string_view kTextClockBeforeEpoch = "system time is before the Unix epoch";

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual SystemTime system_now() const = 0;
  // Monotonic time: never goes back, unrelated to the calendar.
  virtual Instant now() const = 0;

  // Resumes once the monotonic time has reached `deadline` (at once when it has); "CANCELLED"
  // when `token` is cancelled first (looked at first when both are due). Runtime thread only.
  virtual boost::asio::awaitable<Result<void>> sleep_until(Instant deadline,
                                                           CancellationToken token) = 0;
  boost::asio::awaitable<Result<void>> sleep_for(Duration duration, CancellationToken token);

  // Whole Unix seconds of the system time: 0 before 1970, or an error there.
  std::int64_t unix_seconds_or_zero() const;
  Result<std::int64_t> unix_seconds() const;
};

// Whole seconds since 1970-01-01 UTC (rounded down); a time before 1970 reads as 0.
std::int64_t unix_seconds_or_zero(Clock::SystemTime t);
// The same, failing with kTextClockBeforeEpoch for a time before 1970.
Result<std::int64_t> unix_seconds(Clock::SystemTime t);
Clock::SystemTime system_time_from_unix_seconds(std::int64_t seconds);

// The real clocks: system_clock, steady_clock and Asio's steady_timer. Stateless.
class RealClock final : public Clock {
 public:
  SystemTime system_now() const override;
  Instant now() const override;
  boost::asio::awaitable<Result<void>> sleep_until(Instant deadline,
                                                   CancellationToken token) override;
};

// The process's real clock.
Clock& real_clock();

namespace async_detail {
struct ManualClockState;
}

// A clock for tests. Time stands still until `advance()`, which moves both the system and the
// monotonic time on and wakes every sleeper that has come due; the woken coroutines resume when
// their io_context next runs. Reading the time is safe from any thread; `advance()` and
// sleeping belong to the runtime thread.
class ManualClock final : public Clock {
 public:
  // The monotonic time starts at an arbitrary instant, the system time at `start`.
  explicit ManualClock(SystemTime start = system_time_from_unix_seconds(1'700'000'000));
  ~ManualClock() override;

  SystemTime system_now() const override;
  Instant now() const override;
  boost::asio::awaitable<Result<void>> sleep_until(Instant deadline,
                                                   CancellationToken token) override;

  void advance(Duration duration);
  // Sets the system time alone (a jump forwards or back); the monotonic time stays.
  void set_system_time(SystemTime t);
  // Coroutines sleeping on this clock now.
  std::size_t sleepers() const noexcept;

 private:
  std::shared_ptr<async_detail::ManualClockState> state_;
};

}  // namespace vessly

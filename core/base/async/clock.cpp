/*
 * Gives two clocks behind one interface. The real one reads the standard clocks and sleeps on an
 * Asio timer. The manual one keeps both times as counters in shared state with a list of sleeping
 * coroutines, and advance() moves the counters and then wakes the sleepers that have come due.
 * Both sleeps check the token before waiting and again afterwards, so a cancellation wins even
 * when the deadline has passed too.
 */
#include "core/base/async/clock.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace vessly {

// Not a coroutine: the deadline is fixed when this is called, so time spent before awaiting the
// result counts towards the sleep.
boost::asio::awaitable<Result<void>> Clock::sleep_for(Duration duration, CancellationToken token) {
  return sleep_until(now() + duration, std::move(token));
}

std::int64_t Clock::unix_seconds_or_zero() const {
  return vessly::unix_seconds_or_zero(system_now());
}
Result<std::int64_t> Clock::unix_seconds() const { return vessly::unix_seconds(system_now()); }

std::int64_t unix_seconds_or_zero(Clock::SystemTime t) {
  const auto since = t.time_since_epoch();
  // Past this check the cast, which truncates towards zero, rounds down: 1.9 s gives 1. Without
  // it, -1.5 s would give -1.
  if (since < Clock::SystemTime::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<std::int64_t> unix_seconds(Clock::SystemTime t) {
  if (t.time_since_epoch() < Clock::SystemTime::duration::zero()) {
    return Error::msg(std::string(kTextClockBeforeEpoch));
  }
  return unix_seconds_or_zero(t);
}

Clock::SystemTime system_time_from_unix_seconds(std::int64_t seconds) {
  return Clock::SystemTime(
      std::chrono::duration_cast<Clock::SystemTime::duration>(std::chrono::seconds(seconds)));
}

Clock::SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }
Clock::Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<Result<void>> RealClock::sleep_until(Instant deadline,
                                                            CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  // Declared after the timer so that it is unregistered first. Cancelling the timer completes the
  // pending wait with an error, which lands in `ec` instead of being thrown.
  auto reg = token.on_cancel([&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // An error here is a cancellation through Asio itself; it ends the sleep the same way.
  if (token.is_cancelled() || ec) co_return cancelled_error();
  co_return Result<void>();
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace async_detail {

// Lives in the frame of the sleeping coroutine while the clock's list merely links to it; the
// destructor takes it out when that frame is destroyed in mid-sleep.
struct ManualSleeper : ListHook {
  ManualSleeper(const boost::asio::any_io_executor& ex, Clock::Instant d) : slot(ex), deadline(d) {}
  ~ManualSleeper() { unlink(); }
  WaitSlot slot;
  Clock::Instant deadline;
  // Set only by advance(), so that the woken coroutine can tell a reached deadline from a
  // cancellation.
  bool due = false;
};

struct ManualClockState {
  // Nanosecond counts, atomic so that other threads may read the time.
  std::atomic<Clock::Duration::rep> monotonic{0};
  std::atomic<Clock::SystemTime::duration::rep> system{0};
  IntrusiveList<ManualSleeper> sleepers;

  Clock::Instant now() const { return Clock::Instant(Clock::Duration(monotonic.load())); }
};

}  // namespace async_detail

namespace {

using async_detail::ManualClockState;
using async_detail::ManualSleeper;

// The monotonic time of a new ManualClock: far enough from zero that "an hour ago" is valid.
constexpr auto kManualClockStart = std::chrono::hours(24 * 365);

// Holds the state by shared pointer, so the list of sleepers outlives a ManualClock destroyed
// during the sleep.
boost::asio::awaitable<Result<void>> manual_sleep(std::shared_ptr<ManualClockState> state,
                                                  Clock::Instant deadline,
                                                  CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  if (deadline <= state->now()) co_return Result<void>();
  auto ex = co_await boost::asio::this_coro::executor;
  ManualSleeper sleeper(ex, deadline);
  state->sleepers.push_back(sleeper);
  auto reg = token.on_cancel([&sleeper] { sleeper.slot.wake(); });
  co_await sleeper.slot.wait();
  if (!sleeper.due || token.is_cancelled()) co_return cancelled_error();
  co_return Result<void>();
}

}  // namespace

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<ManualClockState>()) {
  state_->monotonic = std::chrono::duration_cast<Duration>(kManualClockStart).count();
  state_->system = start.time_since_epoch().count();
}

ManualClock::~ManualClock() = default;

Clock::SystemTime ManualClock::system_now() const {
  return SystemTime(SystemTime::duration(state_->system.load()));
}

Clock::Instant ManualClock::now() const { return state_->now(); }

boost::asio::awaitable<Result<void>> ManualClock::sleep_until(Instant deadline,
                                                              CancellationToken token) {
  return manual_sleep(state_, deadline, std::move(token));
}

// Pops each sleeper once and either wakes it or puts it back. With sleepers due in 5, 10 and 7 s,
// advancing by 7 s wakes the first and third, and the second stays with 3 s to go. Woken sleepers
// are off the list at once, so sleepers() drops before their coroutines resume.
void ManualClock::advance(Duration duration) {
  state_->monotonic += duration.count();
  state_->system += std::chrono::duration_cast<SystemTime::duration>(duration).count();
  const Instant now = state_->now();
  // Wake the due sleepers, keeping the others in their order.
  async_detail::IntrusiveList<ManualSleeper> later;
  while (ManualSleeper* sleeper = state_->sleepers.pop_front()) {
    if (sleeper->deadline <= now) {
      sleeper->due = true;
      sleeper->slot.wake();
    } else {
      later.push_back(*sleeper);
    }
  }
  while (ManualSleeper* sleeper = later.pop_front()) state_->sleepers.push_back(*sleeper);
}

// Wakes nobody: deadlines are monotonic instants, which this leaves alone.
void ManualClock::set_system_time(SystemTime t) { state_->system = t.time_since_epoch().count(); }

std::size_t ManualClock::sleepers() const noexcept { return state_->sleepers.size(); }

}  // namespace vessly

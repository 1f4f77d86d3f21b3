#include "core/base/async/clock.hpp"

#include "core/base/async/deadline.hpp"
#include "core/base/async/interval.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/semaphore.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vessly {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(UnixSeconds, WholeSecondsSince1970AndTimesBeforeItReadAsZeroOrFail) {
  struct Case {
    Clock::SystemTime::duration since_epoch;
    std::int64_t or_zero;
    bool fails;
  };
  const std::vector<Case> cases = {
      {seconds(1'700'000'000), 1'700'000'000, false},
      {milliseconds(1'999), 1, false},
      {seconds(0), 0, false},
      {milliseconds(-1), 0, true},
      {seconds(-86'400), 0, true},
  };
  for (const auto& c : cases) {
    const Clock::SystemTime t(c.since_epoch);
    EXPECT_EQ(unix_seconds_or_zero(t), c.or_zero);
    const auto strict = unix_seconds(t);
    EXPECT_EQ(!strict, c.fails);
    if (strict) {
      EXPECT_EQ(*strict, c.or_zero);
    } else {
      EXPECT_EQ(strict.error().text(), kTextClockBeforeEpoch);
    }
  }
}

TEST(ManualClock, AdvanceMovesBothClocksAndSystemTimeCanJumpAlone) {
  ManualClock clock(system_time_from_unix_seconds(1'000));
  const auto start = clock.now();
  clock.advance(milliseconds(2'500));
  EXPECT_EQ(clock.now() - start, milliseconds(2'500));
  EXPECT_EQ(clock.unix_seconds_or_zero(), 1'002);
  EXPECT_EQ(clock.system_now().time_since_epoch(), milliseconds(1'002'500));

  clock.set_system_time(system_time_from_unix_seconds(-5));
  EXPECT_EQ(clock.now() - start, milliseconds(2'500));
  EXPECT_EQ(clock.unix_seconds_or_zero(), 0);
  EXPECT_FALSE(clock.unix_seconds());
}

asio::awaitable<void> sleep_and_note(Clock* clock, Clock::Duration d, CancellationToken token,
                                     std::vector<std::string>* log, std::string name) {
  auto slept = co_await clock->sleep_for(d, token);
  log->push_back(slept ? name : name + " " + slept.error().text());
}

TEST(ManualClock, SleepersWakeWhenDueAndNotBefore) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  CancellationToken token;
  spawn(io.get_executor(), sleep_and_note(&clock, seconds(5), token, &log, "five"));
  spawn(io.get_executor(), sleep_and_note(&clock, seconds(2), token, &log, "two"));
  spawn(io.get_executor(), sleep_and_note(&clock, seconds(0), token, &log, "zero"));
  drain(io);
  EXPECT_EQ(log, std::vector<std::string>{"zero"});
  EXPECT_EQ(clock.sleepers(), 2u);

  clock.advance(milliseconds(1'999));
  drain(io);
  EXPECT_EQ(log.size(), 1u);
  clock.advance(milliseconds(1));
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"zero", "two"}));

  clock.set_system_time(system_time_from_unix_seconds(2'000'000'000));
  drain(io);
  EXPECT_EQ(log.size(), 2u) << "sleeping follows the monotonic time only";

  clock.advance(seconds(60));
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"zero", "two", "five"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ACancelledSleepEndsWithCancelledEvenWhenAlsoDue) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> log;
  CancellationToken token;
  spawn(io.get_executor(), sleep_and_note(&clock, seconds(1), token, &log, "a"));
  drain(io);
  clock.advance(seconds(1));
  token.cancel();
  drain(io);
  EXPECT_EQ(log, std::vector<std::string>{"a CANCELLED"});
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClock, SleepsAtLeastTheDurationAndCancelEndsItEarly) {
  asio::io_context io;
  std::vector<std::string> log;
  CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  spawn(io.get_executor(),
        sleep_and_note(&real_clock(), milliseconds(20), CancellationToken(), &log, "short"));
  spawn(io.get_executor(), sleep_and_note(&real_clock(), seconds(60), token, &log, "long"));
  io.run_one_for(seconds(5));  // the start of both
  while (log.empty()) io.run_one_for(seconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  token.cancel();
  io.run_for(seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"short", "long CANCELLED"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

// Ticks `count` times, noting the clock's monotonic offset of each tick in seconds; after the
// tick numbered `slow_tick` the pass takes `slow_for`.
asio::awaitable<void> ticker(ManualClock* clock, Interval* interval, int count, int slow_tick,
                             Clock::Duration slow_for, Clock::Instant origin,
                             std::vector<long>* ticks) {
  for (int i = 0; i < count; ++i) {
    auto tick = co_await interval->tick(CancellationToken::never());
    if (!tick) co_return;
    ticks->push_back(std::chrono::duration_cast<seconds>(clock->now() - origin).count());
    if (i == slow_tick) clock->advance(slow_for);  // a long pass
  }
}

TEST(Interval, SkipsMissedTicksInsteadOfBursting) {
  asio::io_context io;
  ManualClock clock;
  const auto origin = clock.now();
  Interval interval(clock, seconds(10));
  std::vector<long> ticks;
  spawn(io.get_executor(), ticker(&clock, &interval, 4, 0, seconds(25), origin, &ticks));
  for (int step = 0; step < 120; ++step) {
    drain(io);
    clock.advance(seconds(1));
  }
  // The pass after the tick at 10 ends at 35: the tick due at 20 comes late, once, at 35;
  // 30 is skipped; then the grid goes on at 40 and 50.
  EXPECT_EQ(ticks, (std::vector<long>{10, 35, 40, 50}));
}

asio::awaitable<void> tick_once(Interval* interval, CancellationToken token, std::string* out) {
  auto tick = co_await interval->tick(token);
  *out = tick ? "tick" : tick.error().text();
}

TEST(Interval, CancellationIsLookedAtBeforeADueTick) {
  asio::io_context io;
  ManualClock clock;
  Interval interval(clock, seconds(10), clock.now() + seconds(10));
  CancellationToken token;
  std::string out;
  spawn(io.get_executor(), tick_once(&interval, token, &out));
  drain(io);
  clock.advance(seconds(10));
  token.cancel();
  drain(io);
  EXPECT_EQ(out, "CANCELLED");
}

asio::awaitable<void> acquire_within(Semaphore* sem, Clock* clock, Clock::Duration timeout,
                                     CancellationToken parent, std::string* out) {
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, *clock, timeout, parent);
  auto permit = co_await sem->acquire(deadline.token());
  if (permit) {
    *out = "acquired";
  } else {
    *out = deadline.expired() ? "timed out" : "cancelled";
  }
}

TEST(Deadline, CancelsItsTokenWhenTheTimeOutPassesAndTellsWhy) {
  asio::io_context io;
  ManualClock clock;
  Semaphore sem(0);
  CancellationToken parent;
  std::string timed_out;
  std::string cancelled;
  std::string acquired;
  spawn(io.get_executor(),
        acquire_within(&sem, &clock, seconds(30), CancellationToken(), &timed_out));
  spawn(io.get_executor(), acquire_within(&sem, &clock, seconds(30), parent, &cancelled));
  drain(io);
  clock.advance(seconds(10));
  parent.cancel();
  drain(io);
  EXPECT_EQ(cancelled, "cancelled");
  clock.advance(seconds(19));
  drain(io);
  EXPECT_TRUE(timed_out.empty());
  clock.advance(seconds(1));
  drain(io);
  EXPECT_EQ(timed_out, "timed out");
  EXPECT_EQ(sem.waiting(), 0u);

  spawn(io.get_executor(),
        acquire_within(&sem, &clock, seconds(30), CancellationToken(), &acquired));
  drain(io);
  sem.add_permits(1);
  drain(io);
  EXPECT_EQ(acquired, "acquired");
  EXPECT_EQ(clock.sleepers(), 0u) << "a deadline that goes stops its timer";
}

}  // namespace
}  // namespace vessly

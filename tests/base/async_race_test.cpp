/*
 * Covers three ways to run operations side by side: race_biased(), which sets an operation against
 * one or two tokens and lets the token win a tie; race(), which takes the first of two operations
 * to end; and FanOut with fan_out_all(), which run many jobs under a limit. Each race writes its
 * result through store_into() into an optional owned by the test. Timed jobs sleep on a
 * ManualClock, so they progress only when a test calls advance() and then drain(), which makes the
 * completion order exact.
 */
#include "core/base/async/fan_out.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/race.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vessly {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Writes `*out` only once `op` has ended, so an empty `out` means the race is still open. With T =
// Result<int> there are two levels to check: `out` says that it ended, `*out` says whether it
// ended with a value.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  *out = co_await std::move(op);
}

asio::awaitable<int> cancel_then_return(CancellationToken token, int value) {
  token.cancel();
  co_return value;
}

asio::awaitable<int> note_start_and_return(bool* started, int value) {
  *started = true;
  co_return value;
}

asio::awaitable<Result<int>> wait_for(Notifier go, CancellationToken token, int value) {
  auto woken = co_await go.wait(token);
  if (!woken) co_return woken.error();
  co_return value;
}

TEST(RaceBiased, WhenBothSidesAreReadyTheTokenWins) {
  asio::io_context io;
  CancellationToken token;
  std::optional<Result<int>> out;
  // The operation ends with a value and cancels the token in the same step.
  spawn(io.get_executor(), store_into(race_biased(token, cancel_then_return(token, 7)), &out));
  drain(io);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_TRUE(out->error().is(kCancelled));
}

TEST(RaceBiased, AnAlreadyCancelledTokenNeverStartsTheOperation) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool started = false;
  std::optional<Result<int>> out;
  // Calling the operation here only creates its coroutine, as an asio awaitable does not run until
  // it is awaited. `started` therefore stays false unless the race really begins it.
  spawn(io.get_executor(),
        store_into(race_biased(token, note_start_and_return(&started, 7)), &out));
  drain(io);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_FALSE(started);
}

TEST(RaceBiased, TheOperationsValueOrErrorPassesThrough) {
  asio::io_context io;
  CancellationToken token;
  Notifier go;
  bool started = false;
  std::optional<Result<int>> value;
  std::optional<Result<int>> error;
  spawn(io.get_executor(),
        store_into(race_biased(token, note_start_and_return(&started, 7)), &value));
  CancellationToken inner;
  inner.cancel();
  // `inner` is cancelled and `token` is not, so this error can only come from wait_for() itself.
  spawn(io.get_executor(), store_into(race_biased(token, wait_for(go, inner, 1)), &error));
  drain(io);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 7);
  ASSERT_TRUE(error);
  EXPECT_FALSE(*error) << "the operation's own error is its result";
  EXPECT_FALSE(token.is_cancelled());
}

TEST(RaceBiased, CancellationEndsTheRaceAtOnceAndTellsTheLoserThroughItsToken) {
  asio::io_context io;
  CancellationToken token;
  Notifier go;
  CancellationToken seen;
  std::optional<Result<int>> out;
  // In this form the race calls a factory with a token for the operation to watch. Copying that
  // token into `seen` lets the test look at it after the race has ended.
  auto make = [go, &seen](const CancellationToken& child) {
    seen = child;
    return wait_for(go, child, 1);
  };
  spawn(io.get_executor(), store_into(race_biased(token, make), &out));
  drain(io);
  EXPECT_FALSE(out);
  EXPECT_EQ(go.waiting(), 1u);

  token.cancel();
  drain(io);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->error().is(kCancelled));
  EXPECT_TRUE(seen.is_cancelled());
  EXPECT_EQ(go.waiting(), 0u) << "the loser stopped at its wait";
}

TEST(RaceBiased, TheFactoryTokenIsCancelledWhenTheCallerGoesAway) {
  CancellationToken seen;
  Notifier go;
  {
    asio::io_context io;
    std::optional<Result<int>> out;
    auto make = [go, &seen](const CancellationToken& child) {
      seen = child;
      return wait_for(go, child, 1);
    };
    // Nobody else holds this temporary token, so it is never cancelled by hand. `seen` can become
    // cancelled only because the race's frame is destroyed with the io_context.
    spawn(io.get_executor(), store_into(race_biased(CancellationToken(), make), &out));
    drain(io);
    EXPECT_FALSE(seen.is_cancelled());
  }
  EXPECT_TRUE(seen.is_cancelled());
}

TEST(RaceBiased, EitherOfTwoTokensWins) {
  asio::io_context io;
  CancellationToken runtime;
  CancellationToken request;
  Notifier go;
  std::optional<Result<int>> out;
  spawn(
      io.get_executor(),
      store_into(race_biased(runtime, request, wait_for(go, CancellationToken::never(), 1)), &out));
  drain(io);
  request.cancel();
  drain(io);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->error().is(kCancelled));
  // The losing wait was given never(), so request.cancel() could not reach it through a token.
  // This notify lets such a wait run out.
  go.notify();
  drain(io);
}

asio::awaitable<int> throw_runtime_error() {
  throw std::runtime_error("boom");
  // Makes the function a coroutine. Without it the exception would be thrown by the call itself,
  // before race_biased() is entered.
  co_return 0;
}

asio::awaitable<void> expect_rethrow(CancellationToken token, std::string* what) {
  try {
    (void)co_await race_biased(token, throw_runtime_error());
  } catch (const std::runtime_error& e) {
    *what = e.what();
  }
}

TEST(RaceBiased, AnExceptionOfTheOperationReachesTheCaller) {
  asio::io_context io;
  std::string what;
  spawn(io.get_executor(), expect_rethrow(CancellationToken(), &what));
  drain(io);
  EXPECT_EQ(what, "boom");
}

asio::awaitable<std::string> text_after(Notifier go, std::string text) {
  co_await go.wait();
  co_return text;
}

asio::awaitable<void> notify_after(Notifier go) { co_await go.wait(); }

TEST(Race, TheFirstOperationToEndWinsAndTheLoserIsDropped) {
  asio::io_context io;
  Notifier first;
  Notifier second;
  using Out = std::variant<std::string, std::monostate>;
  std::optional<Out> out;
  spawn(io.get_executor(), store_into(race(text_after(first, "a"), notify_after(second)), &out));
  drain(io);
  EXPECT_FALSE(out);
  second.notify();
  drain(io);
  ASSERT_TRUE(out);
  // notify_after() yields void, which race() represents as std::monostate, so the second operation
  // shows up as index 1.
  EXPECT_EQ(out->index(), 1u);
  // Wakes the loser's notifier after the race is decided; the stored result must not change to
  // index 0.
  first.notify();
  drain(io);
  EXPECT_EQ(out->index(), 1u);
}

// --- Fan-out

struct Gauge {
  // Shared by the jobs without a lock, because they all run on the one thread that calls drain().
  int running = 0;
  int peak = 0;
  std::vector<int> started;
};

asio::awaitable<Result<int>> timed_job(ManualClock* clock, Gauge* gauge, int id, seconds length,
                                       CancellationToken token) {
  gauge->started.push_back(id);
  gauge->peak = std::max(gauge->peak, ++gauge->running);
  auto slept = co_await clock->sleep_for(length, token);
  // Runs after a cancelled sleep as well as a finished one, so `running` returns to 0 only when
  // each started job has left its sleep.
  --gauge->running;
  if (!slept) co_return slept.error();
  co_return id;
}

asio::awaitable<void> collect(FanOut<Result<int>>* fan, std::vector<int>* order,
                              std::optional<Error>* failure) {
  for (;;) {
    // There are three outcomes: an error, kept in `failure`; an empty optional, meaning that no
    // job is left; or a finished job. In the last case `value` is itself a Result<int>, and taking
    // the id from it assumes that the job succeeded.
    auto next = co_await fan->next();
    if (!next) {
      *failure = next.error();
      co_return;
    }
    if (!*next) co_return;
    order->push_back(*(*next)->value);
  }
}

TEST(FanOut, NeverRunsMoreThanItsLimitAndHandsResultsOutInCompletionOrder) {
  asio::io_context io;
  ManualClock clock;
  Gauge gauge;
  FanOut<Result<int>> fan(io.get_executor(), 3, CancellationToken());
  // Lengths in seconds: job 0 takes 5 s, job 1 takes 1 s, ...
  const std::vector<int> lengths = {5, 1, 4, 2, 3, 1, 2};
  for (int id = 0; id < static_cast<int>(lengths.size()); ++id) {
    // The lambda is not a coroutine itself. It passes its captures as arguments to timed_job(),
    // whose frame keeps its own copies, so a running job does not depend on the lambda staying
    // alive.
    fan.add([&clock, &gauge, id, len = lengths[id]](const CancellationToken& t) {
      return timed_job(&clock, &gauge, id, seconds(len), t);
    });
  }
  std::vector<int> order;
  std::optional<Error> failure;
  spawn(io.get_executor(), collect(&fan, &order, &failure));
  // The last job ends at t=7, so 20 steps are ample. Draining before each advance matters: job 3
  // takes the slot freed at t=1 and must be asleep before the clock moves on, or it would not end
  // at t=3.
  for (int step = 0; step < 20; ++step) {
    drain(io);
    clock.advance(seconds(1));
  }
  drain(io);
  EXPECT_EQ(gauge.peak, 3);
  EXPECT_EQ(gauge.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6})) << "started in the order added";
  // t=1: job 1; t=3: job 3; t=4: job 2; t=5: job 0 and job 5; t=6: job 4; t=7: job 6.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0, 5, 4, 6}));
  EXPECT_FALSE(failure);
}

TEST(FanOut, CancellationEndsWithCancelledAndStopsTheRunningOperations) {
  asio::io_context io;
  ManualClock clock;
  Gauge gauge;
  CancellationToken token;
  FanOut<Result<int>> fan(io.get_executor(), 2, token);
  for (int id = 0; id < 5; ++id) {
    fan.add([&clock, &gauge, id](const CancellationToken& t) {
      return timed_job(&clock, &gauge, id, seconds(10), t);
    });
  }
  std::vector<int> order;
  std::optional<Error> failure;
  spawn(io.get_executor(), collect(&fan, &order, &failure));
  drain(io);
  EXPECT_EQ(gauge.running, 2);

  // A job ends and the token fires before the collector runs again: the token comes first.
  clock.advance(seconds(10));
  token.cancel();
  drain(io);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(kCancelled));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(gauge.running, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Jobs 0 and 1 are both due at 10 s, so both slots come free in the same drain that sees the
  // cancellation. Jobs 2 to 4 must not take them.
  EXPECT_EQ(gauge.started.size(), 2u) << "nothing new starts once cancelled";
}

asio::awaitable<void> collect_all(
    ManualClock* clock, Gauge* gauge, CancellationToken token,
    std::optional<Result<std::vector<FanOut<Result<int>>::Done>>>* out) {
  std::vector<FanOut<Result<int>>::Make> makes;
  makes.reserve(4);
  for (int id = 0; id < 4; ++id) {
    makes.push_back([clock, gauge, id](const CancellationToken& t) {
      // Lengths fall from 4 s to 1 s, so with a limit of 2 the completion order differs from the
      // order of `makes`.
      return timed_job(clock, gauge, id, seconds(4 - id), t);
    });
  }
  *out = co_await fan_out_all<Result<int>>(2, token, std::move(makes));
}

TEST(FanOut, CollectAllGathersEveryResultInCompletionOrder) {
  asio::io_context io;
  ManualClock clock;
  Gauge gauge;
  std::optional<Result<std::vector<FanOut<Result<int>>::Done>>> out;
  spawn(io.get_executor(), collect_all(&clock, &gauge, CancellationToken(), &out));
  for (int step = 0; step < 10; ++step) {
    drain(io);
    clock.advance(seconds(1));
  }
  drain(io);
  ASSERT_TRUE(out && *out);
  std::vector<std::size_t> indexes;
  // `index` is the job's place in `makes`. It is what links a result to its job, since the results
  // arrive in completion order.
  for (const auto& done : **out) indexes.push_back(done.index);
  // Jobs 0 (4 s) and 1 (3 s) start; 1 ends at 3 and 2 (2 s) starts; 0 ends at 4 and 3 (1 s)
  // starts; 2 and 3 both end at 5, in the order they began sleeping.
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 0, 2, 3}));
  EXPECT_EQ(gauge.peak, 2);
}

TEST(FanOut, DestroyingTheFanOutCancelsWhatStillRuns) {
  asio::io_context io;
  ManualClock clock;
  Gauge gauge;
  {
    FanOut<Result<int>> fan(io.get_executor(), 2, CancellationToken());
    for (int id = 0; id < 3; ++id) {
      fan.add([&clock, &gauge, id](const CancellationToken& t) {
        return timed_job(&clock, &gauge, id, seconds(10), t);
      });
    }
    // Nobody calls next() in this test, yet two jobs run: adding a job is enough to get it
    // started, up to the limit.
    drain(io);
    EXPECT_EQ(gauge.running, 2);
  }
  // Destroying the FanOut cancels the jobs, but they need the executor to resume and leave their
  // sleep. `clock` and `gauge` are declared outside the block because the jobs still use them
  // here.
  drain(io);
  EXPECT_EQ(gauge.running, 0);
  EXPECT_EQ(gauge.started.size(), 2u);
}

}  // namespace
}  // namespace vessly

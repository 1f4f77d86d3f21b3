/*
 * Checks how coroutines hand blocking work to a pool or to a single-threaded worker and get the
 * outcome back on the thread they came from. Errors, exceptions and refused jobs arrive as error
 * Results rather than as throws. Gates made of promises hold jobs at a chosen point, so tests can
 * destroy a context, stop running it or drop a handle while a job is under way. The closing tests
 * cover cancelling a task and exceptions that leave a coroutine.
 */
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vessly {
namespace {

namespace asio = boost::asio;

struct Threads {
  std::thread::id before;
  std::thread::id job;
  std::thread::id after;
};

// Notes the thread before, during and after the job. The pool thread writes through `seen` while
// the coroutine is suspended, so the two never write at once, and the struct must outlive both.
asio::awaitable<Result<int>> record_threads(BlockingPool* pool, Threads* seen) {
  seen->before = std::this_thread::get_id();
  // The job is made in a statement of its own: g++ 12 mishandles a capturing lambda in the
  // full-expression of a co_await.
  auto job = [seen] {
    seen->job = std::this_thread::get_id();
    return 42;
  };
  auto result = co_await blocking(*pool, std::move(job));
  seen->after = std::this_thread::get_id();
  co_return result;
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
  BlockingPool pool(2);
  RuntimeThread runtime;
  Threads seen;
  auto result = runtime.block_on(record_threads(&pool, &seen));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_NE(seen.before, std::this_thread::get_id()) << "the coroutine runs on the runtime thread";
  // Equal ids mean the coroutine did not simply carry on in the pool thread that finished the job.
  EXPECT_EQ(seen.after, seen.before);
  EXPECT_NE(seen.job, seen.before);
}

asio::awaitable<std::vector<std::string>> outcomes(BlockingPool* pool) {
  std::vector<std::string> out;
  auto plain = co_await pool->run([] {});
  out.push_back(plain ? "ok" : plain.error().text());
  // A job that itself returns a Result is not wrapped a second time: its own error text comes
  // straight through.
  auto kept = co_await pool->run([]() -> Result<int> { return Error::code("NOT_FOUND"); });
  out.push_back(kept ? "ok" : kept.error().text());
  // The exception stays off the runtime thread, and its text "boom" is replaced by the general
  // failure text.
  auto thrown = co_await pool->run([]() -> int { throw std::runtime_error("boom"); });
  out.push_back(thrown ? "ok" : thrown.error().text());
  // Each earlier job has been awaited, so this join has nothing to wait for. The job after it is
  // refused with the same text as a throwing one.
  pool->join();
  auto late = co_await pool->run([] { return 1; });
  out.push_back(late ? "ok" : late.error().text());
  co_return out;
}

TEST(Blocking, ResultsErrorsAndThrowsComeBackAsResults) {
  BlockingPool pool(1);
  RuntimeThread runtime;
  EXPECT_EQ(runtime.block_on(outcomes(&pool)),
            (std::vector<std::string>{"ok", "NOT_FOUND", "background task failed",
                                      "background task failed"}));
}

// Gathers two ids per round, so even places hold the job's thread and odd places the thread the
// coroutine resumed on.
asio::awaitable<std::vector<std::thread::id>> worker_jobs(Worker* worker, std::vector<int>* order) {
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 3; ++i) {
    auto job = [order, i] {
      // Needs no lock: the worker writes while the coroutine waits, and the test reads after the
      // end.
      order->push_back(i);
      return std::this_thread::get_id();
    };
    auto id = co_await worker->run(std::move(job));
    ids.push_back(*id);
    ids.push_back(std::this_thread::get_id());
  }
  co_return ids;
}

TEST(Worker, RunsEveryJobOnItsOneThreadAndResumesOnTheRuntimeThread) {
  Worker worker;
  RuntimeThread runtime;
  std::vector<int> order;
  auto ids = runtime.block_on(worker_jobs(&worker, &order));
  // Must hold before the indexing below, which reaches up to ids[5].
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[0], ids[4]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[3]);
  EXPECT_EQ(ids[1], ids[5]);
}

// Counts live instances, so the test sees the dropped result go.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  // Declaring the copy constructor leaves the type without a move constructor, so a move also
  // copies and counts. Each instance then adds one and takes one away.
  Tracked(const Tracked& o) : count(o.count) { ++*count; }
  ~Tracked() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

asio::awaitable<void> await_gated_job(Worker* worker, std::shared_future<void> gate,
                                      std::shared_ptr<std::atomic<int>> live,
                                      std::promise<void>* entered, bool* resumed) {
  // The job signals that it has begun, then waits at the gate. It may set `entered` once only, as
  // a second set_value would throw.
  auto job = [gate, live, entered] {
    entered->set_value();
    gate.wait();
    return Tracked(live);
  };
  auto result = co_await worker->run(std::move(job));
  *resumed = true;
}

TEST(Worker, ACoroutineDestroyedWhileItsJobRunsLeavesNothingDangling) {
  Worker worker;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::promise<void> entered;
  auto live = std::make_shared<std::atomic<int>>(0);
  bool resumed = false;
  {
    asio::io_context io;
    spawn(io.get_executor(), await_gated_job(&worker, gate, live, &entered, &resumed));
    // Runs the coroutine until it suspends on its job, without waiting for the job itself.
    io.poll();
    // Makes sure the job is inside the worker before the context is destroyed; otherwise it might
    // not have started yet.
    entered.get_future().wait();
    // The io_context goes while the job still runs on the worker thread.
  }
  // Opened after the context is gone, so the job finishes with nowhere to deliver its result.
  open_gate.set_value();
  // Once joined, the job has returned and its result has been dealt with, so both checks below are
  // settled.
  worker.join();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(*live, 0) << "the job's result was dropped, not posted to the dead context";
}

TEST(Worker, AJobFinishingWhileTheContextIsNotRunningIsDeliveredWhenItRunsAgain) {
  Worker worker;
  asio::io_context io;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::promise<void> entered;
  auto live = std::make_shared<std::atomic<int>>(0);
  bool resumed = false;
  spawn(io.get_executor(), await_gated_job(&worker, gate, live, &entered, &resumed));
  io.poll();
  entered.get_future().wait();
  open_gate.set_value();
  // The job has finished here, yet the coroutine stays suspended because nobody is running the
  // context.
  worker.join();
  EXPECT_FALSE(resumed);
  // poll() may have left the context stopped, in which case run() would return at once without
  // this.
  io.restart();
  io.run();
  EXPECT_TRUE(resumed);
}

// --- Jobs started now and awaited later

// Starts a job that waits for `gate`, goes on with another job meanwhile, then opens the gate
// and takes the first job's result.
asio::awaitable<std::vector<std::string>> start_then_await(BlockingPool* pool) {
  std::vector<std::string> steps;
  auto opened = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = opened->get_future().share();
  auto gated = [gate] {
    gate.wait();
    return std::string("first");
  };
  // Awaiting start() waits for the job to be handed over, not for it to finish; its result is
  // fetched separately.
  auto started = co_await pool->start(std::move(gated));
  steps.push_back("started");
  // The first job is still waiting for its gate: the starter carries on with other work.
  auto other = co_await pool->run([] { return std::string("second"); });
  steps.push_back(other ? *other : other.error().text());
  // Opened after the second job is done, so "second" comes before "first" in the steps.
  opened->set_value();
  auto first = co_await started.result();
  steps.push_back(first ? *first : first.error().text());

  // A result that has arrived before it is awaited is handed over at once.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  auto early = [done] {
    done->set_value();
    return std::string("early");
  };
  auto quick = co_await pool->start(std::move(early));
  // The wait is itself a pool job, which leaves the runtime thread free to take in the early
  // result meanwhile.
  auto wait_for_early = [finished] { finished.wait(); };
  co_await pool->run(std::move(wait_for_early));
  auto got = co_await quick.result();
  steps.push_back(got ? *got : got.error().text());

  pool->join();
  // Starting on a joined pool still gives a handle; the refusal appears when its result is
  // awaited.
  auto late = co_await pool->start([] { return std::string("never"); });
  auto refused = co_await late.result();
  steps.push_back(refused ? *refused : refused.error().text());
  co_return steps;
}

TEST(StartedJob, RunsWhileItsStarterGoesOnAndHandsOverItsResultLater) {
  // Two threads are needed: the first job blocks one at its gate while the second runs. With a
  // single thread the gate would never open.
  BlockingPool pool(2);
  RuntimeThread runtime;
  EXPECT_EQ(
      runtime.block_on(start_then_await(&pool)),
      (std::vector<std::string>{"started", "second", "first", "early", "background task failed"}));
}

asio::awaitable<void> start_and_let_go(Worker* worker, std::shared_future<void> gate,
                                       std::shared_ptr<std::atomic<int>> live) {
  auto job = [gate, live] {
    gate.wait();
    return Tracked(live);
  };
  auto started = co_await worker->start(std::move(job));
  // `started` goes here without being awaited.
}

TEST(StartedJob, AJobLetGoUnawaitedStillRunsAndItsResultIsDropped) {
  Worker worker;
  RuntimeThread runtime;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  auto live = std::make_shared<std::atomic<int>>(0);
  // Returns while the job is still held at its gate, so the handle is gone before any result
  // exists.
  runtime.block_on(start_and_let_go(&worker, gate, live));
  open_gate.set_value();
  // The count also starts at zero, so the check below means something only after the job has run
  // and made its Tracked.
  worker.join();
  // The result reaches the runtime thread, finds nobody waiting and goes.
  EXPECT_TRUE(test::wait_for([&] { return *live == 0; }));
}

// --- Runtime thread and task handles

asio::awaitable<void> loop_until_cancelled(CancellationToken token, int* rounds) {
  // Checked again after each wake-up, so a cancelled token ends the loop without another round.
  while (!token.is_cancelled()) {
    ++*rounds;
    co_await token.cancelled();
  }
}

// True only if the task was still going before the abort and had ended once join returned, which
// rules out a task that had finished by itself.
asio::awaitable<bool> abort_and_join(TaskHandle handle) {
  const bool before = handle.finished();
  handle.abort();
  co_await handle.join();
  co_return !before && handle.finished();
}

TEST(TaskHandle, AbortCancelsTheTasksTokenAndJoinWaitsForItsEnd) {
  RuntimeThread runtime;
  CancellationToken parent;
  int rounds = 0;
  auto handle = TaskHandle::spawn(
      runtime.executor(), parent,
      [&rounds](const CancellationToken& t) { return loop_until_cancelled(t, &rounds); });
  EXPECT_TRUE(runtime.block_on(abort_and_join(handle)));
  // One round: the task entered the loop, waited on its token, and left at the next check after
  // the abort.
  EXPECT_EQ(rounds, 1);
  EXPECT_FALSE(parent.is_cancelled()) << "aborting a task leaves its parent token alone";
}

asio::awaitable<int> throw_logic_error() {
  throw std::logic_error("bad");
  // Never reached, but it makes this function a coroutine. Without it the throw would happen at
  // the call, before block_on received anything to run.
  co_return 0;
}

TEST(RuntimeThread, BlockOnReturnsTheValueOrRethrows) {
  RuntimeThread runtime;
  EXPECT_THROW(runtime.block_on(throw_logic_error()), std::logic_error);
}

asio::awaitable<void> throw_from_spawned() {
  throw std::runtime_error("escaped");
  // Needed for the same reason: it delays the throw until the context runs the task.
  co_return;
}

TEST(Spawn, AnEscapingExceptionIsRethrownFromRun) {
  asio::io_context io;
  // Nothing is thrown here, as the body has not run yet. The exception surfaces on the thread that
  // calls run(), so a detached task cannot fail unnoticed.
  spawn(io.get_executor(), throw_from_spawned());
  EXPECT_THROW(io.run(), std::runtime_error);
}

}  // namespace
}  // namespace vessly

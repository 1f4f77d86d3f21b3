/*
 * Tests how the pool hands jobs to worker threads, queues callers and replaces connections, using
 * real SQLite files. The queueing and ageing tests run their own io_context on the test thread in
 * short slices and move a ManualClock, so long waits take no real time. Their coroutines write to
 * vectors and flags of the test by reference, so those have to outlive the coroutines.
 */
#include "core/db/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/base/async/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::db {
namespace {

using boost::asio::awaitable;

awaitable<Result<std::int64_t>> count_rows(Pool& pool) {
  co_return co_await pool.run([](Connection& c) -> Result<std::int64_t> {
    // Starting at -1 keeps a callback that never ran from looking like an empty table.
    std::int64_t n = -1;
    auto r = c.query("SELECT count(*) FROM t", {}, [&](Statement& s) { n = s.column_int64(0); });
    if (!r) return r.error();
    return n;
  });
}

TEST(Pool, RunsStatementsOnWorkerThreadsAndResumesOnTheRuntime) {
  test::Sandbox box;
  RuntimeThread rt;
  Pool pool({.path = box / "a.db", .max_connections = 2}, real_clock());
  const auto runtime_thread = rt.block_on([]() -> awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  auto result = rt.block_on([](Pool& p, std::thread::id expected) -> awaitable<Result<std::int64_t>> {
    // The job returns the id of the thread it ran on. Comparing it with the runtime's id, and then
    // the current thread after the co_await, checks both directions of the hand-over.
    auto created = co_await p.run([](Connection& c) -> Result<std::thread::id> {
      if (auto r = c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2);"); !r) return r.error();
      return std::this_thread::get_id();
    });
    if (!created) co_return created.error();
    if (*created == expected) co_return Error("statement ran on the runtime thread");
    if (std::this_thread::get_id() != expected) co_return Error("resumed off the runtime thread");
    co_return co_await count_rows(p);
  }(pool, runtime_thread));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, 2);
  // Two connections are allowed, but the jobs ran one after the other, so the first connection
  // served both.
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, ReportsOpenAndStatementErrors) {
  test::Sandbox box;
  RuntimeThread rt;
  // SQLite creates a missing file but not missing directories, so the open itself fails; in the
  // second pool the file opens and only the statement fails.
  Pool missing_dir({.path = box / "no" / "such" / "a.db"}, real_clock());
  auto r = rt.block_on(count_rows(missing_dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to open database file");

  Pool pool({.path = box / "b.db"}, real_clock());
  r = rt.block_on(count_rows(pool));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such table: t");
}

// The job blocks its worker, and with it the connection, until the gate opens. The gate is held by
// reference and must outlive the job.
auto wait_for_gate(std::atomic<bool>& gate) {
  return [&gate](Connection&) {
    while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  };
}

awaitable<void> hold_until(Pool& p, std::vector<int>& order, std::atomic<bool>& gate) {
  auto job = wait_for_gate(gate);
  (void)co_await p.run(std::move(job));
  order.push_back(1);
}

// A failure goes to out and leaves order untouched, so order lists only the callers that got a
// connection.
awaitable<void> take_turn(Pool& p, std::vector<int>& order, int i, Result<void>& out) {
  auto r = co_await p.run([](Connection&) { return 0; });
  if (r) {
    order.push_back(i);
  } else {
    out = r.error();
  }
}

// Callers beyond the pool's size wait their turn in the order they asked.
TEST(Pool, WaitersAreServedInOrder) {
  test::Sandbox box;
  boost::asio::io_context io;
  ManualClock clock;
  Pool pool({.path = box / "c.db", .max_connections = 1}, clock);
  std::vector<int> order;
  std::atomic<bool> gate{false};
  Result<void> failure;
  // Spawned first, so it takes the only connection and the three callers after it have to queue.
  boost::asio::co_spawn(io, hold_until(pool, order, gate), boost::asio::detached);
  for (int i = 2; i <= 4; ++i) {
    boost::asio::co_spawn(io, take_turn(pool, order, i, failure), boost::asio::detached);
  }
  // Long enough for all four coroutines to start; order stays empty because the first still holds
  // the connection.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(order.empty());
  gate = true;
  // Ends as soon as all four are done, and gives up after 200 slices of 10 ms, about 2 s.
  for (int i = 0; i < 200 && order.size() < 4; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(failure);
}

TEST(Pool, WaitingLongerThanTheAcquireTimeoutFails) {
  test::Sandbox box;
  boost::asio::io_context io;
  ManualClock clock;
  Pool pool({.path = box / "c.db", .max_connections = 1}, clock);
  std::vector<int> order;
  std::atomic<bool> gate{false};
  Result<void> failure;
  boost::asio::co_spawn(io, hold_until(pool, order, gate), boost::asio::detached);
  // Lets the holder take the connection before the second caller asks for it.
  io.run_for(std::chrono::milliseconds(20));
  boost::asio::co_spawn(io, take_turn(pool, order, 2, failure), boost::asio::detached);
  // Starts the second caller now, so its wait is measured from the clock's present value.
  io.poll();
  // At 29 s the caller must still be waiting, and at 29 + 2 = 31 s it must have failed, so the
  // limit lies between the two.
  clock.advance(std::chrono::seconds(29));
  io.poll();
  EXPECT_TRUE(failure);
  clock.advance(std::chrono::seconds(2));
  io.poll();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text(), kTextPoolTimedOut);
  // The holder has to finish before the gate and the pool go out of scope. Only its 1 is then in
  // order, as the timed-out caller never got a turn.
  gate = true;
  for (int i = 0; i < 200 && order.empty(); ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, std::vector<int>{1});
}

awaitable<void> use_once(Pool& p, bool& done) {
  (void)co_await p.run([](Connection&) { return 0; });
  done = true;
}

TEST(Pool, ReplacesIdleAndOldConnections) {
  test::Sandbox box;
  boost::asio::io_context io;
  ManualClock clock;
  Pool pool({.path = box / "d.db", .max_connections = 1}, clock);
  auto use = [&] {
    bool done = false;
    boost::asio::co_spawn(io, use_once(pool, done), boost::asio::detached);
    for (int i = 0; i < 400 && !done; ++i) io.run_for(std::chrono::milliseconds(5));
    // An io_context that ran out of work stays stopped; without the restart the next use() would
    // run nothing and return false.
    io.restart();
    return done;
  };
  ASSERT_TRUE(use());
  clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(use());
  EXPECT_EQ(pool.opened_total(), 1u);  // reused within the idle time
  clock.advance(std::chrono::seconds(601));
  ASSERT_TRUE(use());
  EXPECT_EQ(pool.opened_total(), 2u);  // idle too long: replaced
  // Each gap of 500 s is within the idle time, and the connection is 1,500 s old after the third,
  // so it is still reused.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(500));
    ASSERT_TRUE(use());
  }
  EXPECT_EQ(pool.opened_total(), 2u);
  clock.advance(std::chrono::seconds(500));
  ASSERT_TRUE(use());
  // 2,000 s after it opened, past its lifetime, though never idle for long.
  EXPECT_EQ(pool.opened_total(), 3u);
  // Three connections were opened in all, but replaced ones don't stay open beside the new one.
  EXPECT_EQ(pool.open_connections(), 1u);
}

}  // namespace
}  // namespace vessly::db

/*
 * Tests two kinds of wake-up. Notifier wakes all who wait at the moment of notify() and keeps
 * nothing for later, except that a running count lets a caller ask whether a notify has happened
 * since an earlier point. WakeSignal wakes one waiter per signal and stores a single signal when
 * nobody waits. Tests queue waiters with spawn() and drain(), then signal, and read the order of
 * wake-ups from a log of ids, negated when the wait was cancelled.
 */
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace vessly {
namespace {

namespace asio = boost::asio;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A template so that both kinds share it. The notifier is taken by value, yet a notify() on the
// test's own object wakes this copy, so copies share one set of waiters.
template <class N>
asio::awaitable<void> wait_and_note(N notifier, CancellationToken token, int id,
                                    std::vector<int>* log) {
  auto woken = co_await notifier.wait(token);
  log->push_back(woken ? id : -id);
}

TEST(Notifier, WakesEveryCurrentWaiterAndRemembersNothing) {
  asio::io_context io;
  Notifier notifier;
  std::vector<int> log;
  notifier.notify();  // nobody waits: lost
  spawn(io.get_executor(), wait_and_note(notifier, CancellationToken::never(), 1, &log));
  spawn(io.get_executor(), wait_and_note(notifier, CancellationToken::never(), 2, &log));
  drain(io);
  EXPECT_TRUE(log.empty());

  notifier.notify();
  spawn(io.get_executor(), wait_and_note(notifier, CancellationToken::never(), 3, &log));
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2})) << "a waiter that came after notify() still waits";
  EXPECT_EQ(notifier.waiting(), 1u);

  notifier.notify();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(Notifier, CancellationLooksFirstAndLeavesNoWaiter) {
  asio::io_context io;
  Notifier notifier;
  std::vector<int> log;
  CancellationToken token;
  spawn(io.get_executor(), wait_and_note(notifier, token, 1, &log));
  drain(io);
  // The order matters: the waiter is woken first and cancelled before it resumes. The -1 shows
  // that the token is looked at again on resumption and beats the wake-up.
  notifier.notify();
  token.cancel();
  drain(io);
  EXPECT_EQ(log, std::vector<int>{-1});
  EXPECT_EQ(notifier.waiting(), 0u);
}

asio::awaitable<void> wait_since_and_note(Notifier notifier, std::uint64_t since,
                                          CancellationToken token, int id, std::vector<int>* log) {
  auto woken = co_await notifier.wait_since(since, token);
  log->push_back(woken ? id : -id);
}

TEST(Notifier, AWaitSinceACountSeesANotifyThatCameBeforeTheWait) {
  asio::io_context io;
  Notifier notifier;
  std::vector<int> log;
  // Waiter 1 uses this count, which the notify() below has already passed, so it returns without
  // waiting. Waiter 3 uses the same count, but its cancelled token is looked at first and gives
  // -3.
  const std::uint64_t before = notifier.notified_count();
  notifier.notify();
  spawn(io.get_executor(),
        wait_since_and_note(notifier, before, CancellationToken::never(), 1, &log));
  // Taken after the notify: waits for the next one.
  spawn(io.get_executor(), wait_since_and_note(notifier, notifier.notified_count(),
                                               CancellationToken::never(), 2, &log));
  CancellationToken cancelled;
  cancelled.cancel();
  spawn(io.get_executor(), wait_since_and_note(notifier, before, cancelled, 3, &log));
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, -3}));
  notifier.notify();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, -3, 2}));
}

TEST(WakeSignal, ASignalGivenWhileNobodyWaitsIsStoredOnce) {
  asio::io_context io;
  WakeSignal signal;
  std::vector<int> log;
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.is_stored());
  spawn(io.get_executor(), wait_and_note(signal, CancellationToken::never(), 1, &log));
  spawn(io.get_executor(), wait_and_note(signal, CancellationToken::never(), 2, &log));
  drain(io);
  EXPECT_EQ(log, std::vector<int>{1}) << "two signals while idle store one";
  EXPECT_FALSE(signal.is_stored());

  signal.notify();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(WakeSignal, ASignalHandedToACancelledWaiterGoesToTheNextOrIsStored) {
  asio::io_context io;
  WakeSignal signal;
  std::vector<int> log;
  CancellationToken first;
  spawn(io.get_executor(), wait_and_note(signal, first, 1, &log));
  spawn(io.get_executor(), wait_and_note(signal, CancellationToken::never(), 2, &log));
  drain(io);
  signal.notify();  // to waiter 1 ...
  first.cancel();   // ... which is cancelled before it resumes
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{-1, 2}));

  CancellationToken lone;
  spawn(io.get_executor(), wait_and_note(signal, lone, 3, &log));
  drain(io);
  signal.notify();
  lone.cancel();
  drain(io);
  // No other waiter is queued, so the signal given to waiter 3 goes back into the store. Dropping
  // it would lose a wake-up that nobody acted on.
  EXPECT_TRUE(signal.is_stored());
}

}  // namespace
}  // namespace vessly

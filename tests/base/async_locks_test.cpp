/*
 * Exercises the mutex, the reader-writer lock and the semaphore through small coroutines that take
 * an access, log the outcome and hold it until told to let go. The log gets the id on success and
 * the negated id when the wait ends with an error, so one vector shows both the order and the
 * result. Everything runs on one thread inside drain(), which lets a test place a release, a
 * cancel or the end of the io_context exactly between the grant of an access and the moment its
 * waiter resumes.
 */
#include "core/base/async/mutex.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/rwlock.hpp"
#include "core/base/async/semaphore.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vessly {
namespace {

namespace asio = boost::asio;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<void> lock_and_note(AsyncMutex* mutex, CancellationToken token, int id,
                                    std::vector<int>* log) {
  // The guard is local, so the lock is released as the coroutine ends. A whole queue of waiters
  // can therefore run through within one drain().
  auto guard = co_await mutex->lock(token);
  log->push_back(guard ? id : -id);
}

TEST(AsyncMutex, ServesWaitersInTheOrderTheyAskedAndHandsTheLockStraightOn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> log;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int id = 1; id <= 5; ++id) {
    spawn(io.get_executor(), lock_and_note(&mutex, CancellationToken::never(), id, &log));
  }
  drain(io);
  EXPECT_EQ(mutex.waiting(), 5u);

  held.reset();
  // The lock went to the first waiter even before it resumed: nobody can slip in.
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AnAlreadyCancelledTokenNeverTakesAFreeLock) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> log;
  CancellationToken token;
  token.cancel();
  spawn(io.get_executor(), lock_and_note(&mutex, token, 1, &log));
  drain(io);
  // The mutex is free, yet the result is -1: the token is looked at before the lock is tried.
  EXPECT_EQ(log, std::vector<int>{-1});
  EXPECT_FALSE(mutex.is_locked());
}

// Holds `first`, then waits for `second`; the guard of `first` goes when the coroutine ends.
asio::awaitable<void> hold_one_wait_other(AsyncMutex* first, AsyncMutex* second,
                                          CancellationToken token, std::string* outcome) {
  // `first` is free, so this coroutine suspends on `second` while owning `first`. When the token
  // fires, the second wait returns an error and the coroutine still runs to its end, which is what
  // drops `a`.
  auto a = co_await first->lock();
  auto b = co_await second->lock(token);
  *outcome = b ? "locked" : b.error().text();
}

TEST(AsyncMutex, CancellationMidWaitEndsWithCancelledAndReleasesWhatWasHeld) {
  asio::io_context io;
  AsyncMutex first;
  AsyncMutex second;
  auto blocker = second.try_lock();
  CancellationToken token;
  std::string outcome;
  spawn(io.get_executor(), hold_one_wait_other(&first, &second, token, &outcome));
  drain(io);
  EXPECT_TRUE(first.is_locked());
  EXPECT_EQ(second.waiting(), 1u);

  token.cancel();
  drain(io);
  EXPECT_EQ(outcome, "CANCELLED");
  EXPECT_FALSE(first.is_locked());
  EXPECT_EQ(second.waiting(), 0u);
  // The blocker owned `second` all along. The cancelled waiter has left the queue, so this release
  // finds nobody to hand the lock to and the mutex becomes free.
  blocker.reset();
  EXPECT_FALSE(second.is_locked());
}

TEST(AsyncMutex, AWaiterCancelledAfterBeingHandedTheLockPassesItOn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> log;
  CancellationToken first_token;
  auto held = mutex.try_lock();
  spawn(io.get_executor(), lock_and_note(&mutex, first_token, 1, &log));
  // Waiter 2 is the witness: the lock is handed to waiter 1, which finds its token cancelled and
  // logs -1, and 2 can follow in the log only if the lock was passed on.
  spawn(io.get_executor(), lock_and_note(&mutex, CancellationToken::never(), 2, &log));
  drain(io);

  // Both happen before the first waiter runs again: the token is looked at first.
  held.reset();
  first_token.cancel();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{-1, 2}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, MovedGuardKeepsTheLockAndUnlockReleasesEarly) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  AsyncMutex::Guard moved = std::move(*guard);
  // Destroys the moved-from Guard. It must not release the lock, which now belongs to `moved`.
  guard.reset();
  EXPECT_TRUE(mutex.is_locked());
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_FALSE(mutex.is_locked());
}

// Takes the lock, then waits for `step` and afterwards for a notice that never comes.
asio::awaitable<void> lock_then_park(AsyncMutex* mutex, std::vector<int>* log, Notifier step) {
  auto guard = co_await mutex->lock();
  log->push_back(1);
  co_await step.wait();
  // No other code holds this temporary Notifier, so nothing can notify it. The coroutine stays
  // suspended with `guard` held until its frame is destroyed.
  co_await Notifier().wait();
}

// Coroutines destroyed with their io_context while suspended. The order in which the context
// destroys them follows the order of their pending waits, so each scenario arranges another.
enum class Shutdown { HolderParkedFirst, WaiterQueuedFirst, GrantInFlight };

class AsyncMutexShutdown : public ::testing::TestWithParam<Shutdown> {};

TEST_P(AsyncMutexShutdown, DestroyingTheContextReleasesGuardsAndRemovesWaiters) {
  // Declared outside the block so that frames destroyed with the io_context can still release into
  // the mutex, and so that its state can be read afterwards.
  AsyncMutex mutex;
  Notifier step;
  std::vector<int> log;
  {
    asio::io_context io;
    auto ex = io.get_executor();
    if (GetParam() == Shutdown::GrantInFlight) {
      auto held = mutex.try_lock();
      spawn(ex, lock_and_note(&mutex, CancellationToken::never(), 2, &log));
      spawn(ex, lock_and_note(&mutex, CancellationToken::never(), 3, &log));
      drain(io);
      held.reset();  // waiter 2 now owns the lock but is destroyed before it resumes
    } else {
      spawn(ex, lock_then_park(&mutex, &log, step));
      drain(io);
      spawn(ex, lock_and_note(&mutex, CancellationToken::never(), 2, &log));
      drain(io);
      // Up to here the holder's wait on `step` is older than waiter 2's place in the queue.
      // Notifying `step` moves the holder on to its second wait, which is newer than the queued
      // one, and so reverses the order.
      if (GetParam() == Shutdown::WaiterQueuedFirst) {
        step.notify();
        drain(io);
      }
      EXPECT_EQ(mutex.waiting(), 1u);
    }
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiting(), 0u);
  // Destroying a suspended coroutine does not resume it, so waiters 2 and 3 log nothing, not even
  // a negative id. The 1 in the other two cases was logged by the holder before it parked.
  if (GetParam() == Shutdown::GrantInFlight) {
    EXPECT_TRUE(log.empty());
  } else {
    EXPECT_EQ(log, std::vector<int>{1});
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, AsyncMutexShutdown,
                         ::testing::Values(Shutdown::HolderParkedFirst, Shutdown::WaiterQueuedFirst,
                                           Shutdown::GrantInFlight));

TEST(AsyncMutex, AGuardMayOutliveItsMutex) {
  // On the heap so that the mutex can be destroyed ahead of its guard. There is no state left to
  // compare: the test passes if the late release does not crash.
  auto mutex = std::make_unique<AsyncMutex>();
  auto guard = mutex->try_lock();
  mutex.reset();
  guard.reset();
  SUCCEED();
}

// --- AsyncRwLock

asio::awaitable<void> read_and_hold(AsyncRwLock* lock, CancellationToken token, int id,
                                    std::vector<int>* log, Notifier release) {
  // A failed read ends the coroutine at once. A granted one is held until `release` is notified,
  // and the guard then goes with the frame.
  auto guard = co_await lock->read(token);
  log->push_back(guard ? id : -id);
  if (guard) co_await release.wait();
}

asio::awaitable<void> write_and_hold(AsyncRwLock* lock, CancellationToken token, int id,
                                     std::vector<int>* log, Notifier release) {
  auto guard = co_await lock->write(token);
  log->push_back(guard ? id : -id);
  if (guard) co_await release.wait();
}

TEST(AsyncRwLock, AQueuedWriterHoldsBackLaterReadersAndTheyEnterTogetherAfterIt) {
  asio::io_context io;
  AsyncRwLock lock;
  Notifier release_readers;
  Notifier release_writer;
  std::vector<int> log;
  auto ex = io.get_executor();
  spawn(ex, read_and_hold(&lock, CancellationToken::never(), 1, &log, release_readers));
  spawn(ex, read_and_hold(&lock, CancellationToken::never(), 2, &log, release_readers));
  spawn(ex, write_and_hold(&lock, CancellationToken::never(), 3, &log, release_writer));
  spawn(ex, read_and_hold(&lock, CancellationToken::never(), 4, &log, release_readers));
  spawn(ex, read_and_hold(&lock, CancellationToken::never(), 5, &log, release_readers));
  drain(io);
  // Readers 1 and 2 share the lock and writer 3 queues. Readers 4 and 5 wait behind it although
  // only readers are inside; letting them in could keep a writer waiting for as long as new
  // readers arrive.
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_read()) << "a queued writer holds back new readers";
  EXPECT_FALSE(lock.try_write());

  release_readers.notify();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(lock.has_writer());

  release_writer.notify();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(lock.readers(), 2u);
  // The guard from try_read() is a temporary that dies with this statement, so it does not block
  // the try_write() at the end.
  EXPECT_TRUE(lock.try_read()) << "readers share while nobody is queued";

  // A second notify is needed because the first one woke only readers 1 and 2. Readers 4 and 5
  // began to wait on this notifier after they were let in.
  release_readers.notify();
  drain(io);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ACancelledQueuedWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  Notifier release;
  std::vector<int> log;
  CancellationToken writer_token;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  spawn(io.get_executor(), write_and_hold(&lock, writer_token, 1, &log, release));
  spawn(io.get_executor(), read_and_hold(&lock, CancellationToken::never(), 2, &log, release));
  drain(io);
  EXPECT_TRUE(log.empty());

  writer_token.cancel();
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{-1, 2}));
  // The two are the guard `reader`, held since the start, and coroutine 2.
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_EQ(lock.waiting(), 0u);
  // `io` is declared first and so destroyed last. This lets coroutine 2 end and drop its guard
  // while `lock` still exists.
  release.notify();
  drain(io);
}

TEST(AsyncRwLock, DestroyingTheContextReturnsGrantedAccess) {
  AsyncRwLock lock;
  Notifier never;
  std::vector<int> log;
  {
    asio::io_context io;
    auto held = lock.try_write();
    spawn(io.get_executor(), read_and_hold(&lock, CancellationToken::never(), 1, &log, never));
    spawn(io.get_executor(), write_and_hold(&lock, CancellationToken::never(), 2, &log, never));
    drain(io);
    held.reset();  // reader 1 is let in but does not run again before the context goes
  }
  // Destroying reader 1 gives back an access it never got to use. Writer 2, queued behind it, must
  // leave the queue as well and not end up owning the lock.
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.has_writer());
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_write());
}

// --- Semaphore

asio::awaitable<void> acquire_and_hold(Semaphore* sem, CancellationToken token, int id,
                                       std::vector<int>* log, Notifier release) {
  auto permit = co_await sem->acquire(token);
  log->push_back(permit ? id : -id);
  if (permit) co_await release.wait();
}

TEST(Semaphore, TryAcquireTakesFreePermitsAndPermitsComeBackWhenDropped) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  auto c = sem.try_acquire();
  EXPECT_TRUE(c);
  // Gives the permit back while `c` itself still exists. `b` keeps the other of the two permits,
  // so 1 is the count expected next.
  c->release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WaitersGetPermitsInOrderAndACancelledOneTakesNone) {
  asio::io_context io;
  Semaphore sem(1);
  Notifier release;
  std::vector<int> log;
  CancellationToken second_token;
  auto held = sem.try_acquire();
  spawn(io.get_executor(), acquire_and_hold(&sem, CancellationToken::never(), 1, &log, release));
  spawn(io.get_executor(), acquire_and_hold(&sem, second_token, 2, &log, release));
  spawn(io.get_executor(), acquire_and_hold(&sem, CancellationToken::never(), 3, &log, release));
  drain(io);
  EXPECT_EQ(sem.waiting(), 3u);

  second_token.cancel();
  drain(io);
  EXPECT_EQ(log, std::vector<int>{-2});
  EXPECT_EQ(sem.waiting(), 2u);

  // Two permits turn up by different routes, one returned and one added, so waiters 1 and 3 both
  // get in. The semaphore now has 2 permits in all, which is what available() reports once both
  // are released.
  held.reset();
  sem.add_permits(1);
  drain(io);
  EXPECT_EQ(log, (std::vector<int>{-2, 1, 3}));
  EXPECT_FALSE(sem.try_acquire());

  release.notify();
  drain(io);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, APermitMayOutliveItsSemaphore) {
  auto sem = std::make_unique<Semaphore>(1);
  auto permit = sem->try_acquire();
  sem.reset();
  permit.reset();
  SUCCEED();
}

}  // namespace
}  // namespace vessly

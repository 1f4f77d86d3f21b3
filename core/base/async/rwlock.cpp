/*
 * Access is taken at once when the lock is free for it and the queue is empty; otherwise the
 * acquiring coroutine queues an RwWaiter that lives in its own frame. Each release updates the
 * shared RwLockState and calls admit(), which books access for the front waiters before waking
 * them. The woken coroutine turns that booking into a guard, or its waiter's destructor gives it
 * back. Guards, waiters and acquiring coroutines hold the state by shared_ptr, and nothing locks,
 * so it must all run on the runtime thread.
 */
#include "core/base/async/rwlock.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vessly {
namespace async_detail {

struct RwWaiter;

struct RwLockState {
  std::size_t readers = 0;  // holders of shared access, waiters already let in included
  bool writer = false;      // the same for exclusive access
  IntrusiveList<RwWaiter> waiters;

  void release_read() noexcept {
    --readers;
    admit();
  }
  void release_write() noexcept {
    writer = false;
    admit();
  }
  // Lets in the waiters at the front of the queue that can go now: one writer, or a run of
  // readers up to the next writer.
  void admit() noexcept;
};

struct RwWaiter : ListHook {
  RwWaiter(const boost::asio::any_io_executor& ex, std::shared_ptr<RwLockState> s, bool w)
      : slot(ex), state(std::move(s)), write(w) {}
  ~RwWaiter() {
    // Read before unlink(), which clears the link that linked() looks at.
    const bool was_queued = linked();
    unlink();
    if (granted) {
      // Let in but gone before taking it: give it back.
      if (write) {
        state->release_write();
      } else {
        state->release_read();
      }
    } else if (was_queued) {
      // A writer at the front may have been holding back readers behind it.
      state->admit();
    }
  }
  WaitSlot slot;
  std::shared_ptr<RwLockState> state;
  bool write;
  bool granted = false;
};

// After a writer leaves a queue of R, R, W, R, both front readers go in (readers = 2) and the loop
// stops at W. The last R stays behind W, although it could share with the first two.
void RwLockState::admit() noexcept {
  while (RwWaiter* next = waiters.front()) {
    if (next->write) {
      if (writer || readers > 0) return;
      writer = true;
    } else {
      if (writer) return;
      // Counted here and not when the reader resumes, so a try_read(), try_write() or further
      // admit() in between already sees the lock as taken.
      ++readers;
    }
    waiters.pop_front();
    next->granted = true;
    next->slot.wake();
    // `next` is still valid after wake(): cancelling the timer only queues the resumption, so the
    // waiter's frame cannot end inside this loop.
    if (next->write) return;
  }
}

}  // namespace async_detail

using async_detail::RwLockState;
using async_detail::RwWaiter;

namespace {

// Queues a waiter and waits; true when access was granted and the token is not cancelled.
// A false result leaves the cleanup to the waiter's destructor.
boost::asio::awaitable<bool> wait_turn(RwWaiter& waiter, const CancellationToken& token) {
  waiter.state->waiters.push_back(waiter);
  // Cancelling only wakes the coroutine. The waiter stays in the queue until its destructor
  // unlinks it, so admit() may still grant it access in the meantime.
  auto reg = token.on_cancel([&waiter] { waiter.slot.wake(); });
  co_await waiter.slot.wait();
  // A grant and a cancel can both arrive before this coroutine resumes. Cancellation wins, and
  // `granted` stays true so that the destructor returns the access.
  if (!waiter.granted || token.is_cancelled()) co_return false;
  // The access now passes to the caller's guard. Left true, the flag would make the destructor
  // release it a second time.
  waiter.granted = false;
  co_return true;
}

}  // namespace

AsyncRwLock::ReadGuard::ReadGuard(std::shared_ptr<RwLockState> state) noexcept
    : state_(std::move(state)) {}
AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }
void AsyncRwLock::ReadGuard::unlock() noexcept {
  // Moving the pointer out makes a second unlock() do nothing, and the local copy keeps the state
  // alive while release_read() runs, even if this guard was its last owner.
  if (auto state = std::move(state_)) state->release_read();
}

AsyncRwLock::WriteGuard::WriteGuard(std::shared_ptr<RwLockState> state) noexcept
    : state_(std::move(state)) {}
AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }
void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<RwLockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (state_->writer || !state_->waiters.empty()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (state_->writer || state_->readers > 0 || !state_->waiters.empty()) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

boost::asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::read(CancellationToken token) {
  // The coroutine gets its own reference to the state and no `this`, so it may outlast the
  // AsyncRwLock object.
  return read_impl(state_, std::move(token));
}

boost::asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::write(
    CancellationToken token) {
  return write_impl(state_, std::move(token));
}

boost::asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::read_impl(
    std::shared_ptr<RwLockState> state, CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  // There is no co_await between this test and the increment, so no other coroutine can take the
  // lock in between.
  if (!state->writer && state->waiters.empty()) {
    ++state->readers;
    co_return ReadGuard(state);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  RwWaiter waiter(ex, state, false);
  const bool admitted = co_await wait_turn(waiter, token);
  if (!admitted) co_return cancelled_error();
  // admit() has already counted this reader, so the guard is built without touching `readers`.
  co_return ReadGuard(state);
}

boost::asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::write_impl(
    std::shared_ptr<RwLockState> state, CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  if (!state->writer && state->readers == 0 && state->waiters.empty()) {
    state->writer = true;
    co_return WriteGuard(state);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  RwWaiter waiter(ex, state, true);
  const bool admitted = co_await wait_turn(waiter, token);
  if (!admitted) co_return cancelled_error();
  co_return WriteGuard(state);
}

std::size_t AsyncRwLock::readers() const noexcept { return state_->readers; }
bool AsyncRwLock::has_writer() const noexcept { return state_->writer; }
// Walks the whole queue. Waiters already let in are not counted, while cancelled ones count until
// their coroutine resumes.
std::size_t AsyncRwLock::waiting() const noexcept { return state_->waiters.size(); }

}  // namespace vessly

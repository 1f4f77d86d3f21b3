#include "core/base/async/mutex.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vessly {
namespace async_detail {

struct MutexWaiter;

struct MutexState {
  // Locked while a guard or a waiter that has been handed the lock holds it.
  bool locked = false;
  IntrusiveList<MutexWaiter> waiters;

  // Hands the lock to the first waiter, or frees it.
  void release() noexcept;
};

struct MutexWaiter : ListHook {
  MutexWaiter(const boost::asio::any_io_executor& ex, std::shared_ptr<MutexState> s)
      : slot(ex), state(std::move(s)) {}
  ~MutexWaiter() {
    unlink();
    // Handed the lock but gone before taking it: pass it on.
    if (granted) state->release();
  }
  WaitSlot slot;
  std::shared_ptr<MutexState> state;
  bool granted = false;
};

void MutexState::release() noexcept {
  if (MutexWaiter* next = waiters.pop_front()) {
    next->granted = true;
    next->slot.wake();
  } else {
    locked = false;
  }
}

}  // namespace async_detail

using async_detail::MutexState;
using async_detail::MutexWaiter;

// A static member taking the state by value: the frame must not depend on the `AsyncMutex`.
boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock_impl(
    std::shared_ptr<MutexState> state, CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  // Free implies nobody waits: a release hands the lock on while anyone does.
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  MutexWaiter waiter(ex, state);
  state->waiters.push_back(waiter);
  auto reg = token.on_cancel([&waiter] { waiter.slot.wake(); });
  co_await waiter.slot.wait();
  if (waiter.granted && !token.is_cancelled()) {
    waiter.granted = false;
    co_return Guard(state);
  }
  // Cancelled: the waiter's destructor leaves the queue or passes on a lock just handed over.
  co_return cancelled_error();
}

AsyncMutex::Guard::Guard(std::shared_ptr<async_detail::MutexState> state) noexcept
    : state_(std::move(state)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock(CancellationToken token) {
  return lock_impl(state_, std::move(token));
}

bool AsyncMutex::is_locked() const noexcept { return state_->locked; }
std::size_t AsyncMutex::waiting() const noexcept { return state_->waiters.size(); }

}  // namespace vessly

/*
 * Parks each waiting coroutine on a waiter object in its own frame, linked into a queue in a
 * shared state, and wakes it through its wait slot. A notify pops a waiter and marks it before
 * waking it, so the resumed coroutine can tell a notify from a cancellation. The free coroutines
 * take the state by value, so a wait under way does not depend on the handle it began on. Nothing
 * here locks: queues, flags and count belong to one thread.
 */
#include "core/base/async/notifier.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vessly {
namespace async_detail {

// Unlinking on destruction keeps a cancelled or destroyed wait from leaving a dangling entry in
// the queue. There is nothing to forward, since a notify reaches the whole queue.
struct NotifyWaiter : ListHook {
  explicit NotifyWaiter(const boost::asio::any_io_executor& ex) : slot(ex) {}
  ~NotifyWaiter() { unlink(); }
  WaitSlot slot;
  bool notified = false;
};

struct NotifierState {
  IntrusiveList<NotifyWaiter> waiters;
  std::uint64_t count = 0;
};

struct SignalWaiter;

// `stored` is set only while the queue is empty, and a wait takes it before queueing, so a stored
// signal and a queued waiter never coexist. Three notifies with nobody waiting leave one signal:
// the next wait returns at once, the one after it queues.
struct WakeSignalState {
  bool stored = false;
  IntrusiveList<SignalWaiter> waiters;
  void notify() noexcept;
};

struct SignalWaiter : ListHook {
  SignalWaiter(const boost::asio::any_io_executor& ex, std::shared_ptr<WakeSignalState> s)
      : slot(ex), state(std::move(s)) {}
  ~SignalWaiter() {
    unlink();
    // Handed the signal but gone without taking it: forward it.
    if (notified) state->notify();
  }
  WaitSlot slot;
  std::shared_ptr<WakeSignalState> state;
  bool notified = false;
};

void WakeSignalState::notify() noexcept {
  if (SignalWaiter* first = waiters.pop_front()) {
    first->notified = true;
    first->slot.wake();
  } else {
    stored = true;
  }
}

}  // namespace async_detail

namespace {

using async_detail::NotifierState;
using async_detail::NotifyWaiter;
using async_detail::SignalWaiter;
using async_detail::WakeSignalState;

boost::asio::awaitable<Result<void>> wait_notified(std::shared_ptr<NotifierState> state,
                                                   CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  auto ex = co_await boost::asio::this_coro::executor;
  NotifyWaiter waiter(ex);
  state->waiters.push_back(waiter);
  // Declared after `waiter` and so destroyed before it, as the callback refers to it.
  auto reg = token.on_cancel([&waiter] { waiter.slot.wake(); });
  co_await waiter.slot.wait();
  if (!waiter.notified || token.is_cancelled()) co_return cancelled_error();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> wait_signal(std::shared_ptr<WakeSignalState> state,
                                                 CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  if (state->stored) {
    state->stored = false;
    co_return Result<void>();
  }
  auto ex = co_await boost::asio::this_coro::executor;
  SignalWaiter waiter(ex, state);
  state->waiters.push_back(waiter);
  auto reg = token.on_cancel([&waiter] { waiter.slot.wake(); });
  co_await waiter.slot.wait();
  if (!waiter.notified || token.is_cancelled()) co_return cancelled_error();
  // Marks the signal as taken; otherwise the destructor would pass it on and wake a second waiter.
  // The cancelled return above leaves the flag set so that it is passed on.
  waiter.notified = false;
  co_return Result<void>();
}

}  // namespace

Notifier::Notifier() : state_(std::make_shared<NotifierState>()) {}

void Notifier::notify() const {
  ++state_->count;
  while (NotifyWaiter* waiter = state_->waiters.pop_front()) {
    waiter->notified = true;
    waiter->slot.wake();
  }
}

boost::asio::awaitable<Result<void>> Notifier::wait(CancellationToken token) const {
  return wait_notified(state_, std::move(token));
}

boost::asio::awaitable<Result<void>> Notifier::wait_since(std::uint64_t count,
                                                         CancellationToken token) const {
  if (token.is_cancelled()) co_return cancelled_error();
  // If `count` was read as 5 and one notify followed, the state holds 6 and the call returns
  // without queueing.
  if (state_->count != count) co_return Result<void>();
  co_return co_await wait_notified(state_, std::move(token));
}

std::uint64_t Notifier::notified_count() const noexcept { return state_->count; }

std::size_t Notifier::waiting() const noexcept { return state_->waiters.size(); }

WakeSignal::WakeSignal() : state_(std::make_shared<WakeSignalState>()) {}

void WakeSignal::notify() const { state_->notify(); }

boost::asio::awaitable<Result<void>> WakeSignal::wait(CancellationToken token) const {
  return wait_signal(state_, std::move(token));
}

bool WakeSignal::is_stored() const noexcept { return state_->stored; }

}  // namespace vessly

/*
 * A returned permit goes straight to the first queued waiter and raises the free count only when
 * nobody waits, so a newcomer cannot overtake the queue. Acquiring takes a free permit or queues a
 * waiter in the coroutine's own frame; that waiter's destructor passes on a permit it was handed
 * but did not take. The semaphore, its permits and its waiters share one SemaphoreState.
 */
#include "core/base/async/semaphore.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vessly {
namespace async_detail {

struct SemaphoreWaiter;

struct SemaphoreState {
  std::size_t permits = 0;  // free permits; zero while anyone waits
  IntrusiveList<SemaphoreWaiter> waiters;

  // One permit back: to the first waiter, or to the free count.
  void release() noexcept;
};

struct SemaphoreWaiter : ListHook {
  SemaphoreWaiter(const boost::asio::any_io_executor& ex, std::shared_ptr<SemaphoreState> s)
      : slot(ex), state(std::move(s)) {}
  ~SemaphoreWaiter() {
    unlink();
    // A granted waiter has already been popped, so this release() serves the next one in the
    // queue.
    if (granted) state->release();
  }
  WaitSlot slot;
  std::shared_ptr<SemaphoreState> state;
  bool granted = false;
};

void SemaphoreState::release() noexcept {
  if (SemaphoreWaiter* next = waiters.pop_front()) {
    next->granted = true;
    next->slot.wake();
  } else {
    ++permits;
  }
}

}  // namespace async_detail

using async_detail::SemaphoreState;
using async_detail::SemaphoreWaiter;

Semaphore::Permit::Permit(std::shared_ptr<SemaphoreState> state) noexcept
    : state_(std::move(state)) {}
Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Semaphore::Permit::~Permit() { release(); }
void Semaphore::Permit::release() noexcept {
  if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>()) {
  state_->permits = permits;
}
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  // The queue needs no check of its own, because a free permit implies that nobody is waiting.
  if (state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

boost::asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(CancellationToken token) {
  return acquire_impl(state_, std::move(token));
}

boost::asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire_impl(
    std::shared_ptr<SemaphoreState> state, CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  if (state->permits > 0) {
    --state->permits;
    co_return Permit(state);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  SemaphoreWaiter waiter(ex, state);
  state->waiters.push_back(waiter);
  auto reg = token.on_cancel([&waiter] { waiter.slot.wake(); });
  co_await waiter.slot.wait();
  // If a grant and a cancel both come before the coroutine resumes, cancellation wins and the
  // destructor hands the permit on.
  if (waiter.granted && !token.is_cancelled()) {
    // Without this the destructor would give back a permit that the returned object still holds.
    waiter.granted = false;
    co_return Permit(state);
  }
  co_return cancelled_error();
}

void Semaphore::add_permits(std::size_t n) {
  // Released one by one so that waiters come first: n = 3 with two waiting wakes both and leaves
  // one permit free.
  for (std::size_t i = 0; i < n; ++i) state_->release();
}

std::size_t Semaphore::available() const noexcept { return state_->permits; }
std::size_t Semaphore::waiting() const noexcept { return state_->waiters.size(); }

}  // namespace vessly

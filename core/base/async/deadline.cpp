/*
 * Turns a time-out into a token cancellation through a detached coroutine that sleeps on the
 * clock. The coroutine and the Deadline share the state, so either may end first. `stop` hangs
 * below `token`: cancelling the token ends the sleep, while cancelling `stop` leaves the token
 * alone.
 */
#include "core/base/async/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vessly {
namespace async_detail {

struct DeadlineState {
  // Must be declared before `stop`, whose initialiser uses it.
  CancellationToken token;
  // Ends the timer: cancelled with the token (the wait is over either way) or by the destructor.
  CancellationToken stop = token.child();
  bool expired = false;
};

}  // namespace async_detail

namespace {

boost::asio::awaitable<void> run_deadline(std::shared_ptr<async_detail::DeadlineState> state,
                                          Clock& clock, Clock::Instant when);

}  // namespace

Deadline::Deadline(const boost::asio::any_io_executor& ex, Clock& clock, Clock::Duration timeout,
                   const CancellationToken& parent)
    : state_(std::make_shared<async_detail::DeadlineState>(
          async_detail::DeadlineState{parent.child()})) {
  // The end time is taken here, not when the coroutine first runs: if `ex` starts it 2 s late, a
  // 30 s time-out has 28 s left.
  boost::asio::co_spawn(ex, run_deadline(state_, clock, clock.now() + timeout),
                        boost::asio::detached);
}

Deadline::~Deadline() { state_->stop.cancel(); }

const CancellationToken& Deadline::token() const noexcept { return state_->token; }
bool Deadline::expired() const noexcept { return state_->expired; }

namespace {

boost::asio::awaitable<void> run_deadline(std::shared_ptr<async_detail::DeadlineState> state,
                                          Clock& clock, Clock::Instant when) {
  auto slept = co_await clock.sleep_until(when, state->stop);
  if (!slept || state->token.is_cancelled()) co_return;
  // Set before cancelling, because cancel() runs callbacks inline and they may already ask
  // expired().
  state->expired = true;
  state->token.cancel();
}

}  // namespace

}  // namespace vessly

#pragma once

// Bounded fan-out: operations run at most `limit` at once, each as its own coroutine, and their
// results are handed out in the order in which they finish. Operations are added as factories
// `make(token)` and built only when they start; `token` is a child of the fan-out's token,
// cancelled when the fan-out is cancelled or destroyed, so that operations still running stop
// at their next wait. Their results are then dropped and the fan-out does not wait for them:
// an operation must own what it uses (arguments by value or shared handles).
//
//   FanOut<Result<Receipt>> fan(ex, 4, token);
//   for (auto& device : devices) fan.add([device](CancellationToken t) { return deliver(device, t);
//   }); while (true) {
//     auto next = co_await fan.next();      // "CANCELLED" first, whenever the token fired
//     if (!next) return next.error();
//     if (!*next) break;                    // every operation has been handed out
//     use((*next)->index, std::move((*next)->value));
//   }

#include "core/base/async/cancellation.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessly {

template <class T>
class FanOut {
  static_assert(!std::is_void_v<T>, "a fan-out operation yields a value (Result<void> for none)");

 public:
  using Make = std::function<boost::asio::awaitable<T>(CancellationToken)>;

  // One finished operation: its index (the order of `add`) and its value.
  struct Done {
    std::size_t index;
    T value;
  };

  // `limit` of at least 1.
  FanOut(boost::asio::any_io_executor ex, std::size_t limit, CancellationToken token)
      : state_(std::make_shared<State>(std::move(ex), limit, std::move(token))) {
    if (limit == 0) throw std::invalid_argument("FanOut limit must be at least 1");
  }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  // Drops whatever has not been handed out and cancels the operations still running.
  ~FanOut() {
    state_->abandoned = true;
    state_->pending.clear();
    state_->op_token.cancel();
  }

  // Queues an operation; it starts as soon as fewer than `limit` run. Returns its index.
  std::size_t add(Make make) {
    const std::size_t index = state_->added++;
    state_->pending.emplace_back(index, std::move(make));
    start_more(state_);
    return index;
  }

  // The next finished operation in completion order, or nothing once every added operation has
  // been handed out; "CANCELLED" when the token is cancelled (looked at first on every wake-up,
  // so a finished operation is not handed out after the token fired). One caller at a time.
  boost::asio::awaitable<Result<std::optional<Done>>> next() { return next_impl(state_); }

  std::size_t running() const noexcept { return state_->running; }
  // Added but not yet started.
  std::size_t queued() const noexcept { return state_->pending.size(); }

 private:
  struct Finished {
    std::size_t index;
    std::optional<T> value;
    std::exception_ptr error;
  };

  struct State {
    State(boost::asio::any_io_executor e, std::size_t l, CancellationToken t)
        : ex(std::move(e)), limit(l), token(std::move(t)), op_token(token.child()) {}
    boost::asio::any_io_executor ex;
    std::size_t limit;
    CancellationToken token;
    CancellationToken op_token;
    std::size_t added = 0;
    std::size_t running = 0;
    std::deque<std::pair<std::size_t, Make>> pending;
    std::deque<Finished> finished;
    async_detail::WaitSlot* waiter = nullptr;
    bool abandoned = false;
  };

  static void start_more(const std::shared_ptr<State>& state) {
    while (!state->abandoned && !state->token.is_cancelled() && state->running < state->limit &&
           !state->pending.empty()) {
      auto [index, make] = std::move(state->pending.front());
      state->pending.pop_front();
      ++state->running;
      boost::asio::co_spawn(state->ex, run_one(state, index, std::move(make)),
                            boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> run_one(std::shared_ptr<State> state, std::size_t index,
                                              Make make) {
    Finished done{index, std::nullopt, nullptr};
    try {
      auto op = make(state->op_token);
      T value = co_await std::move(op);
      done.value.emplace(std::move(value));
    } catch (...) {
      done.error = std::current_exception();
    }
    if (state->abandoned) co_return;
    --state->running;
    state->finished.push_back(std::move(done));
    start_more(state);
    if (state->waiter != nullptr) state->waiter->wake();
  }

  static boost::asio::awaitable<Result<std::optional<Done>>> next_impl(
      std::shared_ptr<State> state) {
    for (;;) {
      if (state->token.is_cancelled()) co_return cancelled_error();
      if (!state->finished.empty()) {
        Finished done = std::move(state->finished.front());
        state->finished.pop_front();
        if (done.error) std::rethrow_exception(done.error);
        co_return std::optional<Done>(Done{done.index, std::move(*done.value)});
      }
      if (state->running == 0 && state->pending.empty()) co_return std::optional<Done>();
      auto ex = co_await boost::asio::this_coro::executor;
      async_detail::WaitSlot slot(ex);
      state->waiter = &slot;
      async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
      auto reg = state->token.on_cancel([&slot] { slot.wake(); });
      co_await slot.wait();
      if (!slot.woken()) co_return cancelled_error();
    }
  }

  std::shared_ptr<State> state_;
};

// Runs every operation, at most `limit` at once, and collects the results in completion order;
// "CANCELLED" when `token` is cancelled first.
template <class T>
boost::asio::awaitable<Result<std::vector<typename FanOut<T>::Done>>> fan_out_all(
    std::size_t limit, CancellationToken token, std::vector<typename FanOut<T>::Make> makes) {
  auto ex = co_await boost::asio::this_coro::executor;
  FanOut<T> fan(ex, limit, std::move(token));
  for (auto& make : makes) fan.add(std::move(make));
  std::vector<typename FanOut<T>::Done> results;
  results.reserve(makes.size());
  for (;;) {
    auto next = co_await fan.next();
    if (!next) co_return next.error();
    if (!*next) break;
    results.push_back(std::move(**next));
  }
  co_return results;
}

}  // namespace vessly

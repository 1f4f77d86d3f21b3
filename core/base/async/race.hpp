#pragma once

// Races of an operation against cancellation tokens or against another operation.
//
// `race_biased(token, op)`: the operation runs as its own coroutine; whichever ends first, the
// token's cancellation or the operation, decides, and the tokens are looked at first on every
// wake-up: an already cancelled token never lets the operation start, and when both are ready
// at once the result is "CANCELLED" and the operation's value is dropped. The call returns as
// soon as it is decided and does not wait for the losing operation, which runs on detached until
// it ends (the factory form hands it a child token that is cancelled when it has lost, so it
// stops at its next wait). An operation that may outlive the call must therefore own what it
// uses: pass arguments by value or as shared handles, never references into the caller's frame.
//
// `race(a, b)`: unbiased; the first operation to end wins and the other runs on detached, its
// result dropped.
//
// Asio's `||` is not used: it is unbiased and waits for the loser to finish cancelling.

#include "core/base/async/cancellation.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vessly {
namespace async_detail {

// Result<T> for an operation's value T; an operation that already yields a Result keeps it.
template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class T>
struct AsResult<boost::system::result<T, Error>> {
  using type = boost::system::result<T, Error>;
};
template <class R>
using AsResultT = typename AsResult<R>::type;

// What one side of a race leaves for the waiting caller.
template <class V>
struct Outcome {
  std::optional<V> value;
  std::exception_ptr error;
};

// Shared by the caller and the detached sides: the caller's wait slot while it waits, and
// whether the race is over for the sides that have not yet delivered.
struct RaceCore {
  WaitSlot* waiter = nullptr;
  bool over = false;
  void wake() const {
    if (waiter != nullptr) waiter->wake();
  }
};

// Runs `op` and stores its outcome unless the race is already over. An operation whose race
// was over before it began is never started.
template <class V, class R, class Store>
boost::asio::awaitable<void> run_side(std::shared_ptr<RaceCore> core, boost::asio::awaitable<R> op,
                                      Store store) {
  if (core->over) co_return;
  Outcome<V> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
      outcome.value.emplace();
    } else {
      R value = co_await std::move(op);
      outcome.value.emplace(std::move(value));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (core->over) co_return;
  store(std::move(outcome));
  core->wake();
}

template <class R>
struct BiasedState : RaceCore {
  std::optional<Outcome<AsResultT<R>>> outcome;
};

template <class R>
boost::asio::awaitable<AsResultT<R>> race_biased_impl(std::vector<CancellationToken> tokens,
                                                      CancellationToken op_token,
                                                      boost::asio::awaitable<R> op) {
  auto any_cancelled = [&tokens] {
    for (const auto& t : tokens) {
      if (t.is_cancelled()) return true;
    }
    return false;
  };
  if (any_cancelled()) co_return cancelled_error();
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<BiasedState<R>>();
  WaitSlot slot(ex);
  state->waiter = &slot;
  // However this call ends (decided, or its frame destroyed), the operation has lost unless it
  // delivered; tell it through its token.
  ScopeExit leave([&state, &op_token] {
    state->waiter = nullptr;
    state->over = true;
    if (!state->outcome) op_token.cancel();
  });
  std::vector<CancelRegistration> regs;
  regs.reserve(tokens.size());
  for (const auto& t : tokens) regs.push_back(t.on_cancel([&slot] { slot.wake(); }));
  auto store = [raw = state.get()](Outcome<AsResultT<R>> o) { raw->outcome = std::move(o); };
  boost::asio::co_spawn(
      ex, run_side<AsResultT<R>>(std::static_pointer_cast<RaceCore>(state), std::move(op), store),
      boost::asio::detached);
  co_await slot.wait();
  if (any_cancelled() || !state->outcome) co_return cancelled_error();
  if (state->outcome->error) std::rethrow_exception(state->outcome->error);
  co_return std::move(*state->outcome->value);
}

template <class T>
struct VariantValue {
  using type = T;
};
template <>
struct VariantValue<void> {
  using type = std::monostate;
};

template <class A, class B>
struct UnbiasedState : RaceCore {
  using Value = std::variant<typename VariantValue<A>::type, typename VariantValue<B>::type>;
  std::optional<Value> value;
  std::exception_ptr error;
};

template <class A, class B>
boost::asio::awaitable<typename UnbiasedState<A, B>::Value> race_impl(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
  using State = UnbiasedState<A, B>;
  using VA = typename VariantValue<A>::type;
  using VB = typename VariantValue<B>::type;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>();
  WaitSlot slot(ex);
  state->waiter = &slot;
  ScopeExit leave([&state] {
    state->waiter = nullptr;
    state->over = true;
  });
  // The first side to deliver ends the race: the other finds it over and drops its outcome.
  auto store_a = [raw = state.get()](Outcome<VA> o) {
    raw->over = true;
    raw->error = o.error;
    if (o.value) raw->value.emplace(std::in_place_index<0>, std::move(*o.value));
  };
  auto store_b = [raw = state.get()](Outcome<VB> o) {
    raw->over = true;
    raw->error = o.error;
    if (o.value) raw->value.emplace(std::in_place_index<1>, std::move(*o.value));
  };
  auto core = std::static_pointer_cast<RaceCore>(state);
  boost::asio::co_spawn(ex, run_side<VA>(core, std::move(a), store_a), boost::asio::detached);
  boost::asio::co_spawn(ex, run_side<VB>(core, std::move(b), store_b), boost::asio::detached);
  co_await slot.wait();
  if (state->error) std::rethrow_exception(state->error);
  if (!state->value) throw std::runtime_error("race: wait cancelled before either side ended");
  co_return std::move(*state->value);
}

}  // namespace async_detail

// `op` against `token`; the token is looked at first. Result<T> (an operation that yields a
// Result keeps it), or "CANCELLED".
template <class R>
boost::asio::awaitable<async_detail::AsResultT<R>> race_biased(CancellationToken token,
                                                               boost::asio::awaitable<R> op) {
  std::vector<CancellationToken> tokens;
  tokens.push_back(std::move(token));
  return async_detail::race_biased_impl<R>(std::move(tokens), CancellationToken::never(),
                                           std::move(op));
}

// The same against two tokens (say the runtime's and the request's); both are looked at first.
template <class R>
boost::asio::awaitable<async_detail::AsResultT<R>> race_biased(CancellationToken first,
                                                               CancellationToken second,
                                                               boost::asio::awaitable<R> op) {
  std::vector<CancellationToken> tokens;
  tokens.push_back(std::move(first));
  tokens.push_back(std::move(second));
  return async_detail::race_biased_impl<R>(std::move(tokens), CancellationToken::never(),
                                           std::move(op));
}

// Factory form: `make(child)` builds the operation with a child token of `token`, which is
// cancelled when the operation has lost (the token fired, or the caller went away), so that the
// detached loser stops at its next wait.
template <class Make>
requires std::is_invocable_v<Make&, CancellationToken>
auto race_biased(CancellationToken token, Make make) {
  using Op = std::invoke_result_t<Make&, CancellationToken>;
  using R = typename Op::value_type;
  CancellationToken child = token.child();
  Op op = make(child);
  std::vector<CancellationToken> tokens;
  tokens.push_back(std::move(token));
  return async_detail::race_biased_impl<R>(std::move(tokens), std::move(child), std::move(op));
}

// The first of two operations to end: index 0 for `a`, 1 for `b` (void yields
// std::monostate). The other runs on detached and its result is dropped.
template <class A, class B>
boost::asio::awaitable<typename async_detail::UnbiasedState<A, B>::Value> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return async_detail::race_impl<A, B>(std::move(a), std::move(b));
}

}  // namespace vessly

#pragma once

// Runs a plain function on the runtime thread (where the async locks and the pools live) as a
// coroutine that a test can block on.

#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace vessly::test {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_on_runtime(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}

}  // namespace vessly::test

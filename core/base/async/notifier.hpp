#pragma once

// Wake-ups between coroutines on the runtime thread. Both are cheap shared handles: copies
// refer to the same notifier.
//
// - `Notifier`: `notify()` wakes every coroutine waiting at that moment and remembers nothing;
//   a coroutine that starts waiting afterwards waits for the next `notify()`. A coroutine that
//   must not miss a `notify()` between looking at something and starting to wait takes
//   `notified_count()` first and waits with `wait_since`.
// - `WakeSignal`: a latched wake-up for one loop. `notify()` wakes the first waiter, or, when
//   nobody waits, is stored (at most one) so that the next wait returns at once.

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vessly {

namespace async_detail {
struct NotifierState;
struct WakeSignalState;
}  // namespace async_detail

class Notifier {
 public:
  Notifier();

  void notify() const;
  // Waits for the next `notify()`; "CANCELLED" when `token` is cancelled first (looked at
  // first when both happened).
  boost::asio::awaitable<Result<void>> wait(
      CancellationToken token = CancellationToken::never()) const;
  // Returns at once when `notify()` was called since `notified_count()` gave `count`, and
  // otherwise waits like `wait`; "CANCELLED" when `token` is cancelled first (looked at first).
  boost::asio::awaitable<Result<void>> wait_since(
      std::uint64_t count, CancellationToken token = CancellationToken::never()) const;
  // How many times `notify()` has been called.
  std::uint64_t notified_count() const noexcept;
  std::size_t waiting() const noexcept;

 private:
  std::shared_ptr<async_detail::NotifierState> state_;
};

class WakeSignal {
 public:
  WakeSignal();

  void notify() const;
  // Takes a stored signal at once, or waits for the next; "CANCELLED" when `token` is cancelled
  // first (looked at first; a signal handed to a cancelled waiter goes to the next one).
  boost::asio::awaitable<Result<void>> wait(
      CancellationToken token = CancellationToken::never()) const;
  bool is_stored() const noexcept;

 private:
  std::shared_ptr<async_detail::WakeSignalState> state_;
};

}  // namespace vessly

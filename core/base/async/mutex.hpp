#pragma once

// An asynchronous mutex for coroutines on the runtime thread: waiters are served strictly in
// the order in which they asked, a released lock passes straight to the first waiter, and a
// waiter that is cancelled or destroyed leaves the queue (passing on a lock it had just been
// handed). Guards keep the mutex's state alive, so a guard may outlive the `AsyncMutex`.

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vessly {

namespace async_detail {
struct MutexState;
}

class AsyncMutex {
 public:
  // Holds the lock until destroyed, moved from into another guard, or `unlock()`ed.
  class [[nodiscard]] Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<async_detail::MutexState> state) noexcept;
    std::shared_ptr<async_detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // The lock when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock();
  // Waits for the lock in FIFO order; "CANCELLED" when `token` is cancelled first (it is looked
  // at first, so an already cancelled token never gets the lock).
  boost::asio::awaitable<Result<Guard>> lock(CancellationToken token = CancellationToken::never());

  bool is_locked() const noexcept;
  // Coroutines queued for the lock.
  std::size_t waiting() const noexcept;

 private:
  static boost::asio::awaitable<Result<Guard>> lock_impl(
      std::shared_ptr<async_detail::MutexState> state, CancellationToken token);
  std::shared_ptr<async_detail::MutexState> state_;
};

}  // namespace vessly

#pragma once

// A counting semaphore for coroutines on the runtime thread. Permits are RAII objects that
// return themselves when destroyed and keep the semaphore's state alive, so a permit may travel
// with what it guards (a pooled connection) and outlive the `Semaphore`. Waiters are served in
// FIFO order; a cancelled or destroyed waiter leaves the queue (passing on a permit it had just
// been handed).

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vessly {

namespace async_detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit() noexcept = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    // Gives the permit back now.
    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<async_detail::SemaphoreState> state) noexcept;
    std::shared_ptr<async_detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // A permit when one is free and nobody waits; nothing otherwise. Never waits.
  std::optional<Permit> try_acquire();
  // Waits for a permit in FIFO order; "CANCELLED" when `token` is cancelled first (looked at
  // first, so an already cancelled token never takes a permit).
  boost::asio::awaitable<Result<Permit>> acquire(
      CancellationToken token = CancellationToken::never());
  // Adds permits (handing them to waiters first).
  void add_permits(std::size_t n);

  std::size_t available() const noexcept;
  std::size_t waiting() const noexcept;

 private:
  static boost::asio::awaitable<Result<Permit>> acquire_impl(
      std::shared_ptr<async_detail::SemaphoreState> state, CancellationToken token);
  std::shared_ptr<async_detail::SemaphoreState> state_;
};

}  // namespace vessly

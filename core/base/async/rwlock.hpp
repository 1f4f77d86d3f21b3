#pragma once

// An asynchronous readers-writer lock for coroutines on the runtime thread, fair in FIFO order:
// a queued writer holds back readers that ask after it, so writers are never starved. Waits are
// cancellable; a cancelled or destroyed waiter leaves the queue and lets those behind it in.
// Guards keep the lock's state alive.

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vessly {

namespace async_detail {
struct RwLockState;
}

class AsyncRwLock {
 public:
  // Shared access until destroyed or `unlock()`ed.
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard() noexcept = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    void unlock() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<async_detail::RwLockState> state) noexcept;
    std::shared_ptr<async_detail::RwLockState> state_;
  };

  // Exclusive access until destroyed or `unlock()`ed.
  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard() noexcept = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    void unlock() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<async_detail::RwLockState> state) noexcept;
    std::shared_ptr<async_detail::RwLockState> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Shared access when no writer holds the lock and nobody is queued.
  std::optional<ReadGuard> try_read();
  // Exclusive access when nobody holds the lock.
  std::optional<WriteGuard> try_write();
  // Wait in FIFO order; "CANCELLED" when `token` is cancelled first (looked at first).
  boost::asio::awaitable<Result<ReadGuard>> read(
      CancellationToken token = CancellationToken::never());
  boost::asio::awaitable<Result<WriteGuard>> write(
      CancellationToken token = CancellationToken::never());

  std::size_t readers() const noexcept;
  bool has_writer() const noexcept;
  std::size_t waiting() const noexcept;

 private:
  static boost::asio::awaitable<Result<ReadGuard>> read_impl(
      std::shared_ptr<async_detail::RwLockState> state, CancellationToken token);
  static boost::asio::awaitable<Result<WriteGuard>> write_impl(
      std::shared_ptr<async_detail::RwLockState> state, CancellationToken token);
  std::shared_ptr<async_detail::RwLockState> state_;
};

}  // namespace vessly

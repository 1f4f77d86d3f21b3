#pragma once

// Internal building blocks of the async primitives: an intrusive waiter list, the slot in which
// one suspended coroutine waits, and a scope guard.
//
// A waiting coroutine parks on a timer that never expires and is woken by cancelling it. The
// pending wait therefore belongs to the io_context: destroying the context destroys the parked
// coroutine, and the destructors in its frame unlink its waiter node and hand on whatever it had
// been granted. Nothing here locks: every list is touched on the runtime thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <utility>

namespace vessly::async_detail {

// A node of an `IntrusiveList`. A derived node must call `unlink()` first thing in its own
// destructor: its members (which may own the list) are gone before this base destructor runs.
class ListHook {
 public:
  ListHook() = default;
  ListHook(const ListHook&) = delete;
  ListHook& operator=(const ListHook&) = delete;
  ~ListHook() { unlink(); }

  bool linked() const noexcept { return next_ != nullptr; }
  void unlink() noexcept {
    if (next_ == nullptr) return;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

 private:
  template <class T>
  friend class IntrusiveList;
  ListHook* prev_ = nullptr;
  ListHook* next_ = nullptr;
};

// A FIFO of nodes that live elsewhere (in coroutine frames); a node unlinks itself when it goes.
template <class T>
class IntrusiveList {
 public:
  IntrusiveList() { head_.prev_ = head_.next_ = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  ~IntrusiveList() {
    while (pop_front() != nullptr) {
    }
    head_.prev_ = head_.next_ = nullptr;
  }

  bool empty() const noexcept { return head_.next_ == &head_; }
  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const ListHook* h = head_.next_; h != &head_; h = h->next_) ++n;
    return n;
  }
  void push_back(T& node) noexcept {
    ListHook& h = node;
    h.unlink();
    h.prev_ = head_.prev_;
    h.next_ = &head_;
    head_.prev_->next_ = &h;
    head_.prev_ = &h;
  }
  T* front() noexcept { return empty() ? nullptr : static_cast<T*>(head_.next_); }
  T* pop_front() noexcept {
    T* node = front();
    if (node != nullptr) static_cast<ListHook&>(*node).unlink();
    return node;
  }

 private:
  ListHook head_;
};

// Where one coroutine waits until it is woken. Woken before the wait begins, the wait returns at
// once. The wait also returns (unwoken) when Asio's own cancellation reaches the timer.
class WaitSlot {
 public:
  explicit WaitSlot(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  void wake() {
    if (woken_) return;
    woken_ = true;
    timer_.cancel();
  }
  bool woken() const noexcept { return woken_; }

  boost::asio::awaitable<void> wait() {
    if (woken_) co_return;
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer timer_;
  bool woken_ = false;
};

// Runs a function when the scope ends (also when a coroutine frame is destroyed mid-wait).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace vessly::async_detail

#pragma once

// Work that blocks a thread, handed off from the runtime thread and awaited there:
//
// - `BlockingPool`: a few threads for blocking system calls (fsync, large copies, payload
//   hashing, image work, key-store calls); `co_await blocking(pool, fn)`.
// - `Worker`: one thread that runs its jobs one at a time in the order given; each database
//   connection lives on one, and `co_await worker.run(fn)` runs `fn` there.
//
// `fn` runs on the other thread; its result is posted back to the awaiting coroutine's own
// executor, so the coroutine always resumes on the runtime thread. The result is Result<T> (a
// `fn` that returns a Result keeps it); an exception thrown by `fn`, or a job dropped because
// its pool was closed, gives "background task failed". When the awaiting coroutine is destroyed
// while `fn` runs (its io_context went away), the result is dropped when it arrives: the job
// holds only shared state, and once the io_context shuts down nothing is posted to it any more.
// `fn` must therefore own what it uses.

#include "core/base/async/cancellation.hpp"
#include "core/base/async/race.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vessly {

// The error of a job that threw or could not run.
inline constexpr std::string_view kTextBackgroundTaskFailed = "background task failed";

namespace async_detail {

// Lets other threads post to one io_context only while it is alive: closed (under its mutex)
// when the context shuts down, before its scheduler drops its queue.
class RuntimeGate {
 public:
  template <class F>
  void post(const boost::asio::any_io_executor& ex, F&& f) {
    std::lock_guard lock(mutex_);
    if (open_) boost::asio::post(ex, std::forward<F>(f));
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

// The gate of the io_context behind `ex`.
std::shared_ptr<RuntimeGate> runtime_gate(const boost::asio::any_io_executor& ex);

template <class V>
struct HandOffState {
  WaitSlot* waiter = nullptr;  // runtime thread only
  std::optional<V> value;      // runtime thread only
};

template <class V>
V invoke_job(auto& fn) {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return V();
    } else {
      return V(fn());
    }
  } catch (...) {
    return V(Error::msg(std::string(kTextBackgroundTaskFailed)));
  }
}

// The job posted to the other thread. Run or dropped unrun, it delivers exactly once.
template <class V, class F>
class HandOffJob {
 public:
  HandOffJob(std::shared_ptr<HandOffState<V>> state, std::shared_ptr<RuntimeGate> gate,
             boost::asio::any_io_executor runtime, F fn)
      : state_(std::move(state)),
        gate_(std::move(gate)),
        runtime_(std::move(runtime)),
        fn_(std::move(fn)) {}
  HandOffJob(HandOffJob&&) = default;
  HandOffJob(const HandOffJob&) = delete;
  ~HandOffJob() {
    if (state_) deliver(V(Error::msg(std::string(kTextBackgroundTaskFailed))));
  }

  void operator()() { deliver(invoke_job<V>(fn_)); }

 private:
  void deliver(V value) {
    auto state = std::move(state_);
    gate_->post(runtime_, [state = std::move(state), value = std::move(value)]() mutable {
      state->value.emplace(std::move(value));
      if (state->waiter != nullptr) state->waiter->wake();
    });
  }

  std::shared_ptr<HandOffState<V>> state_;
  std::shared_ptr<RuntimeGate> gate_;
  boost::asio::any_io_executor runtime_;
  F fn_;
};

template <class F>
using HandOffResult = AsResultT<std::invoke_result_t<F&>>;

// Runs `fn` on `target` and resumes on the caller's executor; a closed target fails at once.
template <class F, class Executor>
boost::asio::awaitable<HandOffResult<F>> hand_off(Executor target, bool closed, F fn) {
  using V = HandOffResult<F>;
  if (closed) co_return Error::msg(std::string(kTextBackgroundTaskFailed));
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<HandOffState<V>>();
  WaitSlot slot(ex);
  state->waiter = &slot;
  ScopeExit leave([&state] { state->waiter = nullptr; });
  boost::asio::post(target, HandOffJob<V, F>(state, runtime_gate(ex), ex, std::move(fn)));
  co_await slot.wait();
  if (!state->value) co_return cancelled_error();
  co_return std::move(*state->value);
}

}  // namespace async_detail

// A job that was handed to a pool and runs while the coroutine that started it goes on; its
// result is awaited later, once, with `result()`. Let go unawaited, the job still runs and its
// result is dropped when it arrives (the job owns what it uses, as every pool job does).
template <class V>
class StartedJob {
 public:
  StartedJob(StartedJob&&) noexcept = default;
  StartedJob& operator=(StartedJob&&) noexcept = default;

  // The job's result, waiting for it when it has not arrived yet. Runtime thread only.
  boost::asio::awaitable<V> result() {
    auto state = std::move(state_);
    if (!state) co_return Error::msg(std::string(kTextBackgroundTaskFailed));
    if (!state->value) {
      async_detail::WaitSlot slot(executor_);
      state->waiter = &slot;
      async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
      co_await slot.wait();
    }
    if (!state->value) co_return cancelled_error();
    co_return std::move(*state->value);
  }

 private:
  friend class BlockingPool;
  StartedJob(std::shared_ptr<async_detail::HandOffState<V>> state,
             boost::asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}

  std::shared_ptr<async_detail::HandOffState<V>> state_;
  boost::asio::any_io_executor executor_;
};

// Threads for blocking calls.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Finishes the jobs already queued, then joins the threads.
  ~BlockingPool();

  // Runs `fn` on a pool thread; see the top of this file.
  template <class F>
  boost::asio::awaitable<async_detail::HandOffResult<F>> run(F fn) {
    return async_detail::hand_off(pool_.get_executor(), closed_.load(), std::move(fn));
  }

  // Hands `fn` to a pool thread and returns at once; the result is awaited later through the
  // StartedJob (see above). On a joined pool the result is "background task failed".
  template <class F>
  boost::asio::awaitable<StartedJob<async_detail::HandOffResult<F>>> start(F fn) {
    using V = async_detail::HandOffResult<F>;
    auto ex = co_await boost::asio::this_coro::executor;
    if (closed_.load()) co_return StartedJob<V>(nullptr, ex);
    auto state = std::make_shared<async_detail::HandOffState<V>>();
    boost::asio::post(
        pool_.get_executor(),
        async_detail::HandOffJob<V, F>(state, async_detail::runtime_gate(ex), ex, std::move(fn)));
    co_return StartedJob<V>(std::move(state), std::move(ex));
  }

  // Finishes the queued jobs and joins; later jobs fail with "background task failed".
  void join();

 private:
  std::atomic<bool> closed_{false};
  boost::asio::thread_pool pool_;
};

template <class F>
boost::asio::awaitable<async_detail::HandOffResult<F>> blocking(BlockingPool& pool, F fn) {
  return pool.run(std::move(fn));
}

// One thread that runs its jobs one at a time, in the order given: a pool of one thread.
class Worker : public BlockingPool {
 public:
  Worker() : BlockingPool(1) {}
};

}  // namespace vessly

#pragma once

// The runtime thread and spawned tasks.
//
// `RuntimeThread` runs one io_context on a thread of its own; every coroutine of the program
// runs there, and other threads reach it only by posting or spawning onto its executor.
// `spawn` starts a detached coroutine whose escaping exception (a programmer error) is rethrown
// out of the io_context's run(). `TaskHandle` is a spawned task with its own token: `abort()`
// cancels it and the task ends at its next wait.

#include "core/base/async/cancellation.hpp"
#include "core/base/async/notifier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vessly {

class RuntimeThread {
 public:
  // Starts the thread.
  RuntimeThread();
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;
  // Stops and joins the thread, then destroys the io_context and with it every coroutine still
  // suspended there (their guards release what they hold).
  ~RuntimeThread();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() noexcept { return io_; }
  bool on_runtime_thread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

  // Lets the io_context's run() return (suspended coroutines stay suspended) and joins.
  void stop_and_join();

  // Runs `task` on the runtime thread and blocks the calling thread until it ends, returning
  // its value or rethrowing its exception. Never from the runtime thread itself. Fails with
  // std::future_error (broken promise) when the runtime goes away before the task ends.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value();
        }
      });
    } else {
      boost::asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value(std::move(value));
        }
      });
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Starts `task` detached on `ex`; an exception escaping it is rethrown from run().
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

namespace async_detail {
struct TaskState {
  CancellationToken token;
  bool finished = false;
  Notifier done;
};
}  // namespace async_detail

class TaskHandle {
 public:
  // No task.
  TaskHandle() = default;

  // Spawns `make(token)` on `ex`, where `token` is a new child of `parent`. `make` is a plain
  // function (not a coroutine lambda with captures) returning awaitable<void>.
  template <class Make>
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, const CancellationToken& parent,
                          Make make) {
    auto state = std::make_shared<async_detail::TaskState>();
    state->token = parent.child();
    boost::asio::awaitable<void> task = make(state->token);
    start(ex, state, std::move(task));
    return TaskHandle(std::move(state));
  }

  // Asks the task to stop: cancels its token. It ends at its next cancellable wait.
  void abort() const;
  bool finished() const noexcept;
  // Waits until the task has ended (at once without a task).
  boost::asio::awaitable<void> join() const;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  explicit TaskHandle(std::shared_ptr<async_detail::TaskState> state) : state_(std::move(state)) {}
  static void start(const boost::asio::any_io_executor& ex,
                    std::shared_ptr<async_detail::TaskState> state,
                    boost::asio::awaitable<void> task);
  std::shared_ptr<async_detail::TaskState> state_;
};

// A task handle that aborts its task when it goes.
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) = default;
  ScopedTask& operator=(ScopedTask&& other) {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }
  const TaskHandle& handle() const noexcept { return handle_; }

 private:
  TaskHandle handle_;
};

}  // namespace vessly

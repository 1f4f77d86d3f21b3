#pragma once

// The desktop's UI thread: the thread that runs the toolkit's main loop and owns every window,
// view, tray, notification and clipboard object. Other threads never touch those objects;
// they hand work over with `post`, and a coroutine on the runtime thread awaits a result with
// `co_await on_ui(ui, fn)`.
//
// Once the main loop has quit, the UI thread takes no more work: `post` refuses (destroying the
// job on the calling thread) and `on_ui` fails with kTextUiClosed. Jobs queued but not yet run
// when the loop quits are destroyed unrun, on the UI thread, and their `on_ui` callers fail
// the same way.

#include "core/base/async/blocking.hpp"
#include "core/base/async/race.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vessly::platform {

// The failure of work handed to a UI thread that has quit.
inline constexpr std::string_view kTextUiClosed = "程序正在退出";

// One piece of work for the UI thread. Destroyed after it ran, or unrun when the UI thread
// refuses it (its destructor then tells whoever waits).
class UiJob {
 public:
  virtual ~UiJob() = default;
  virtual void run() = 0;

 protected:
  UiJob() = default;
  UiJob(const UiJob&) = delete;
  UiJob& operator=(const UiJob&) = delete;
};

class UiThread {
 public:
  virtual ~UiThread() = default;

  // Queues `job` to run on the UI thread after the jobs queued before it; callable from any
  // thread, the UI thread included. False once the UI thread has quit: `job` is then
  // destroyed before the call returns.
  virtual bool post(std::unique_ptr<UiJob> job) = 0;
  // Whether the calling thread is the UI thread.
  virtual bool is_ui_thread() const = 0;

  // `post` for a plain callable. `fn` must own what it uses; when refused it is destroyed on
  // the calling thread, so it must not hold toolkit objects either.
  template <class F>
  bool post_fn(F fn);

 protected:
  UiThread() = default;
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;
};

namespace ui_detail {

template <class F>
class FunctionJob final : public UiJob {
 public:
  explicit FunctionJob(F fn) : fn_(std::move(fn)) {}
  void run() override { fn_(); }

 private:
  F fn_;
};

// The job of one `on_ui` call: runs `fn` and posts its result back to the awaiting coroutine's
// executor; destroyed unrun, it posts kTextUiClosed instead. It holds only shared state, so
// the awaiting coroutine may be gone by then.
template <class V, class F>
class ResultJob final : public UiJob {
 public:
  ResultJob(std::shared_ptr<async_detail::HandOffState<V>> state,
            std::shared_ptr<async_detail::RuntimeGate> gate, boost::asio::any_io_executor runtime,
            F fn)
      : state_(std::move(state)),
        gate_(std::move(gate)),
        runtime_(std::move(runtime)),
        fn_(std::move(fn)) {}
  ~ResultJob() override {
    if (state_) deliver(V(Error::msg(std::string(kTextUiClosed))));
  }

  void run() override { deliver(async_detail::invoke_job<V>(fn_)); }

 private:
  void deliver(V value) {
    auto state = std::move(state_);
    gate_->post(runtime_, [state = std::move(state), value = std::move(value)]() mutable {
      state->value.emplace(std::move(value));
      if (state->waiter != nullptr) state->waiter->wake();
    });
  }

  std::shared_ptr<async_detail::HandOffState<V>> state_;
  std::shared_ptr<async_detail::RuntimeGate> gate_;
  boost::asio::any_io_executor runtime_;
  F fn_;
};

template <class F>
using UiResult = async_detail::AsResultT<std::invoke_result_t<F&>>;

}  // namespace ui_detail

template <class F>
bool UiThread::post_fn(F fn) {
  return post(std::make_unique<ui_detail::FunctionJob<F>>(std::move(fn)));
}

// Runs `fn` on the UI thread and resumes on the calling coroutine's executor with its result:
// Result<T> for a `fn` returning T (a `fn` that returns a Result keeps it), Result<void> for
// one returning nothing. An exception thrown by `fn` gives "background task failed"; a UI
// thread that has quit gives kTextUiClosed. Never awaited on the UI thread itself. `fn` must
// own what it uses and must not hold toolkit objects (it may be destroyed on another thread).
template <class F>
boost::asio::awaitable<ui_detail::UiResult<F>> on_ui(UiThread& ui, F fn) {
  using V = ui_detail::UiResult<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<async_detail::HandOffState<V>>();
  async_detail::WaitSlot slot(ex);
  state->waiter = &slot;
  async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
  ui.post(std::make_unique<ui_detail::ResultJob<V, F>>(state, async_detail::runtime_gate(ex), ex,
                                                       std::move(fn)));
  co_await slot.wait();
  if (!state->value) co_return cancelled_error();
  co_return std::move(*state->value);
}

}  // namespace vessly::platform

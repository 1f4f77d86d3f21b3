#pragma once

// Work on the UI thread that answers later: a clipboard read whose owner answers through the
// event loop, a dialog that answers when the user closes it. `on_ui_request(ui, start)` runs
// `start(answer)` on the UI thread; `start` begins the toolkit's operation and returns, and
// whoever finishes it calls `answer.send(...)` (from the toolkit's callback, on any thread). The
// awaiting coroutine resumes on its own executor with that result.
//
// An answer dropped unsent (its operation gone without a callback, or a UI thread that quit
// before running `start`) answers kTextUiClosed, so no caller waits for ever on a lost answer.

#include "core/base/async/blocking.hpp"
#include "core/base/async/race.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/error.hpp"
#include "src/platform/ui_thread.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <utility>

namespace vessly::platform {

// The one answer to one UI request. Move-only; may be moved to and sent from any thread.
// Sending twice is ignored.
template <class T>
class UiAnswer {
 public:
  UiAnswer() = default;
  UiAnswer(UiAnswer&&) noexcept = default;
  UiAnswer& operator=(UiAnswer&& other) noexcept {
    if (this != &other) {
      drop();
      target_ = std::move(other.target_);
    }
    return *this;
  }
  UiAnswer(const UiAnswer&) = delete;
  UiAnswer& operator=(const UiAnswer&) = delete;
  ~UiAnswer() { drop(); }

  void send(Result<T> value) {
    if (auto target = std::move(target_)) target->deliver(std::move(value));
  }
  // Whether the answer is still to be sent.
  explicit operator bool() const noexcept { return target_ != nullptr; }

 private:
  template <class U, class F>
  friend boost::asio::awaitable<Result<U>> on_ui_request(UiThread& ui, F start);

  // Where the value goes: the waiting coroutine's state, reached through its io_context's gate.
  struct Target {
    std::shared_ptr<async_detail::HandOffState<Result<T>>> state;
    std::shared_ptr<async_detail::RuntimeGate> gate;
    boost::asio::any_io_executor runtime;

    void deliver(Result<T> value) {
      gate->post(runtime, [state = state, value = std::move(value)]() mutable {
        state->value.emplace(std::move(value));
        if (state->waiter != nullptr) state->waiter->wake();
      });
    }
  };

  explicit UiAnswer(std::unique_ptr<Target> target) : target_(std::move(target)) {}

  void drop() noexcept {
    if (auto target = std::move(target_)) {
      try {
        target->deliver(Error::msg(std::string(kTextUiClosed)));
      } catch (...) {
        // Nobody can be told any more.
      }
    }
  }

  std::unique_ptr<Target> target_;
};

// Runs `start(UiAnswer<T>)` on the UI thread and resumes with the value sent to the answer.
// Never awaited on the UI thread itself. `start` must own what it uses and hold no toolkit
// objects (it is destroyed on the calling thread when the UI thread refuses it).
template <class T, class F>
boost::asio::awaitable<Result<T>> on_ui_request(UiThread& ui, F start) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<async_detail::HandOffState<Result<T>>>();
  async_detail::WaitSlot slot(ex);
  state->waiter = &slot;
  async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
  UiAnswer<T> answer(std::make_unique<typename UiAnswer<T>::Target>(
      typename UiAnswer<T>::Target{state, async_detail::runtime_gate(ex), ex}));
  ui.post_fn([start = std::move(start), answer = std::move(answer)]() mutable {
    start(std::move(answer));
  });
  co_await slot.wait();
  if (!state->value) co_return cancelled_error();
  co_return std::move(*state->value);
}

}  // namespace vessly::platform

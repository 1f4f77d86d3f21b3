// Work handed from the runtime thread to the UI thread, and command replies.

#include "src/platform/ui_thread.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/web_host.hpp"
#include "tests/support/sandbox.hpp"

#include "core/base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vessly::platform {
namespace {

// What one trip to the UI thread showed. The result starts as an error, so a success can only come
// from on_ui.
struct Observed {
  std::thread::id ran_on;
  std::thread::id resumed_on;
  Result<int> result = Error("not run");
};

// Sends a function to the UI thread that returns `answer`, a value or an error as the test
// chooses, and notes the thread on both sides of the wait.
boost::asio::awaitable<Observed> ask_ui(UiThread& ui, Result<int> answer) {
  Observed observed;
  // Shared by the function and this coroutine, since the function is moved away. It stays a
  // default id, equal to no running thread, if the function never runs.
  auto ran_on = std::make_shared<std::thread::id>();
  auto fn = [ran_on, answer]() -> Result<int> {
    *ran_on = std::this_thread::get_id();
    return answer;
  };
  observed.result = co_await on_ui(ui, std::move(fn));
  observed.ran_on = *ran_on;
  // Read after the co_await, so it names the thread that resumed the coroutine.
  observed.resumed_on = std::this_thread::get_id();
  co_return observed;
}

// Covers a function returning void, for which on_ui gives a Result<void>.
boost::asio::awaitable<Result<void>> ask_ui_void(UiThread& ui, std::shared_ptr<bool> ran) {
  auto fn = [ran] { *ran = true; };
  co_return co_await on_ui(ui, std::move(fn));
}

// The function returns a plain int, not a Result, so an exception is its only way to fail.
boost::asio::awaitable<Result<int>> ask_ui_throwing(UiThread& ui) {
  auto fn = []() -> int { throw std::runtime_error("boom"); };
  co_return co_await on_ui(ui, std::move(fn));
}

TEST(OnUi, RunsOnTheUiThreadAndResumesOnTheRuntimeThread) {
  FakeUiThread ui;
  RuntimeThread runtime;
  // Learns the UI thread's id by running a job there and waiting for it.
  const auto ui_thread = [&] {
    std::promise<std::thread::id> id;
    ui.post_fn([&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }();
  std::thread::id runtime_thread;
  runtime.block_on([](std::thread::id& id) -> boost::asio::awaitable<void> {
    id = std::this_thread::get_id();
    co_return;
  }(runtime_thread));

  const auto observed = runtime.block_on(ask_ui(ui, 42));
  ASSERT_TRUE(observed.result);
  EXPECT_EQ(*observed.result, 42);
  EXPECT_EQ(observed.ran_on, ui_thread);
  EXPECT_EQ(observed.resumed_on, runtime_thread);
}

// The function's own error comes out as the result's error with its text unchanged, not wrapped in
// a successful outer result.
TEST(OnUi, KeepsTheErrorOfAFunctionThatFails) {
  FakeUiThread ui;
  RuntimeThread runtime;
  const auto observed = runtime.block_on(ask_ui(ui, Error("快捷键已被占用")));
  ASSERT_FALSE(observed.result);
  EXPECT_EQ(observed.result.error().text(), "快捷键已被占用");
}

TEST(OnUi, FunctionsWithoutAValueAndThrowingFunctions) {
  FakeUiThread ui;
  RuntimeThread runtime;
  auto ran = std::make_shared<bool>(false);
  EXPECT_TRUE(runtime.block_on(ask_ui_void(ui, ran)));
  EXPECT_TRUE(*ran);
  const auto thrown = runtime.block_on(ask_ui_throwing(ui));
  ASSERT_FALSE(thrown);
  // The exception becomes the general failure text; its own "boom" is not passed on.
  EXPECT_EQ(thrown.error().text(), kTextBackgroundTaskFailed);
}

// Closing comes before the request here, so the job is refused at once: post_fn returns false and
// on_ui turns that into an error instead of waiting forever.
TEST(OnUi, FailsOnceTheUiThreadHasQuit) {
  FakeUiThread ui;
  RuntimeThread runtime;
  ui.close();
  const auto observed = runtime.block_on(ask_ui(ui, 1));
  ASSERT_FALSE(observed.result);
  EXPECT_EQ(observed.result.error().text(), kTextUiClosed);
  EXPECT_FALSE(ui.post_fn([] {}));
}

// Unlike the test above, the job is accepted first and still waiting when the thread closes. The
// waiting coroutine must be resumed with an error, and the function must not run.
TEST(OnUi, WorkQueuedWhenTheUiThreadQuitsFailsWithoutRunning) {
  FakeUiThread ui;
  RuntimeThread runtime;
  ui.pause();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<Result<void>> outcome;
  auto done = outcome.get_future();
  // The coroutine lambdas take parameters instead of captures: a coroutine's frame keeps its
  // parameters, while captures stay in the closure, which for the spawned one is gone before it
  // finishes.
  runtime.block_on([](UiThread& target, std::shared_ptr<std::atomic<bool>> flag,
                      std::promise<Result<void>>& result) -> boost::asio::awaitable<void> {
    // Started, not awaited here: the UI thread holds the job until it is closed.
    spawn(co_await boost::asio::this_coro::executor,
          [](UiThread& t, std::shared_ptr<std::atomic<bool>> f,
             std::promise<Result<void>>& r) -> boost::asio::awaitable<void> {
            auto fn = [f] { *f = true; };
            auto result = co_await on_ui(t, std::move(fn));
            r.set_value(std::move(result));
          }(target, std::move(flag), result));
    // Ends the outer coroutine, so block_on returns while the spawned one is still waiting.
    co_return;
  }(ui, ran, outcome));
  // Without this wait, close could come before the job is queued, and the test would only repeat
  // the already closed case.
  ASSERT_TRUE(test::wait_for([&] { return ui.queued() == 1; }));
  ui.close();
  // Bounded, so a waiter that is never resumed fails the test here instead of blocking in get().
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kTextUiClosed);
  EXPECT_FALSE(*ran);
}

// Writes into the test's own vector, because the reply owns the sink and destroys it before the
// answers are checked.
class RecordingSink final : public ReplySink {
 public:
  explicit RecordingSink(std::vector<Result<CommandValue>>& answers) : answers_(answers) {}
  void send(Result<CommandValue> answer) override { answers_.push_back(std::move(answer)); }

 private:
  std::vector<Result<CommandValue>>& answers_;
};

TEST(CommandReplies, AnswerOnceAndFailWhenDroppedUnanswered) {
  std::vector<Result<CommandValue>> answers;
  {
    CommandReply reply(std::make_unique<RecordingSink>(answers));
    reply.resolve(nlohmann::json{{"id", "t1"}});
    // The first answer stands: this one must not reach the sink.
    reply.reject(Error("ignored"));
    EXPECT_TRUE(reply.answered());
  }
  {
    CommandReply dropped(std::make_unique<RecordingSink>(answers));
    // Only the new owner may report the missing answer. If the moved-from reply did so too, the
    // vector would hold three entries instead of two.
    CommandReply moved = std::move(dropped);
  }
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], (CommandValue{{"id", "t1"}}));
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().text(), kTextCommandUnanswered);
}

// The window calls run inside a posted job, as they would on a real shell's UI thread; the
// recorded state is read after the job has finished.
TEST(FakeShell, RecordsWindowRequestsEventsAndNotifications) {
  FakeDesktopShell shell;
  std::promise<void> done;
  shell.ui().post_fn([&] {
    EXPECT_FALSE(shell.main_window().exists());
    shell.main_window().show();
    EXPECT_TRUE(shell.main_window().in_front());
    shell.main_window().hide();
    EXPECT_FALSE(shell.main_window().in_front());
    EXPECT_TRUE(shell.main_window().exists());
    shell.main_window().destroy();
    shell.main_window().show();
    shell.page_events().emit("prepare-close", nlohmann::json::object());
    shell.notifications().show({"Vessly", "1 项已加入发送队列", std::nullopt});
    shell.quit(0);
    // Comes after quit, so the wait below also shows that quitting lets the running job finish.
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto state = shell.state();
  // The first show creates a window, hide keeps it, and the show after destroy creates another:
  // two in all.
  EXPECT_EQ(state.windows_created, 2);
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].event, "prepare-close");
  ASSERT_EQ(state.notifications.size(), 1u);
  EXPECT_EQ(state.notifications[0].body, "1 项已加入发送队列");
  EXPECT_EQ(state.exit_code, 0);
}

}  // namespace
}  // namespace vessly::platform

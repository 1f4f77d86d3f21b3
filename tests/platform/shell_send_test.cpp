// The clipboard send started outside the window, without a desktop: what it leaves for the
// interface and what it asks of the shell.

#include "src/app/runtime.hpp"
#include "src/clipboard/clipboard.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/shell/notices.hpp"
#include "tests/support/sandbox.hpp"

#include "core/base/async/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vessly {
namespace {

// Records, in one list, the shell's events and notifications and the window requests.
class RecordingShell final : public app::ShellEvents {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    note(fmt::format("emit {} {}", event, payload.dump()));
  }
  void show_notification(const app::DesktopNotification& notification) override {
    note(fmt::format("notify {} {}", notification.title, notification.body));
  }
  // Events, notifications and window requests all end up here, so the list keeps the order in
  // which they came. The lock is needed because spawned sends write from the runtime thread while
  // the test thread reads.
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a caller can loop over it while further entries arrive.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

class ShellSend : public ::testing::Test {
 protected:
  void SetUp() override {
    app::RuntimeEnvironment environment;
    environment.paths = app::AppPaths::under(sandbox_.path());
    environment.credentials = std::make_shared<platform::FakeCredentialStore>();
    environment.shell = shell_;
    environment.interfaces = std::make_shared<lan::NoInterfaceProvider>();
    runtime_ = app::Runtime::create(std::move(environment));
  }

  // The callback holds its own reference to the recorder, so it may outlive the fixture.
  shell::ShowMainWindow shower() {
    return [shell = shell_] { shell->note("show window"); };
  }

  test::Sandbox sandbox_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<app::Runtime> runtime_;
  // Declared last and so destroyed first, while the runtime, the recorder and the sandbox still
  // exist.
  RuntimeThread thread_;
};

TEST_F(ShellSend, WithoutASessionTheFailureBecomesTheNoticeAndBringsTheWindowForward) {
  thread_.block_on(shell::send_clipboard_from_shell(runtime_, shower()));
  // The window request comes before the event, and the event's payload is empty: the text has to
  // be fetched from the runtime.
  EXPECT_EQ(shell_->log(), (std::vector<std::string>{"show window", "emit notice {}"}));
  EXPECT_EQ(runtime_->take_pending_notice(), "请先登录");
  // Taking the notice clears it, so a second fetch finds nothing.
  EXPECT_EQ(runtime_->take_pending_notice(), std::nullopt);
}

TEST_F(ShellSend, ANewerFailureReplacesANoticeThatWasNeverFetched) {
  runtime_->set_pending_notice("剪贴板为空或不支持此内容");
  thread_.block_on(shell::send_clipboard_from_shell(runtime_, shower()));
  EXPECT_EQ(runtime_->take_pending_notice(), "请先登录");
}

TEST_F(ShellSend, SpawnedSendsRunOnTheRuntimeThreadEachOnItsOwn) {
  std::atomic<int> shown{0};
  std::atomic<bool> off_thread{true};
  for (int i = 0; i < 3; ++i) {
    shell::spawn_send_clipboard(runtime_, thread_.executor(), [&] {
      // Stays true only if each call so far ran on the runtime thread. It is written before the
      // counter, so a test that sees 3 also sees all three results.
      off_thread = off_thread && thread_.on_runtime_thread();
      ++shown;
    });
  }
  EXPECT_TRUE(test::wait_for([&] { return shown == 3; }));
  EXPECT_TRUE(off_thread);
  // The event follows the window callback, so three callbacks do not yet mean three events and a
  // second wait is needed. The callback logs nothing itself, which leaves just the events.
  EXPECT_TRUE(test::wait_for([&] { return shell_->log().size() == 3; }));
  for (const auto& entry : shell_->log()) EXPECT_EQ(entry, "emit notice {}");
}

TEST(ShellSendNotification, TitleIsTheProductAndBodyTheCountBeforeTheQueuedText) {
  const struct {
    std::size_t count;
    const char* body;
  } cases[] = {{1, "1 项已加入发送队列"}, {12, "12 项已加入发送队列"}, {0, "0 项已加入发送队列"}};
  for (const auto& c : cases) {
    const auto notification = shell::queued_notification(c.count);
    EXPECT_EQ(notification.title, "Vessly");
    EXPECT_EQ(notification.body, c.body);
    EXPECT_EQ(notification.item_id, std::nullopt);
  }
}

}  // namespace
}  // namespace vessly

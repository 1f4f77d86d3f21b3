#pragma once

// A desktop shell for tests: a UI thread of its own (a plain thread with a job queue) and a
// shell that records what the program asked of it (window requests, notifications, events,
// quit) instead of showing anything. The recorded state may be read from any thread.

#include "src/platform/desktop_shell.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vessly::platform {

// Runs posted jobs in order on its own thread until closed.
class FakeUiThread final : public UiThread {
 public:
  FakeUiThread();
  // Closes and joins.
  ~FakeUiThread() override;

  bool post(std::unique_ptr<UiJob> job) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Stops taking jobs; jobs still queued are destroyed unrun (on the UI thread), then the
  // thread ends. Later calls do nothing.
  void close();
  // Holds the thread after the job it is running, until resume(): lets a test queue work that
  // the loop has not yet run.
  void pause();
  void resume();
  // How many jobs wait to run.
  std::size_t queued() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<UiJob>> queue_;
  bool closed_ = false;
  bool paused_ = false;
  std::thread thread_;
};

struct RecordedEvent {
  std::string event;
  nlohmann::json payload;
};

class FakeDesktopShell final : public DesktopShell,
                               private MainWindow,
                               private Notifications,
                               private PageEvents {
 public:
  struct State {
    bool window_exists = false;
    bool window_visible = false;
    bool window_focused = false;
    int windows_created = 0;
    std::vector<RecordedEvent> events;
    std::vector<NotificationRequest> notifications;
    std::optional<int> exit_code;
  };

  explicit FakeDesktopShell(std::shared_ptr<UiThread> ui = std::make_shared<FakeUiThread>());

  UiThread& ui() override { return *ui_; }
  const std::shared_ptr<UiThread>& ui_handle() const noexcept { return ui_; }
  MainWindow& main_window() override { return *this; }
  Notifications& notifications() override { return *this; }
  PageEvents& page_events() override { return *this; }
  void quit(int exit_code) override;

  // A copy of what has been recorded so far.
  State state() const;
  // Makes the window lose (false) or regain the focus, as the desktop would.
  void set_focused(bool focused);

 private:
  void show() override;
  bool exists() const override;
  bool in_front() const override;
  void hide() override;
  void destroy() override;
  void show(const NotificationRequest& request) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;

  std::shared_ptr<UiThread> ui_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace vessly::platform

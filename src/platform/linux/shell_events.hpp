#pragma once

// The program's events and notifications (callable from any thread) carried to the desktop
// shell on its UI thread. Nothing waits: each call posts and returns, and once the UI thread
// has quit the message is dropped.

#include "src/app/events.hpp"
#include "src/platform/desktop_shell.hpp"

#include <memory>

namespace vessly::platform {

class UiShellEvents final : public app::ShellEvents {
 public:
  // `shell` is used only inside posted work, which runs while the shell's main loop runs.
  UiShellEvents(std::shared_ptr<UiThread> ui, DesktopShell& shell)
      : ui_(std::move(ui)), shell_(&shell) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    ui_->post_fn([shell = shell_, event = std::string(event), payload] {
      shell->page_events().emit(event, payload);
    });
  }

  void show_notification(const app::DesktopNotification& notification) override {
    ui_->post_fn(
        [shell = shell_, request = NotificationRequest{notification.title, notification.body,
                                                       notification.item_id}] {
          shell->notifications().show(request);
        });
  }

 private:
  std::shared_ptr<UiThread> ui_;
  DesktopShell* shell_;
};

}  // namespace vessly::platform

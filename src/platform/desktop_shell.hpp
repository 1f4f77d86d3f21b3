#pragma once

// The desktop shell as the program sees it: the main window with its web view, desktop
// notifications, events to the page and the way out of the main loop. Everything here except
// `ui()` belongs to the UI thread; work from other threads reaches it through
// `ui().post_fn(...)` or `co_await on_ui(shell.ui(), ...)`.
//
// Requests whose failure the user cannot act on (show, focus, hide, a notification) never
// fail towards the caller: the shell ignores what the desktop refuses.

#include "src/platform/ui_thread.hpp"
#include "src/platform/web_host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vessly::platform {

// The one main window, created when first shown and again when shown after being destroyed.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Brings the window to the front with the keyboard focus, creating it (and its page) when
  // it does not exist.
  virtual void show() = 0;
  // Whether the window exists (shown or hidden).
  virtual bool exists() const = 0;
  // Whether the window exists, is visible and has the keyboard focus.
  virtual bool in_front() const = 0;
  // Hides the window; its page stays alive.
  virtual void hide() = 0;
  // Destroys the window and its page; nothing when there is none.
  virtual void destroy() = 0;

 protected:
  MainWindow() = default;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
};

// The action identifier reported for a click on a notification.
inline constexpr std::string_view kNotificationActionOpen = "open";

struct NotificationRequest {
  std::string title;
  std::string body;
  // The item the notification announces; a click reports it back.
  std::optional<std::string> item_id;
};

// A click on one of the program's notifications: the action and, when the notification
// carried one, its item.
struct NotificationAction {
  std::string action;
  std::optional<std::string> item_id;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows a desktop notification; a desktop without a notification service drops it.
  virtual void show(const NotificationRequest& request) = 0;

 protected:
  Notifications() = default;
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;
};

// One entry of the tray icon's menu: its identifier (reported on a click) and its text.
struct TrayMenuItem {
  std::string id;
  std::string label;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // The UI thread; callable from any thread.
  virtual UiThread& ui() = 0;
  virtual MainWindow& main_window() = 0;
  virtual Notifications& notifications() = 0;
  virtual PageEvents& page_events() = 0;
  // Ends the main loop; the program then exits with `exit_code`. The only way out: closing
  // or destroying windows never ends the program.
  virtual void quit(int exit_code) = 0;

 protected:
  DesktopShell() = default;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;
};

}  // namespace vessly::platform

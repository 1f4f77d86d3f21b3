#pragma once

// The desktop shell on GTK: one GtkApplication per desktop session (a later launch hands its
// command line to the running one and ends), held so that it lives on without any window,
// ended only by quit() or SIGTERM/SIGINT; the main window with its web view, created when
// first shown and again after being destroyed; the tray icon with its menu; and desktop
// notifications whose click is reported back.
//
// Lifetime: made on the main thread, which then calls run(). When run() returns, the UI
// thread is closed (work handed over later is refused) and the windows, the tray and the web
// host are gone; only the object itself remains until it is destroyed.

#include "src/platform/desktop_shell.hpp"
#include "src/platform/linux/gtk_ui_thread.hpp"
#include "src/platform/linux/web_view_host.hpp"

#include "core/base/error.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;
typedef struct _AppIndicator AppIndicator;
typedef struct _NotifyNotification NotifyNotification;

namespace vessly::platform::gtk {

// What a start that cannot build the shell prints before it ends with status 1.
inline constexpr std::string_view kTextFailedToStart = "Vessly failed to start";

struct ShellOptions {
  std::string application_id = "app.vessly.client";
  // The window's title, the tray's title and the notifications' application name.
  std::string title = "Vessly";
  // The icon of the window and the tray (a theme name); the application id when empty.
  std::string icon_name;
  // A folder of icon themes ("<folder>/hicolor/...") searched before the system's, for the
  // window, the notifications and the tray; none when empty.
  std::string icon_theme_path;
  int width = 1060;
  int height = 760;
  int min_width = 360;
  int min_height = 560;
  // The tray icon's menu; no tray icon when empty.
  std::vector<TrayMenuItem> tray_items;
  WebViewOptions web;
};

struct ShellHandlers {
  // The first launch, on the UI thread once the main loop runs, with its command line (the
  // program path first). An error ends the program: its text goes to standard error.
  std::function<Result<void>(const std::vector<std::string>& arguments)> setup;
  // A later launch handed over its command line (the program path first) and its working
  // directory.
  std::function<void(const std::vector<std::string>& arguments,
                     const std::string& working_directory)>
      second_instance;
  // A click on a tray menu item, by its id.
  std::function<void(std::string_view item_id)> tray_item;
  // A click on a notification.
  std::function<void(const NotificationAction& action)> notification_action;
  // The user asked to close the main window. The close itself is always prevented; without a
  // handler the window is hidden.
  std::function<void()> close_requested;
  // The main window got the keyboard focus.
  std::function<void()> focus_in;
  // The page's commands; without a handler every command fails.
  CommandHandler* commands = nullptr;
};

class GtkDesktopShell final : public DesktopShell, private MainWindow, private Notifications {
 public:
  explicit GtkDesktopShell(ShellOptions options);
  ~GtkDesktopShell() override;

  // Set before run().
  ShellHandlers& handlers() noexcept { return handlers_; }

  // Runs the program on the calling thread. In the first instance: builds the shell, runs the
  // main loop until quit() or a signal, tears the shell down and returns the exit code given
  // to quit() (0 for a signal). In a later launch: hands the command line over and returns
  // at once with 0. Without a display or a session bus, or when the shell cannot be built,
  // prints kTextFailedToStart and returns 1.
  int run(int argc, char** argv);

  // The shared UI thread, for objects that hand work over from other threads.
  const std::shared_ptr<GtkUiThread>& ui_handle() const noexcept { return ui_; }
  // The web host while the shell runs; nothing before and after.
  WebViewHost* web_host() noexcept { return host_.get(); }
  // The main window's GTK widget; nothing when there is none.
  GtkWidget* window_widget() noexcept { return window_; }

  // DesktopShell
  UiThread& ui() override { return *ui_; }
  MainWindow& main_window() override { return *this; }
  Notifications& notifications() override { return *this; }
  PageEvents& page_events() override;
  void quit(int exit_code) override;

 private:
  class Commands;

  // MainWindow
  void show() override;
  bool exists() const override { return window_ != nullptr; }
  bool in_front() const override;
  void hide() override;
  void destroy() override;

  // Notifications
  void show(const NotificationRequest& request) override;

  static int on_command_line(GtkApplication* app, GApplicationCommandLine* command_line,
                             void* self);
  static int on_signal(void* self);
  static int on_setup(void* self);

  Result<void> build();
  void fail(std::string_view reason);
  void teardown();
  void create_window();
  Result<void> create_tray();
  void forget_notification(NotifyNotification* notification);

  ShellOptions options_;
  ShellHandlers handlers_;
  std::shared_ptr<GtkUiThread> ui_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<WebViewHost> host_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::vector<NotifyNotification*> notifications_;
  std::vector<std::string> first_arguments_;
  std::vector<unsigned> sources_;
  bool started_ = false;
  bool notify_ready_ = false;
  int exit_code_ = 0;
};

}  // namespace vessly::platform::gtk

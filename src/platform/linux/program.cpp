#include "src/platform/linux/program.hpp"

#include "src/app/autostart.hpp"
#include "src/shell/background_tasks.hpp"
#include "src/app/events.hpp"
#include "src/shell/notices.hpp"
#include "src/app/paths.hpp"
#include "src/app/preview_cache.hpp"
#include "src/app/runtime.hpp"
#include "src/commands/dispatch.hpp"
#include "src/clipboard/clipboard.hpp"
#include "src/commands/session_commands.hpp"
#include "src/file_drop/file_drop.hpp"
#include "src/platform/embedded_assets.hpp"
#include "src/platform/linux/gio_url_launcher.hpp"
#include "src/platform/linux/gtk_clipboard.hpp"
#include "src/platform/linux/gtk_desktop_shell.hpp"
#include "src/platform/linux/gtk_file_dialogs.hpp"
#include "src/platform/linux/gtk_file_drop.hpp"
#include "src/platform/linux/keybinder_shortcut.hpp"
#include "src/platform/linux/secret_credential_store.hpp"
#include "src/platform/linux/shell_events.hpp"
#include "src/session/restore.hpp"

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessly::platform::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrayOpen = "open";
constexpr std::string_view kTraySend = "send";
constexpr std::string_view kTrayQuit = "quit";
constexpr std::string_view kTrayOpenText = "打开收件箱";
constexpr std::string_view kTraySendText = "发送剪贴板";
constexpr std::string_view kTrayQuitText = "退出";

// The notification actions that show the item a notification announced.
constexpr std::string_view kActionTap = "tap";

// The folders the shell needs before it is built; the first failure's text otherwise.
struct ShellFolders {
  fs::path data_dir;
  fs::path cache_dir;
  fs::path preview_dir;
};

Result<ShellFolders> shell_folders(const app::AppPaths& paths) {
  auto data_dir = paths.data_dir();
  if (!data_dir) return data_dir.error();
  auto cache_dir = paths.cache_dir();
  if (!cache_dir) return cache_dir.error();
  auto preview_dir = app::preview_dir(paths);
  if (!preview_dir) return preview_dir.error();
  return ShellFolders{std::move(*data_dir), std::move(*cache_dir), std::move(*preview_dir)};
}

// Where the program's own icon themes are: the build puts them in "share/icons" beside the
// program (its test programs one folder further down), an installation in "../share/icons"
// beside its "bin". The first of these that holds the program's icon; empty when none does,
// as when the icon is installed where the desktop looks anyway.
fs::path own_icon_themes() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path dir = program.parent_path();
  const std::string icon = std::string(kApplicationId) + ".svg";
  for (const fs::path& candidate :
       {dir / "share" / "icons", dir.parent_path() / "share" / "icons"}) {
    if (fs::exists(candidate / "hicolor" / "scalable" / "apps" / icon, ec)) {
      return candidate.lexically_normal();
    }
  }
  return {};
}

// The start-up task: restore the saved session, register the shortcut when the settings ask
// for it, then send the clipboard when the command line asks for that. Nothing of it is shown
// or reported: a failed restore leaves the sign-in to `initialize`, a failed grab leaves the
// setting as it is.
boost::asio::awaitable<void> run_startup(std::shared_ptr<app::Runtime> app,
                                         std::shared_ptr<UiThread> ui,
                                         GlobalShortcut* shortcut, bool send_clipboard,
                                         shell::ShowMainWindow show_main_window) {
  (void)co_await session::restore_session(*app);
  const app::Settings settings = co_await app->settings();
  if (settings.shortcut_enabled) {
    (void)co_await commands::apply_shortcut_setting(*ui, *shortcut, true);
  }
  if (send_clipboard) {
    auto ex = co_await boost::asio::this_coro::executor;
    shell::spawn_send_clipboard(std::move(app), ex, std::move(show_main_window));
  }
}

// The program's parts, made on the main thread before the shell runs and kept until the
// runtime thread has been joined.
class Program {
 public:
  Program(const ProgramHooks& hooks, app::AppPaths paths, ShellFolders folders)
      : hooks_(hooks),
        blocking_(std::make_shared<BlockingPool>()),
        shell_(shell_options(hooks, folders, [this](WebKitWebView* view) { watch_view(view); })),
        runtime_thread_(std::make_unique<RuntimeThread>()),
        events_(std::make_shared<UiShellEvents>(shell_.ui_handle(), shell_)),
        shortcut_([this](const Shortcut&, ShortcutState state) {
          if (state == ShortcutState::pressed) send_clipboard();
        }),
        dialogs_(std::make_shared<GtkFileDialogs>([this] { return shell_.window_widget(); })) {
    app::RuntimeEnvironment environment;
    environment.paths = std::move(paths);
    environment.credentials = std::make_shared<SecretCredentialStore>();
    environment.shell = events_;
    environment.blocking = blocking_;
    environment.ui = shell_.ui_handle();
    environment.clipboard = clipboard_;
    runtime_ = app::Runtime::create(std::move(environment));

    std::shared_ptr<app::StartAtLogin> autostart = start_at_login();
    commands::CommandEnvironment commands{runtime_, runtime_thread_->executor(), shell_,
                                          shortcut_, std::move(autostart), {}, {}};
    commands.items = item_desktop();
    commands.dialogs = dialogs_;
    dispatcher_ = std::make_unique<commands::CommandDispatcher>(std::move(commands));
    install_handlers();
  }

  int run(int argc, char** argv) {
    const int status = shell_.run(argc, argv);
    // What the program placed on the clipboard outlives it where a clipboard manager runs.
    clipboard_->store();
    // The loop has ended and the UI thread takes no more work. The runtime thread goes next:
    // its suspended tasks are destroyed with it and let go of what they held; then the
    // application state (with the database pools), and the blocking pool last.
    runtime_thread_->stop_and_join();
    dispatcher_.reset();
    runtime_thread_.reset();
    runtime_.reset();
    blocking_->join();
    return status;
  }

 private:
  // Start at login where the autostart folder cannot be found: switching it fails with the
  // reason.
  class UnavailableAutostart final : public app::StartAtLogin {
   public:
    explicit UnavailableAutostart(Error reason) : reason_(std::move(reason)) {}
    Result<void> set_enabled(bool) override { return reason_; }

   private:
    Error reason_;
  };

  // The autostart entry of this very executable; an entry that cannot be placed fails when
  // switched.
  static std::shared_ptr<app::StartAtLogin> start_at_login() {
    auto dir = app::XdgAutostart::autostart_dir_from_environment(
        [](std::string_view name) -> std::optional<std::string> {
          const char* value = std::getenv(std::string(name).c_str());
          if (value == nullptr) return std::nullopt;
          return std::string(value);
        });
    if (!dir) return std::make_shared<UnavailableAutostart>(dir.error());
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::make_shared<UnavailableAutostart>(os_error(ec.value()));
    return std::make_shared<app::XdgAutostart>(std::move(*dir), std::move(program));
  }

  static ShellOptions shell_options(const ProgramHooks& hooks, const ShellFolders& folders,
                                    std::function<void(WebKitWebView*)> view_created) {
    ShellOptions options;
    options.application_id =
        hooks.application_id.empty() ? std::string(kApplicationId) : hooks.application_id;
    options.title = std::string(shell::kProductName);
    // The program's icon is named by its own id whatever id a test runs it under.
    options.icon_name = std::string(kApplicationId);
    options.icon_theme_path = own_icon_themes().string();
    options.tray_items = {
        {std::string(kTrayOpen), std::string(kTrayOpenText)},
        {std::string(kTraySend), std::string(kTraySendText)},
        {std::string(kTrayQuit), std::string(kTrayQuitText)},
    };
    // The web view's own data (the interface's local storage) beside the program's.
    options.web.data_dir = folders.data_dir / "webview";
    options.web.cache_dir = folders.cache_dir / "webview";
    options.web.preview_dir = folders.preview_dir;
    options.web.assets = embedded_assets();
    options.web.console_to_stdout = hooks.console_to_stdout;
    options.web.view_created = [watch = std::move(view_created),
                                hooked = hooks.view_created](WebKitWebView* view) {
      watch(view);
      if (hooked) hooked(view);
    };
    return options;
  }

  // Every view is the main window's: its drags go to the file drop handler on the runtime
  // thread, in the order they came.
  void watch_view(WebKitWebView* view) {
    watch_file_drops(view, std::string(file_drop::kMainViewLabel),
                     [this](const std::string& label, const WebViewDragEvent& event) {
                       auto executor = runtime_thread_->executor();
                       boost::asio::post(executor, [app = runtime_, executor, label, event] {
                         file_drop::on_webview_drag_drop(app, executor, label, event);
                       });
                     });
  }

  // Brings the main window forward from any thread: the request goes to the UI thread, which
  // runs it while the shell is up and drops it after.
  shell::ShowMainWindow window_shower() {
    return [ui = shell_.ui_handle(), shell = &shell_] {
      ui->post_fn([shell] { shell->main_window().show(); });
    };
  }

  commands::ItemDesktop item_desktop() {
    commands::ItemDesktop desktop;
    desktop.ui = &shell_.ui();
    desktop.save_dialog = dialogs_.get();
    desktop.url_launcher = &url_launcher_;
    // Through the clipboard layer, so that it never meets another clipboard operation.
    desktop.write_clipboard_text = [app = runtime_](std::string text) {
      return clipboard::write_clipboard_text(*app, std::move(text));
    };
    return desktop;
  }

  void send_clipboard() {
    shell::spawn_send_clipboard(runtime_, runtime_thread_->executor(), window_shower());
  }

  void install_handlers() {
    auto& handlers = shell_.handlers();
    handlers.commands = dispatcher_.get();
    handlers.setup = [this](const std::vector<std::string>& arguments) -> Result<void> {
      // The tray and the notification listener are up once the shell is built.
      if (!launched_hidden(arguments)) shell_.main_window().show();
      spawn(runtime_thread_->executor(),
            run_startup(runtime_, shell_.ui_handle(), &shortcut_, asks_clipboard_send(arguments),
                        window_shower()));
      shell::start_background_tasks(runtime_, runtime_thread_->executor(), real_clock());
      if (hooks_.started) {
        ProgramParts parts{shell_, runtime_, runtime_thread_->executor(), arguments};
        hooks_.started(parts);
      }
      return {};
    };
    handlers.second_instance = [this](const std::vector<std::string>& arguments,
                                      const std::string&) {
      if (asks_clipboard_send(arguments)) {
        // The window comes forward only when the send fails.
        send_clipboard();
      } else {
        shell_.main_window().show();
      }
    };
    handlers.tray_item = [this](std::string_view id) {
      if (id == kTrayOpen) {
        shell_.main_window().show();
      } else if (id == kTraySend) {
        send_clipboard();
      } else if (id == kTrayQuit) {
        shell_.quit(0);
      }
    };
    handlers.focus_in = [this] {
      shell_.page_events().emit(app::kEventWindowFocus, nlohmann::json::object());
    };
    handlers.close_requested = [this] {
      // The page stays alive while hidden; it answers with `settle_close`.
      shell_.main_window().hide();
      shell_.page_events().emit(app::kEventPrepareClose, nlohmann::json::object());
    };
    handlers.notification_action = [this](const NotificationAction& action) {
      if (action.action != kNotificationActionOpen && action.action != kActionTap) return;
      if (!action.item_id) return;
      runtime_->set_pending_item_id(*action.item_id);
      shell_.main_window().show();
      nlohmann::json payload = nlohmann::json::object();
      payload["item_id"] = *action.item_id;
      shell_.page_events().emit(app::kEventContentChanged, payload);
    };
  }

  const ProgramHooks& hooks_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<GtkClipboardBackend> clipboard_ = std::make_shared<GtkClipboardBackend>();
  GtkDesktopShell shell_;
  std::unique_ptr<RuntimeThread> runtime_thread_;
  std::shared_ptr<UiShellEvents> events_;
  KeybinderShortcut shortcut_;
  // The open and the save dialog.
  std::shared_ptr<GtkFileDialogs> dialogs_;
  GioUrlLauncher url_launcher_;
  std::shared_ptr<app::Runtime> runtime_;
  std::unique_ptr<commands::CommandDispatcher> dispatcher_;
};

}  // namespace

int run_program(int argc, char** argv, const ProgramHooks& hooks) {
  auto paths = app::AppPaths::from_process_environment();
  auto folders = shell_folders(paths);
  if (!folders) {
    std::fprintf(stderr, "%s\n%s\n", std::string(kTextFailedToStart).c_str(),
                 folders.error().text().c_str());
    return 1;
  }
  Program program(hooks, std::move(paths), std::move(*folders));
  return program.run(argc, argv);
}

}  // namespace vessly::platform::gtk

// The program: the GTK desktop shell with the embedded interface, the runtime thread beside
// it, and the wiring between them.
//
// Exit order: the main loop ends (tray "quit", SIGTERM or SIGINT), then the runtime thread is
// stopped and joined, then the blocking pool; the shell's own objects went with its loop.

#include "src/app/paths.hpp"
#include "src/app/preview_cache.hpp"
#include "src/platform/embedded_assets.hpp"
#include "src/platform/linux/gtk_desktop_shell.hpp"
#include "src/platform/linux/shell_events.hpp"

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vessly;

constexpr std::string_view kArgumentMinimized = "--minimized";
constexpr std::string_view kArgumentSendClipboard = "--send-clipboard";

constexpr std::string_view kTrayOpen = "open";
constexpr std::string_view kTraySend = "send";
constexpr std::string_view kTrayQuit = "quit";

constexpr std::string_view kTextNotConnected = "命令尚未接入";

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

// Whether the main window stays hidden at start: the whole command line, program path
// included, is looked through for either start flag.
bool launched_hidden(const std::vector<std::string>& arguments) {
  return has_argument(arguments, kArgumentSendClipboard) ||
         has_argument(arguments, kArgumentMinimized);
}

// The page's commands until the command table is wired: "echo" answers its arguments,
// "settle_close" keeps or destroys the hidden window, "get_notice" has nothing waiting, and
// every other command fails with a clear text.
class StartupCommands final : public platform::CommandHandler {
 public:
  explicit StartupCommands(platform::DesktopShell& shell) : shell_(shell) {}

  void handle_command(std::string command, nlohmann::json arguments,
                      platform::CommandReply reply) override {
    if (command == "echo") {
      reply.resolve(std::move(arguments));
    } else if (command == "get_notice") {
      reply.resolve(nullptr);
    } else if (command == "settle_close") {
      const auto preserve = arguments.find("preserve");
      if (preserve != arguments.end() && preserve->is_boolean() && !preserve->get<bool>()) {
        shell_.main_window().destroy();
      }
      reply.resolve(nullptr);
    } else {
      reply.reject(Error::msg(std::string(kTextNotConnected)));
    }
  }

 private:
  platform::DesktopShell& shell_;
};

// The clipboard send started from the tray, the command line or a second launch. Until the
// clipboard is wired it fails, and a failed send brings the window forward with a notice.
void send_clipboard_from_shell(platform::DesktopShell& shell) {
  shell.main_window().show();
  shell.page_events().emit("notice", nlohmann::json::object());
}

}  // namespace

int main(int argc, char** argv) {
  const auto paths = app::AppPaths::from_process_environment();
  const auto data_dir = paths.data_dir();
  const auto cache_dir = paths.cache_dir();
  const auto preview_dir = app::preview_dir(paths);
  if (!data_dir || !cache_dir || !preview_dir) {
    const Error& error =
        !data_dir ? data_dir.error() : (!cache_dir ? cache_dir.error() : preview_dir.error());
    std::fprintf(stderr, "%s\n%s\n", std::string(platform::gtk::kTextFailedToStart).c_str(),
                 error.text().c_str());
    return 1;
  }

  platform::gtk::ShellOptions options;
  options.tray_items = {
      {std::string(kTrayOpen), "打开收件箱"},
      {std::string(kTraySend), "发送剪贴板"},
      {std::string(kTrayQuit), "退出"},
  };
  // The web view's own data (the interface's local storage) beside the program's.
  options.web.data_dir = *data_dir / "webview";
  options.web.cache_dir = *cache_dir / "webview";
  options.web.preview_dir = *preview_dir;
  options.web.assets = platform::embedded_assets();

  auto blocking = std::make_shared<BlockingPool>();
  platform::gtk::GtkDesktopShell shell(std::move(options));
  auto runtime = std::make_unique<RuntimeThread>();
  // The program's events and notifications from the runtime thread, for the state that the
  // commands and tasks will share.
  auto events = std::make_shared<platform::UiShellEvents>(shell.ui_handle(), shell);
  StartupCommands commands(shell);

  auto& handlers = shell.handlers();
  handlers.commands = &commands;
  handlers.setup = [&shell](const std::vector<std::string>& arguments) -> Result<void> {
    if (!launched_hidden(arguments)) shell.main_window().show();
    if (has_argument(arguments, kArgumentSendClipboard)) send_clipboard_from_shell(shell);
    return {};
  };
  handlers.second_instance = [&shell](const std::vector<std::string>& arguments,
                                      const std::string&) {
    if (has_argument(arguments, kArgumentSendClipboard)) {
      send_clipboard_from_shell(shell);
    } else {
      shell.main_window().show();
    }
  };
  handlers.tray_item = [&shell](std::string_view id) {
    if (id == kTrayOpen) {
      shell.main_window().show();
    } else if (id == kTraySend) {
      send_clipboard_from_shell(shell);
    } else if (id == kTrayQuit) {
      shell.quit(0);
    }
  };
  handlers.close_requested = [&shell] {
    shell.main_window().hide();
    shell.page_events().emit("prepare-close", nlohmann::json::object());
  };
  handlers.notification_action = [&shell](const platform::NotificationAction& action) {
    if (action.action != platform::kNotificationActionOpen || !action.item_id) return;
    shell.main_window().show();
    shell.page_events().emit("content-changed", nlohmann::json{{"item_id", *action.item_id}});
  };

  const int status = shell.run(argc, argv);
  runtime->stop_and_join();
  runtime.reset();
  blocking->join();
  return status;
}

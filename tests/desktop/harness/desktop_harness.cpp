// The desktop suite's test program: the program's GTK shell and web host with the test page
// and a small command table, steered line by line over standard input and reporting on
// standard output. Every line it writes for the suite starts with "@@ ".
//
// Environment: VESSLY_TEST_APP_ID (the application id, unique per test) and VESSLY_TEST_ROOT
// (a folder for the website data, the web cache and the preview directory).
//
// Lines it reads:
//   js <id> <function body>     runs the body as an async function in the page
//   emit <event> <json>         sends an event to the page
//   snapshot <id> <png path>    writes a picture of the page
//   state <id>                  reports the window's state
//   notify <json {title, body, item_id}>   shows a desktop notification
//   show | hide | close | destroy | quit <code>
//   grab-shortcut <combination>  grabs the keys as another program would (@@ GRABBED ok|error)
// Lines it writes:
//   @@ START <json arguments>   @@ SECOND <json arguments>   @@ LOADED <uri>
//   @@ JS <id> ok <json> | @@ JS <id> error <text>            @@ SNAPSHOT <id> ok|error
//   @@ STATE <id> <json>        @@ CLOSE   @@ TRAY <item>     @@ REPORT <json>
//   @@ ACTION <json>            (a click on a notification)
// End of input quits with status 0.
//
// Started as `vessly_desktop_harness --fake-desktop-services` it plays the desktop's
// notification server and tray watcher instead (fake_services.cpp).

#include "src/platform/embedded_assets.hpp"
#include "src/platform/linux/gtk_desktop_shell.hpp"
#include "src/platform/linux/keybinder_shortcut.hpp"
#include "tests/desktop/steering/page_steering.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vessly;
using namespace vessly::test::desktop;
using nlohmann::json;
namespace fs = std::filesystem;

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

class Harness;

class TestCommands final : public platform::CommandHandler {
 public:
  explicit TestCommands(Harness& harness) : harness_(harness) {}
  ~TestCommands() override {
    for (auto& thread : threads_) thread.join();
  }
  void handle_command(std::string command, json arguments, platform::CommandReply reply) override;

 private:
  Harness& harness_;
  std::vector<std::thread> threads_;
};

class Harness {
 public:
  explicit Harness(platform::gtk::ShellOptions options)
      : shell_(std::move(options)), commands_(*this) {}

  int run(int argc, char** argv) {
    auto& handlers = shell_.handlers();
    handlers.commands = &commands_;
    handlers.setup = [this](const std::vector<std::string>& arguments) -> Result<void> {
      say(fmt::format("START {}", dump(arguments)));
      watch();
      if (!has_argument(arguments, "--minimized") && !has_argument(arguments, "--send-clipboard")) {
        show();
      }
      return {};
    };
    handlers.second_instance = [](const std::vector<std::string>& arguments, const std::string&) {
      say(fmt::format("SECOND {}", dump(arguments)));
    };
    handlers.tray_item = [this](std::string_view id) {
      say(fmt::format("TRAY {}", id));
      if (id == "open") show();
      if (id == "quit") shell_.quit(0);
    };
    handlers.notification_action = [](const platform::NotificationAction& action) {
      json record = {{"action", action.action}, {"item_id", nullptr}};
      if (action.item_id) record["item_id"] = *action.item_id;
      say(fmt::format("ACTION {}", dump(record)));
    };
    handlers.close_requested = [this] {
      shell_.main_window().hide();
      shell_.page_events().emit("prepare-close", json::object());
      say("CLOSE");
    };
    return shell_.run(argc, argv);
  }

  platform::gtk::GtkDesktopShell& shell() { return shell_; }

 private:
  void show() { shell_.main_window().show(); }

  void watch() {
    watch_input([this](const std::string& line) { handle_line(line); },
                [this] { shell_.quit(0); });
  }

  void handle_line(const std::string& line) {
    if (handle_common_line(shell_, line)) return;
    auto [word, rest] = split_word(line);
    if (word == "quit") {
      shell_.quit(rest.empty() ? 0 : std::atoi(rest.c_str()));
    } else if (word == "grab-shortcut") {
      // Holds the program's own combination, as another program on the desktop could.
      if (!grab_) grab_ = std::make_unique<platform::gtk::KeybinderShortcut>(nullptr);
      auto grabbed = grab_->register_shortcut(*platform::parse_shortcut(rest));
      say(grabbed ? std::string("GRABBED ok") : "GRABBED error " + grabbed.error().text());
    }
  }

  platform::gtk::GtkDesktopShell shell_;
  TestCommands commands_;
  std::unique_ptr<platform::gtk::KeybinderShortcut> grab_;
};

void TestCommands::handle_command(std::string command, json arguments,
                                  platform::CommandReply reply) {
  if (command == "echo") {
    reply.resolve(std::move(arguments));
  } else if (command == "fail") {
    reply.reject(Error::msg(arguments.value("text", std::string("failed"))));
  } else if (command == "later") {
    // Answered from another thread, as a command running on the runtime thread would.
    const auto delay = std::chrono::milliseconds(arguments.value("ms", 50));
    threads_.emplace_back(
        [reply = std::move(reply), arguments = std::move(arguments), delay]() mutable {
          std::this_thread::sleep_for(delay);
          reply.resolve(std::move(arguments));
        });
  } else if (command == "drop") {
    // The reply goes unanswered.
  } else if (command == "emit") {
    harness_.shell().page_events().emit(arguments.value("event", std::string()),
                                        arguments.value("payload", json::object()));
    reply.resolve(nullptr);
  } else if (command == "report") {
    say(fmt::format("REPORT {}", dump(arguments)));
    reply.resolve(nullptr);
  } else {
    reply.reject(Error::msg(fmt::format("unknown command {}", command)));
  }
}

}  // namespace

namespace vessly::test::desktop {
int run_fake_desktop_services();
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fake-desktop-services") {
    return vessly::test::desktop::run_fake_desktop_services();
  }
  const char* app_id = std::getenv("VESSLY_TEST_APP_ID");
  const char* root = std::getenv("VESSLY_TEST_ROOT");
  if (app_id == nullptr || root == nullptr) {
    std::fputs("VESSLY_TEST_APP_ID and VESSLY_TEST_ROOT must be set\n", stderr);
    return 2;
  }
  platform::gtk::ShellOptions options;
  options.application_id = app_id;
  options.tray_items = {{"open", "打开收件箱"}, {"send", "发送剪贴板"}, {"quit", "退出"}};
  options.web.data_dir = fs::path(root) / "data" / "webview";
  options.web.cache_dir = fs::path(root) / "cache" / "webview";
  options.web.preview_dir = fs::path(root) / "cache" / "preview";
  options.web.assets = platform::embedded_assets();
  options.web.console_to_stdout = true;
  options.web.view_created = [](WebKitWebView* view) { report_page_loads(view); };
  Harness harness(std::move(options));
  return harness.run(argc, argv);
}

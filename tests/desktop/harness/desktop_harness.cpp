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

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vessly;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHookedKey = "harness-hooked";

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string text = line;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fputs(("@@ " + text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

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
      watch_input();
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
  void show() {
    shell_.main_window().show();
    auto* host = shell_.web_host();
    if (host == nullptr) return;
    for (auto* view : host->views()) {
      if (g_object_get_data(G_OBJECT(view), kHookedKey) != nullptr) continue;
      g_object_set_data(G_OBJECT(view), kHookedKey, GINT_TO_POINTER(1));
      g_signal_connect(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                           say(fmt::format("LOADED {}", webkit_web_view_get_uri(loaded)));
                         }
                       }),
                       nullptr);
    }
  }

  WebKitWebView* view() {
    auto* host = shell_.web_host();
    if (host == nullptr || host->views().empty()) return nullptr;
    return host->views().back();
  }

  void watch_input() {
    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch(
        channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](GIOChannel* source, GIOCondition, gpointer self) -> gboolean {
          gchar* line = nullptr;
          gsize length = 0;
          const auto status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
          if (status == G_IO_STATUS_AGAIN) return TRUE;
          if (status != G_IO_STATUS_NORMAL) {
            static_cast<Harness*>(self)->shell_.quit(0);
            return FALSE;
          }
          std::string text(line, length);
          g_free(line);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          static_cast<Harness*>(self)->handle_line(text);
          return TRUE;
        },
        this);
    g_io_channel_unref(channel);
  }

  static std::pair<std::string, std::string> split_word(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return {std::string(text), ""};
    return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
  }

  void handle_line(const std::string& line) {
    auto [word, rest] = split_word(line);
    if (word == "js") {
      auto [id, body] = split_word(rest);
      run_script(id, body);
    } else if (word == "emit") {
      auto [event, payload] = split_word(rest);
      shell_.page_events().emit(event, json::parse(payload, nullptr, false));
    } else if (word == "snapshot") {
      auto [id, path] = split_word(rest);
      snapshot(id, path);
    } else if (word == "state") {
      GtkWidget* window = shell_.window_widget();
      json state = {
          {"exists", window != nullptr},
          {"visible", window != nullptr && gtk_widget_get_visible(window)},
          {"views", shell_.web_host() != nullptr ? shell_.web_host()->views().size() : 0}};
      if (window != nullptr) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        state["width"] = width;
        state["height"] = height;
      }
      say(fmt::format("STATE {} {}", rest, dump(state)));
    } else if (word == "notify") {
      const auto request = json::parse(rest, nullptr, false);
      platform::NotificationRequest notification;
      notification.title = request.value("title", std::string());
      notification.body = request.value("body", std::string());
      if (request.contains("item_id")) notification.item_id = request["item_id"].get<std::string>();
      shell_.notifications().show(notification);
    } else if (word == "show") {
      show();
    } else if (word == "hide") {
      shell_.main_window().hide();
    } else if (word == "close") {
      if (GtkWidget* window = shell_.window_widget()) gtk_window_close(GTK_WINDOW(window));
    } else if (word == "destroy") {
      shell_.main_window().destroy();
    } else if (word == "quit") {
      shell_.quit(rest.empty() ? 0 : std::atoi(rest.c_str()));
    }
  }

  struct Pending {
    std::string id;
    std::string path;
  };

  void run_script(const std::string& id, const std::string& body) {
    WebKitWebView* target = view();
    if (target == nullptr) {
      say(fmt::format("JS {} error no view", id));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        target, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            say(fmt::format("JS {} error {}", pending->id,
                            error != nullptr ? error->message : "?"));
            g_clear_error(&error);
            return;
          }
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          say(fmt::format("JS {} ok {}", pending->id, text != nullptr ? text : "null"));
          g_free(text);
          g_object_unref(value);
        },
        new Pending{id, ""});
  }

  void snapshot(const std::string& id, const std::string& path) {
    WebKitWebView* target = view();
    if (target == nullptr) {
      say(fmt::format("SNAPSHOT {} error", id));
      return;
    }
    webkit_web_view_get_snapshot(
        target, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          const bool written =
              surface != nullptr &&
              cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface != nullptr) cairo_surface_destroy(surface);
          say(fmt::format("SNAPSHOT {} {}", pending->id, written ? "ok" : "error"));
        },
        new Pending{id, path});
  }

  platform::gtk::GtkDesktopShell shell_;
  TestCommands commands_;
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
  Harness harness(std::move(options));
  return harness.run(argc, argv);
}

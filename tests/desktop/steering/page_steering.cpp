/*
 * Turns text commands into actions on a running GTK shell and writes what happened as lines on
 * standard output. watch_input delivers the input line by line from the GLib main loop, and
 * handle_common_line splits off the first word and acts on the shell or its newest page. Scripts
 * and snapshots finish in later callbacks, so their answers may come after those of commands sent
 * later; the id given with the command ties an answer to its request. Page loads and script
 * dialogs are reported without being asked for, once report_page_loads is connected to a view.
 */
#include "tests/desktop/steering/page_steering.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

// Carried through WebKit's asynchronous calls as their user data: allocated at the call, owned and
// freed by the completion callback. A script leaves the path empty.
struct Pending {
  std::string id;
  std::string path;
};

struct InputWatch {
  std::function<void(const std::string&)> line;
  std::function<void()> ended;
};

// The last entry of the host's list, or null while there is no host or no page. Both users answer
// null with an error line, so the suite still gets a reply.
WebKitWebView* newest_view(platform::gtk::GtkDesktopShell& shell) {
  auto* host = shell.web_host();
  if (host == nullptr || host->views().empty()) return nullptr;
  return host->views().back();
}

// The text is the body of an async function, so it may use await and must use return to hand back
// a value.
void run_script(WebKitWebView* view, const std::string& id, const std::string& body) {
  if (view == nullptr) {
    say(fmt::format("JS {} error no view", id));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back first, so the early return below frees it too.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // No value means the script threw, its promise was rejected or the call itself failed; the
        // error then holds the message.
        if (value == nullptr) {
          say(fmt::format("JS {} error {}", pending->id, error != nullptr ? error->message : "?"));
          g_clear_error(&error);
          return;
        }
        // Undefined has no JSON form, so a body without a return is reported as "JS <id> ok null".
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        say(fmt::format("JS {} ok {}", pending->id, text != nullptr ? text : "null"));
        g_free(text);
        g_object_unref(value);
      },
      new Pending{id, ""});
}

// Captures only the visible part of the page, so the picture's size follows the window.
void snapshot(WebKitWebView* view, const std::string& id, const std::string& path) {
  if (view == nullptr) {
    say(fmt::format("SNAPSHOT {} error", id));
    return;
  }
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A failed capture and a file that cannot be written both end as "error"; the cause is not
        // reported.
        const bool written =
            surface != nullptr &&
            cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface != nullptr) cairo_surface_destroy(surface);
        say(fmt::format("SNAPSHOT {} {}", pending->id, written ? "ok" : "error"));
      },
      new Pending{id, path});
}

// Width and height are present only while the window exists, so a reader must check "exists"
// before using them.
json window_state(platform::gtk::GtkDesktopShell& shell) {
  GtkWidget* window = shell.window_widget();
  json state = {{"exists", window != nullptr},
                {"visible", window != nullptr && gtk_widget_get_visible(window)},
                {"views", shell.web_host() != nullptr ? shell.web_host()->views().size() : 0}};
  if (window != nullptr) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    state["width"] = width;
    state["height"] = height;
  }
  return state;
}

}  // namespace

void say(const std::string& line) {
  // One lock for all callers keeps two lines from mixing.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string text = line;
  // The reader takes one line as one message, and script errors or dialog texts may contain line
  // breaks.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fputs(("@@ " + text + "\n").c_str(), stdout);
  // Standard output into a pipe is buffered in full; without the flush the suite would wait for a
  // line still held here.
  std::fflush(stdout);
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Splits at the first space only, so the rest keeps its own spaces: "js 7 return 1" gives "js" and
// "7 return 1", and a second split gives "7" and "return 1". Without a space the second part is
// empty.
std::pair<std::string, std::string> split_word(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

namespace {

struct ShownDialog {
  WebKitWebView* view;
  std::string line;
};

// Once the web view has put its dialog up (the default handler runs after this one), so that
// what the suite types reaches it.
gboolean report_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  // In the order of WebKitScriptDialogType, whose value is the index; a value past the end is
  // reported as "other".
  static constexpr const char* kKinds[] = {"alert", "confirm", "prompt", "leave"};
  const auto index = static_cast<std::size_t>(webkit_script_dialog_get_dialog_type(dialog));
  // The message is copied into the line now, and the reference keeps the view alive until the idle
  // callback releases it.
  auto* shown = new ShownDialog{
      WEBKIT_WEB_VIEW(g_object_ref(view)),
      fmt::format("DIALOG {} {}", index < std::size(kKinds) ? kKinds[index] : "other",
                  webkit_script_dialog_get_message(dialog))};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<ShownDialog> shown(static_cast<ShownDialog*>(data));
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(shown->view));
        GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
        say(fmt::format("{} (focus {})", shown->line,
                        focus != nullptr ? G_OBJECT_TYPE_NAME(focus) : "none"));
        g_object_unref(shown->view);
        return G_SOURCE_REMOVE;
      },
      shown);
  // FALSE lets the signal go on to the web view's default handler, which shows the dialog.
  return FALSE;
}

}  // namespace

void report_page_loads(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       say(fmt::format("LOADED {}", webkit_web_view_get_uri(loaded)));
                     }
                   }),
                   nullptr);
  // The page's alert, confirm and prompt: reported, then shown by the web view as always.
  g_signal_connect(view, "script-dialog", G_CALLBACK(report_script_dialog), nullptr);
}

void watch_input(std::function<void(const std::string&)> line, std::function<void()> ended) {
  GIOChannel* channel = g_io_channel_unix_new(0);
  // No encoding: bytes pass through unconverted, so input that is not valid UTF-8 does not fail
  // the read.
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  // The watch lives as long as the input does; the process ends soon after.
  auto* watch = new InputWatch{std::move(line), std::move(ended)};
  g_io_add_watch_full(
      channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<InputWatch*>(data);
        gchar* text = nullptr;
        gsize length = 0;
        const auto status = g_io_channel_read_line(source, &text, &length, nullptr, nullptr);
        // No full line yet: keep the watch and try again on the next wake-up.
        if (status == G_IO_STATUS_AGAIN) return TRUE;
        // End of input or a read error. Returning FALSE removes the watch, so `ended` runs once,
        // and the destroy function below then frees the InputWatch.
        if (status != G_IO_STATUS_NORMAL) {
          if (self->ended) self->ended();
          return FALSE;
        }
        std::string received(text, length);
        g_free(text);
        while (!received.empty() && (received.back() == '\n' || received.back() == '\r')) {
          received.pop_back();
        }
        if (self->line) self->line(received);
        return TRUE;
      },
      watch, +[](gpointer data) { delete static_cast<InputWatch*>(data); });
  g_io_channel_unref(channel);
}

// True means only that the word was known: "close" or "resize" without a window does nothing and
// still returns true.
bool handle_common_line(platform::gtk::GtkDesktopShell& shell, const std::string& line) {
  auto [word, rest] = split_word(line);
  if (word == "js") {
    auto [id, body] = split_word(rest);
    run_script(newest_view(shell), id, body);
  } else if (word == "emit") {
    auto [event, payload] = split_word(rest);
    shell.page_events().emit(event, json::parse(payload, nullptr, false));
  } else if (word == "snapshot") {
    auto [id, path] = split_word(rest);
    snapshot(newest_view(shell), id, path);
  } else if (word == "state") {
    say(fmt::format("STATE {} {}", rest, dump(window_state(shell))));
  } else if (word == "notify") {
    const auto request = json::parse(rest, nullptr, false);
    platform::NotificationRequest notification;
    notification.title = request.value("title", std::string());
    notification.body = request.value("body", std::string());
    // An absent or null item_id leaves the notification's field unset.
    if (request.contains("item_id") && request["item_id"].is_string()) {
      notification.item_id = request["item_id"].get<std::string>();
    }
    shell.notifications().show(notification);
  } else if (word == "show") {
    shell.main_window().show();
  } else if (word == "hide") {
    shell.main_window().hide();
  } else if (word == "close") {
    // Goes through the window's delete-event, whose handler may refuse or hide instead; "destroy"
    // below does not ask.
    if (GtkWidget* window = shell.window_widget()) gtk_window_close(GTK_WINDOW(window));
  } else if (word == "resize") {
    auto [width, height] = split_word(rest);
    if (GtkWidget* window = shell.window_widget()) {
      gtk_window_resize(GTK_WINDOW(window), std::atoi(width.c_str()), std::atoi(height.c_str()));
    }
  } else if (word == "destroy") {
    shell.main_window().destroy();
  } else {
    // Nothing was done or written, so the calling program can try the line against its own words.
    return false;
  }
  return true;
}

}  // namespace vessly::test::desktop

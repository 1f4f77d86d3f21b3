// The real program, steered by the desktop suite: run_program with a test hook that reports
// the start, every page load, and answers the suite's lines on standard input (the common set
// of steering/page_steering.hpp and the lines below). Built twice: with the test page
// (vessly_steered_program) and with the interface itself (vessly_steered_interface).
//
// Environment: VESSLY_TEST_APP_ID, the application id on the session bus (unique per test);
// the program's folders come from the XDG variables as always.
//
// Extra lines read:
//   press-shortcut              plays Ctrl+Alt+S on the X server, as a keyboard would
//   choose-files <json paths>   picks the files (the only ones in their folder) in the open
//                               file dialog and accepts it, as a user would
//   hold-clipboard              owns the CLIPBOARD from a connection of its own that never
//                               answers, as a program that hangs would
//   release-clipboard           closes that connection, giving the CLIPBOARD up
//   drag <json {uris, text}>    drags from a window of its own onto the middle of the main
//                               window with the X server's pointer: a URI list when `uris` is
//                               given, else `text`
// Extra lines written:
//   @@ START <json arguments>   once the program's setup step has run
//   @@ PRESSED ok|error
//   @@ CHOSE ok|none|error      none: no file dialog is open
//   @@ DRAGGED ok|error         once the pointer has been released over the main window
//   @@ HELD ok|error   @@ RELEASED ok

#include "src/platform/linux/gtk_desktop_shell.hpp"
#include "src/platform/linux/program.hpp"
#include "tests/desktop/steering/page_steering.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace vessly;
using namespace vessly::test::desktop;

bool press_clipboard_shortcut() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(x, XK_Alt_L);
  const KeyCode s = XKeysymToKeycode(x, XK_s);
  if (control == 0 || alt == 0 || s == 0) return false;
  bool sent = true;
  for (const KeyCode code : {control, alt, s}) sent = sent && XTestFakeKeyEvent(x, code, True, 0);
  for (const KeyCode code : {s, alt, control}) {
    sent = sent && XTestFakeKeyEvent(x, code, False, 0);
  }
  XFlush(x);
  return sent;
}

// The file dialog the program shows (GTK's own where no portal runs), or null.
GtkFileChooser* open_file_dialog() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Selects everything in the folder of `paths` and accepts once the dialog shows them selected (its
// folder loads asynchronously), checking every 50 ms for at most 10 s.
void choose_files(const nlohmann::json& paths) {
  GtkFileChooser* dialog = open_file_dialog();
  if (dialog == nullptr || !paths.is_array() || paths.empty()) {
    say(dialog == nullptr ? "CHOSE none" : "CHOSE error");
    return;
  }
  const std::string first = paths[0].get<std::string>();
  gchar* folder = g_path_get_dirname(first.c_str());
  gtk_file_chooser_set_current_folder(dialog, folder);
  g_free(folder);
  struct Choice {
    GtkFileChooser* dialog;
    std::vector<std::string> paths;
    int checks = 0;
  };
  auto* choice = new Choice{GTK_FILE_CHOOSER(g_object_ref(dialog)), {}, 0};
  for (const auto& path : paths) choice->paths.push_back(path.get<std::string>());
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Choice*>(data);
        // Selecting one file unselects the others; the folder holds only the files to choose.
        gtk_file_chooser_select_all(pending->dialog);
        std::vector<std::string> selected;
        GSList* names = gtk_file_chooser_get_filenames(pending->dialog);
        for (GSList* name = names; name != nullptr; name = name->next) {
          selected.emplace_back(static_cast<const char*>(name->data));
        }
        g_slist_free_full(names, g_free);
        if (selected.size() == pending->paths.size()) {
          gtk_dialog_response(GTK_DIALOG(pending->dialog), GTK_RESPONSE_ACCEPT);
          say("CHOSE ok");
        } else if (++pending->checks < 200) {
          return G_SOURCE_CONTINUE;
        } else {
          say("CHOSE error");
        }
        g_object_unref(pending->dialog);
        delete pending;
        return G_SOURCE_REMOVE;
      },
      choice);
}

// The connection that owns the CLIPBOARD and never reads its requests.
Display* silent_owner = nullptr;

bool hold_clipboard() {
  if (silent_owner == nullptr) silent_owner = XOpenDisplay(nullptr);
  if (silent_owner == nullptr) return false;
  const Window window =
      XCreateSimpleWindow(silent_owner, DefaultRootWindow(silent_owner), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(silent_owner, "CLIPBOARD", False);
  XSetSelectionOwner(silent_owner, clipboard, window, CurrentTime);
  XSync(silent_owner, False);
  return XGetSelectionOwner(silent_owner, clipboard) == window;
}

void release_clipboard() {
  if (silent_owner != nullptr) XCloseDisplay(silent_owner);
  silent_owner = nullptr;
}

// One drag played on the X server: the pointer presses on a source window of its own, moves in
// steps to the middle of the main window and lets go there.
struct DragPlan {
  GtkWidget* source = nullptr;
  std::vector<std::string> uris;
  std::string text;
  int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  int step = 0;
};

constexpr int kDragSteps = 12;

void move_pointer(Display* x, int to_x, int to_y) {
  XTestFakeMotionEvent(x, -1, to_x, to_y, 0);
  XFlush(x);
}

gboolean drag_step(gpointer data) {
  auto* plan = static_cast<DragPlan*>(data);
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const int step = plan->step++;
  if (step == 0) {
    move_pointer(x, plan->from_x, plan->from_y);
  } else if (step == 1) {
    XTestFakeButtonEvent(x, 1, True, 0);
    XFlush(x);
  } else if (step <= kDragSteps + 1) {
    const int done = step - 1;
    move_pointer(x, plan->from_x + (plan->to_x - plan->from_x) * done / kDragSteps,
                 plan->from_y + (plan->to_y - plan->from_y) * done / kDragSteps);
  } else if (step <= kDragSteps + 4) {
    // A few motions at the target, as a hand settles.
    move_pointer(x, plan->to_x + (step % 2), plan->to_y);
  } else if (step == kDragSteps + 5) {
    XTestFakeButtonEvent(x, 1, False, 0);
    XFlush(x);
  } else {
    gtk_widget_destroy(plan->source);
    delete plan;
    say("DRAGGED ok");
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void start_drag(platform::gtk::GtkDesktopShell& shell, const nlohmann::json& request) {
  GtkWidget* main_window = shell.window_widget();
  if (main_window == nullptr || !request.is_object()) {
    say("DRAGGED error");
    return;
  }
  auto* plan = new DragPlan;
  if (request.contains("uris")) {
    for (const auto& uri : request["uris"]) plan->uris.push_back(uri.get<std::string>());
  }
  plan->text = request.value("text", std::string());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 60);
  gtk_window_move(GTK_WINDOW(window), 1120, 800);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (!plan->uris.empty()) {
    gtk_target_list_add_uri_targets(targets, 0);
  } else {
    gtk_target_list_add_text_targets(targets, 0);
  }
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                                  gpointer held) {
                     auto* dragged = static_cast<DragPlan*>(held);
                     if (!dragged->uris.empty()) {
                       std::vector<gchar*> list;
                       for (auto& uri : dragged->uris) list.push_back(uri.data());
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(data, list.data());
                     } else {
                       gtk_selection_data_set_text(data, dragged->text.c_str(), -1);
                     }
                   }),
                   plan);
  gtk_widget_show_all(window);
  plan->source = window;
  plan->from_x = 1180;
  plan->from_y = 830;
  gint x = 0;
  gint y = 0;
  gdk_window_get_origin(gtk_widget_get_window(main_window), &x, &y);
  plan->to_x = x + gtk_widget_get_allocated_width(main_window) / 2;
  plan->to_y = y + gtk_widget_get_allocated_height(main_window) / 2;
  // The source window is mapped before the first step.
  g_timeout_add(60, &drag_step, plan);
}

}  // namespace

int main(int argc, char** argv) {
  platform::gtk::ProgramHooks hooks;
  if (const char* id = std::getenv("VESSLY_TEST_APP_ID")) hooks.application_id = id;
  hooks.console_to_stdout = true;
  hooks.view_created = [](WebKitWebView* view) { report_page_loads(view); };
  hooks.started = [](platform::gtk::ProgramParts& parts) {
    say(fmt::format("START {}", dump(parts.arguments)));
    auto* shell = &parts.shell;
    watch_input(
        [shell](const std::string& line) {
          if (handle_common_line(*shell, line)) return;
          if (line == "press-shortcut") {
            say(fmt::format("PRESSED {}", press_clipboard_shortcut() ? "ok" : "error"));
          } else if (line.starts_with("choose-files ")) {
            choose_files(nlohmann::json::parse(line.substr(13), nullptr, false));
          } else if (line == "hold-clipboard") {
            say(fmt::format("HELD {}", hold_clipboard() ? "ok" : "error"));
          } else if (line == "release-clipboard") {
            release_clipboard();
            say("RELEASED ok");
          } else if (line.starts_with("drag ")) {
            start_drag(*shell, nlohmann::json::parse(line.substr(5), nullptr, false));
          }
        },
        // The program's own exit rules hold: the end of the input does not end it.
        nullptr);
  };
  return platform::gtk::run_program(argc, argv, hooks);
}

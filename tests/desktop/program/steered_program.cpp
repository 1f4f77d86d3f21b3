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
// Extra lines written:
//   @@ START <json arguments>   once the program's setup step has run
//   @@ PRESSED ok|error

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
#include <string>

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
          }
        },
        // The program's own exit rules hold: the end of the input does not end it.
        nullptr);
  };
  return platform::gtk::run_program(argc, argv, hooks);
}

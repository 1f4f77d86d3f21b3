#pragma once

// The whole program behind `main`: the GTK desktop shell with the embedded interface, the
// application state `Runtime`, the runtime thread beside the UI thread, the command
// dispatcher, the global shortcut, the start-up task and the background tasks, and the
// handlers that join them (second launch, tray menu, notification clicks, window close).
//
// A test program links the same function and steers it through `ProgramHooks`: it picks an
// application id of its own (tests share one session bus), sees every web view as it is made,
// and is handed the running program's parts on the UI thread once the main loop turns.
//
// Exit: only the tray's "quit", SIGTERM and SIGINT end the main loop (closing or destroying
// the window never does). Then the runtime thread is stopped and joined, its suspended tasks
// are destroyed, the application state goes (closing the database pools and joining their
// workers), and the blocking pool is joined last.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace vessly::app {
class Runtime;
}

namespace vessly::platform::gtk {

class GtkDesktopShell;

// The program's application id: the single-instance name on the session bus.
inline constexpr std::string_view kApplicationId = "app.vessly.client";

// The command-line arguments the program understands (exact and case-sensitive).
inline constexpr std::string_view kArgumentMinimized = "--minimized";
inline constexpr std::string_view kArgumentSendClipboard = "--send-clipboard";

// The running program as a test sees it, on the UI thread.
struct ProgramParts {
  GtkDesktopShell& shell;
  std::shared_ptr<app::Runtime> runtime;
  // The runtime thread's executor: where the program's tasks run.
  boost::asio::any_io_executor runtime_executor;
  // The first launch's command line (the program path first).
  const std::vector<std::string>& arguments;
};

struct ProgramHooks {
  // The application id on the session bus; kApplicationId when empty.
  std::string application_id;
  // Copies the page's console messages to standard output.
  bool console_to_stdout = false;
  // Called once on the UI thread when the first instance's main loop runs, right after the
  // program's own setup step (the tray is up, the window shown unless started hidden, the
  // start-up and background tasks started).
  std::function<void(ProgramParts& parts)> started;
  // Called on the UI thread for every web view as it is made (each time the main window is
  // created), before its page starts loading.
  std::function<void(WebKitWebView* view)> view_created;
};

// Whether the main window stays hidden at start: true when any argument (the program path
// included) is exactly "--send-clipboard" or "--minimized".
bool launched_hidden(const std::vector<std::string>& arguments);

// Whether the exact argument "--send-clipboard" is on the command line.
bool asks_clipboard_send(const std::vector<std::string>& arguments);

// Runs the program on the calling (main) thread and returns the process's exit status: the
// code of the tray's "quit" (0), 0 for SIGTERM or SIGINT, 0 in a later launch that handed its
// command line to the running instance, 1 when the shell cannot be built (no display, no
// session bus, no data folders), after "Vessly failed to start" on standard error.
int run_program(int argc, char** argv, const ProgramHooks& hooks = {});

}  // namespace vessly::platform::gtk

#pragma once

// Steering a running shell from a test over standard input and reporting on standard output,
// shared by the desktop suite's test programs. Every line written for the suite starts with
// "@@ ". All of it runs on the UI thread.
//
// Lines read (the common set; a program may add its own):
//   js <id> <function body>     runs the body as an async function in the newest page
//   emit <event> <json>         sends an event to every page
//   snapshot <id> <png path>    writes a picture of the newest page
//   state <id>                  reports the main window's state
//   notify <json {title, body, item_id}>   shows a desktop notification
//   show | hide | close | destroy          the main window (close asks as the title bar does)
//   resize <width> <height>                asks the main window for another size
// Lines written:
//   @@ LOADED <uri>             a page finished loading
//   @@ DIALOG <kind> <message>  the page opened an alert, confirm or prompt (kind: alert,
//                               confirm, prompt, leave), shown by the web view as always
//   @@ JS <id> ok <json> | @@ JS <id> error <text>
//   @@ SNAPSHOT <id> ok|error   @@ STATE <id> <json {exists, visible, views, width, height}>

#include "src/platform/linux/gtk_desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

typedef struct _WebKitWebView WebKitWebView;

namespace vessly::test::desktop {

// Writes "@@ " and `line` (line breaks turned into spaces) to standard output, flushed.
void say(const std::string& line);

// JSON text that never throws on invalid UTF-8.
std::string dump(const nlohmann::json& value);

std::pair<std::string, std::string> split_word(std::string_view text);

// Reports "@@ LOADED <uri>" each time `view` finishes loading a page.
void report_page_loads(WebKitWebView* view);

// Calls `line` for each line of standard input (without its line break); `ended` once input
// ends.
void watch_input(std::function<void(const std::string&)> line, std::function<void()> ended);

// Handles one of the common lines above on `shell`. False for a line it does not know.
bool handle_common_line(platform::gtk::GtkDesktopShell& shell, const std::string& line);

}  // namespace vessly::test::desktop

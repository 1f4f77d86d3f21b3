#pragma once

// The clipboard send started outside the window (the tray's "send", the global shortcut, the
// start argument "--send-clipboard" and a second launch with it). It reports to nobody: a
// success shows a desktop notification, a failure leaves its text as the notice that the
// interface fetches with `get_notice`, brings the main window forward and emits "notice".

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/app/events.hpp"
#include "src/app/runtime.hpp"

namespace vessly::shell {

// The title of the program's desktop notifications.
inline constexpr std::string_view kProductName = "Vessly";
// The success notification's body follows the count of queued tasks.
inline constexpr std::string_view kTextQueuedSuffix = " 项已加入发送队列";

// Brings the main window to the front, creating it when needed. Called from the runtime
// thread; the implementation hands the request to the UI thread and returns at once.
using ShowMainWindow = std::function<void()>;

// The notification of a shell send that queued `count` tasks: title "Vessly", body the count
// in decimal followed by " 项已加入发送队列".
app::DesktopNotification queued_notification(std::size_t count);

// Restores the session (its outcome ignored), then sends the clipboard. On success shows the
// queued notification whatever the notification setting says; on failure puts the error's
// text in the notice slot (replacing an older one), calls `show_main_window` and emits
// "notice" with {}.
boost::asio::awaitable<void> send_clipboard_from_shell(std::shared_ptr<app::Runtime> app,
                                                       ShowMainWindow show_main_window);

// Starts send_clipboard_from_shell on `runtime` and returns at once; nobody waits for it.
// Callable from any thread.
void spawn_send_clipboard(std::shared_ptr<app::Runtime> app, boost::asio::any_io_executor runtime,
                          ShowMainWindow show_main_window);

}  // namespace vessly::shell

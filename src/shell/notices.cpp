#include "src/shell/notices.hpp"

#include "src/clipboard/clipboard.hpp"
#include "src/session/restore.hpp"

#include "core/base/async/runtime.hpp"

#include <fmt/format.h>

#include <utility>

namespace vessly::shell {

app::DesktopNotification queued_notification(std::size_t count) {
  app::DesktopNotification notification;
  notification.title = std::string(kProductName);
  notification.body = fmt::format("{}{}", count, kTextQueuedSuffix);
  return notification;
}

boost::asio::awaitable<void> send_clipboard_from_shell(std::shared_ptr<app::Runtime> app,
                                                       ShowMainWindow show_main_window) {
  // A saved login is signed in first if it was not yet; whatever came of it, the send itself
  // says what the user needs to know.
  (void)co_await session::restore_session(*app);
  auto sent = co_await clipboard::send_clipboard_content(*app);
  if (sent) {
    app->shell().show_notification(queued_notification(sent->size()));
    co_return;
  }
  app->set_pending_notice(sent.error().text());
  if (show_main_window) show_main_window();
  app->shell().emit(app::kEventNotice, nlohmann::json::object());
}

void spawn_send_clipboard(std::shared_ptr<app::Runtime> app, boost::asio::any_io_executor runtime,
                          ShowMainWindow show_main_window) {
  spawn(runtime, send_clipboard_from_shell(std::move(app), std::move(show_main_window)));
}

}  // namespace vessly::shell

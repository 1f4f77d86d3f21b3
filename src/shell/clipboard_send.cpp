/*
 * Looks up the current runtime first, so a missing session is reported ahead of the send's own
 * refusal.
 */
#include "src/shell/clipboard_send.hpp"

#include "src/session/session_runtime.hpp"

namespace vessly::shell {

boost::asio::awaitable<Result<std::vector<std::string>>> send_clipboard_content(app::Runtime& app) {
  auto live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  co_return Error::msg(std::string(kTextClipboardSendUnavailable));
}

}  // namespace vessly::shell

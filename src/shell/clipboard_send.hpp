#pragma once

// Sending what the clipboard holds: reads the clipboard and queues its content as outbox tasks
// of the signed-in runtime, answering the ids of the queued tasks. The clipboard itself is not
// read yet: after the session check, every send fails with kTextClipboardSendUnavailable.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"

namespace vessly::shell {

inline constexpr std::string_view kTextClipboardSendUnavailable = "剪贴板发送尚未提供";

// The ids of the queued tasks; "请先登录" without a session, the session gate's text when the
// session has ended, kTextClipboardSendUnavailable otherwise.
boost::asio::awaitable<Result<std::vector<std::string>>> send_clipboard_content(app::Runtime& app);

}  // namespace vessly::shell

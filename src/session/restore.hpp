#pragma once

// Session restore: brings the signed-in runtime back from the saved login, or reports that
// nobody is signed in. Restoring is idempotent: whoever calls first starts the runtime, and
// every later call returns the session that is already running, or nothing once it ended.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"
#include "src/session/session_info.hpp"

namespace vessly::session {

// Sweeps expired preview copies (before the session lock, on every call), then under the
// session lock: the running session's info when one runs; nothing when it ended; otherwise the
// settings file is taken in (when valid) and the saved login started. Nothing when there is no
// usable saved login, or when the device's LAN identity was suspended under the saved token
// (the saved login is then deleted). Fails with the path resolver's text when there is no
// configuration directory, or with the runtime start's text (the saved login stays).
boost::asio::awaitable<Result<std::optional<SessionInfo>>> restore_session(app::Runtime& app);

}  // namespace vessly::session

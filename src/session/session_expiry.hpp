#pragma once

// The reaction to a session that the server no longer accepts, shared by everything that sees
// such an answer, and the check whether a session is still the one in use.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "src/app/runtime.hpp"

namespace vessly::session {

struct LiveRuntime;

// When `live` is still the runtime in the session slot: writes its LAN suspension marker,
// stops its LAN tasks and its outbox, deletes every preview copy and, when its session is
// still current, emits "session-expired" with {"message": "登录已失效，请重新登录"}. The
// runtime stays in the slot, stopped, until a sign-out or a new sign-in; the saved login is
// kept. Does nothing for a runtime that is no longer in the slot. Repeatable: two callers at
// once each run the stop steps again.
boost::asio::awaitable<void> handle_session_expired(app::Runtime& app,
                                                    std::shared_ptr<LiveRuntime> live);

// Whether the session slot holds a runtime whose server address and token are both equal to
// `session`'s.
boost::asio::awaitable<bool> session_is_current(app::Runtime& app, api::ServerSession session);

}  // namespace vessly::session

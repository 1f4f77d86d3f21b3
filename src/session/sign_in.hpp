#pragma once

// Sign-in to the account server of the user's choice (with a password, by registering with an
// invitation, or by setting a new password with a reset token), and sign-out.
//
// Both hold the session lock for their whole run, so a restore, another sign-in or a sign-out
// waits for them, server requests included. A sign-in replaces the running session only once
// the server has accepted the credentials and described the account; every failure before
// that leaves the previous session running and the saved login as it was. A sign-out always
// ends signed out locally; the server learns of it through a revocation that runs on its own.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "core/base/error.hpp"
#include "src/app/runtime.hpp"
#include "src/session/session_info.hpp"

namespace vessly::session {

inline constexpr char kTextModeInvalid[] = "登录方式无效";
inline constexpr char kTextLoginReplyInvalid[] = "登录响应无效";

// The sign-in modes.
inline constexpr char kModeLogin[] = "login";
inline constexpr char kModeRegister[] = "register";
inline constexpr char kModeReset[] = "reset";

// The arguments of a sign-in, each passed on unchanged (no trimming) but `server`. A mode
// uses only some of them; the others are empty.
struct ConnectRequest {
  std::string server;
  std::string username;
  std::string password;
  std::string invite;
  std::string reset_token;
  std::string mode;
};

// The command's arguments as the interface sends them: an object with the texts `server`,
// `username`, `password`, `invite`, `resetToken` and `mode`, read in that order. A missing
// argument, or one that is not a text, fails with a text naming it.
Result<ConnectRequest> read_connect_arguments(const nlohmann::json& arguments);

// Signs in and starts the new runtime: checks the address (trimmed of white space) and then
// the mode, sends the mode's request, checks the reply's token, asks the server for the
// account, then stops the previous runtime, saves the login and starts the runtime of the new
// session. Fails with the address check's text, kTextModeInvalid, the server exchange's
// message, kTextLoginReplyInvalid, or the runtime start's text (the previous runtime is then
// stopped and the new login stays saved). A login that the credential store refuses is no
// failure: the session is not remembered and carries the warning that says so.
boost::asio::awaitable<Result<SessionInfo>> connect(app::Runtime& app, ConnectRequest request);

// Signs out: stops the runtime, deletes the saved login and, when a runtime ran, starts the
// revocation of its session without waiting for it. Never fails.
boost::asio::awaitable<void> logout(app::Runtime& app);

// Tells the server to end `session` (POST /auth/logout with its token); whatever comes back,
// or nothing, is dropped. Ends within the client's request limit.
boost::asio::awaitable<void> revoke_server_session(api::ServerSession session);

// `text` without leading and trailing Unicode white space.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace vessly::session

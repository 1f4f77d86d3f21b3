/*
 * Turns the sign-in command's arguments into requests to the account server, and replaces or takes
 * down the running session. Arguments become a ConnectRequest, its mode picks a path and a body,
 * and the reply's token joins the checked address to form the session that is then saved and
 * started. Signing in and signing out both take the app's session lock first and keep it in a
 * local guard. In a sign-in, each step that the server can refuse comes before the old runtime is
 * stopped.
 */
#include "src/session/sign_in.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/utf8.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/saved_login.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {
namespace {

namespace asio = boost::asio;

constexpr char kTextArgumentMissing[] = "argument `{}` is missing";
constexpr char kTextArgumentNotText[] = "argument `{}` must be a string";

constexpr char kLoginPath[] = "/auth/login";
constexpr char kRegisterPath[] = "/auth/register";
constexpr char kResetPath[] = "/auth/reset";
constexpr char kAccountPath[] = "/auth/me";
constexpr char kLogoutPath[] = "/auth/logout";

// The request of one sign-in mode: its path and its body (keys in ascending byte order, as a
// plain JSON object keeps them).
struct SignInRequest {
  std::string path;
  nlohmann::json body;
};

// Compares the mode exactly, so "Login" gives nullopt, which connect reports as kTextModeInvalid.
// Only the chosen mode's fields enter the body: a reset sends no username even if one was given.
std::optional<SignInRequest> sign_in_request(const ConnectRequest& request) {
  SignInRequest chosen;
  chosen.body = nlohmann::json::object();
  if (request.mode == kModeLogin) {
    chosen.path = kLoginPath;
    chosen.body["password"] = request.password;
    chosen.body["username"] = request.username;
  } else if (request.mode == kModeRegister) {
    chosen.path = kRegisterPath;
    chosen.body["invite"] = request.invite;
    chosen.body["password"] = request.password;
    chosen.body["username"] = request.username;
  } else if (request.mode == kModeReset) {
    chosen.path = kResetPath;
    chosen.body["password"] = request.password;
    chosen.body["reset_token"] = request.reset_token;
  } else {
    return std::nullopt;
  }
  return chosen;
}

// The token of a sign-in reply: a text member `token` (an empty text included).
std::optional<std::string> reply_token(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("token");
  // The type is checked before get, which would throw on a number or null.
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Saved make_saved(std::string server, std::string token, nlohmann::json user) {
  Saved saved;
  saved.server = std::move(server);
  saved.token = std::move(token);
  saved.user = std::move(user);
  return saved;
}

Result<std::string> text_argument(const nlohmann::json& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end()) return Error::msg(fmt::format(kTextArgumentMissing, name));
  if (!it->is_string()) return Error::msg(fmt::format(kTextArgumentNotText, name));
  return it->get<std::string>();
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  return std::string(trim_unicode_white_space(text));
}

Result<ConnectRequest> read_connect_arguments(const nlohmann::json& arguments) {
  // Anything but an object is reported like an empty one, with the first argument named: "argument
  // `server` is missing".
  if (!arguments.is_object()) return Error::msg(fmt::format(kTextArgumentMissing, "server"));
  ConnectRequest request;
  // Matched to `names` by index, so both arrays need the same order and length. The loop stops at
  // the first bad argument: with username and mode both missing, the error names username.
  std::string* targets[] = {&request.server, &request.username,    &request.password,
                            &request.invite, &request.reset_token, &request.mode};
  const char* names[] = {"server", "username", "password", "invite", "resetToken", "mode"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    Result<std::string> value = text_argument(arguments, names[i]);
    if (!value) return value.error();
    *targets[i] = std::move(*value);
  }
  return request;
}

boost::asio::awaitable<Result<SessionInfo>> connect(app::Runtime& app, ConnectRequest request) {
  Result<AsyncMutex::Guard> session_guard = co_await app.session_lock().lock();
  if (!session_guard) co_return session_guard.error();

  // The address is checked before the mode.
  const std::string server = trim_unicode_whitespace(request.server);
  Result<api::ServerSession> first = api::validate_server_url(server, "", app.http_settings());
  if (!first) co_return first.error();

  std::optional<SignInRequest> sign_in = sign_in_request(request);
  if (!sign_in) co_return Error(kTextModeInvalid);

  Result<nlohmann::json> reply = co_await api::request_json(
      *first, "POST", std::move(sign_in->path), std::move(sign_in->body));
  if (!reply) co_return reply.error();
  std::optional<std::string> token = reply_token(*reply);
  if (!token) co_return Error(kTextLoginReplyInvalid);

  // Built from first->base, the address as the check returned it, not from the text the user
  // typed. A token that the server then rejects ends the sign-in at the account request, with the
  // old runtime still running.
  Result<api::ServerSession> signed_in =
      api::validate_server_url(first->base, *token, app.http_settings());
  if (!signed_in) co_return signed_in.error();
  Result<nlohmann::json> account = co_await api::request_json(*signed_in, "GET", kAccountPath);
  if (!account) co_return account.error();

  Saved saved = make_saved(signed_in->base, *token, std::move(*account));
  // From here on the previous session is gone, whatever happens next.
  co_await stop_session_runtime(app);
  // write_saved has to read `saved` before its parts are moved into start_runtime; in the other
  // order it would write moved-from values.
  const bool remembered =
      co_await store_saved_login(app.blocking(), app.credentials_handle(), write_saved(saved));
  co_return co_await start_runtime(app, std::move(saved.server), std::move(saved.token),
                                   std::move(saved.user), remembered, true);
}

boost::asio::awaitable<void> logout(app::Runtime& app) {
  Result<AsyncMutex::Guard> session_guard = co_await app.session_lock().lock();
  // Fetched before the stop, because the session to revoke is read from it afterwards; this
  // reference keeps the object alive until then.
  std::shared_ptr<LiveRuntime> live = co_await app.session_runtime();
  co_await stop_session_runtime(app);
  co_await delete_saved_login(app.blocking(), app.credentials_handle());
  if (live) {
    api::ServerSession session = live->session();
    // The revocation works on its own copy of the session, so this reference is dropped first and
    // does not prolong the runtime's life.
    live.reset();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Nobody waits for the server: the local sign-out stands whatever it answers.
    vessly::spawn(ex, revoke_server_session(std::move(session)));
  }
}

// Takes the session by value: logout spawns this and returns, so the coroutine has to own what it
// uses.
boost::asio::awaitable<void> revoke_server_session(api::ServerSession session) {
  Result<nlohmann::json> revoked =
      co_await api::request_json(std::move(session), "POST", kLogoutPath, nlohmann::json::object());
  (void)revoked;
}

}  // namespace vessly::session

/*
 * Brings back the last session from the saved login, giving an empty optional when there is
 * nothing to resume and an error when a step it cannot do without fails. Under the session lock it
 * first looks for a runtime already in place, then applies the settings file, reads the saved
 * login, checks that the device may resume and starts the runtime. The settings read and the
 * resume check run as jobs on `app.blocking()`.
 */
#include "src/session/restore.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "core/lan/identity/identity_files.hpp"
#include "src/app/paths.hpp"
#include "src/app/preview_cache.hpp"
#include "src/app/settings.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/saved_login.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {
namespace {

// The job owns its path, so it refers to nothing in the coroutine that waits for it.
auto read_settings_job(std::filesystem::path config_dir) {
  return [config_dir = std::move(config_dir)] { return app::read_settings_file(config_dir); };
}

auto resume_allowed_job(std::filesystem::path account_dir, std::string token) {
  return [account_dir = std::move(account_dir), token = std::move(token)] {
    return lan::lan_resume_allowed(account_dir, token);
  };
}

}  // namespace

boost::asio::awaitable<Result<std::optional<SessionInfo>>> restore_session(app::Runtime& app) {
  co_await app::sweep_preview_cache(app.blocking(), app.paths(), false, app.clock());

  // Held until the function returns, so no other holder of this lock can come between the look at
  // the current runtime and the start.
  Result<AsyncMutex::Guard> session_guard = co_await app.session_lock().lock();
  if (!session_guard) co_return session_guard.error();

  {
    std::shared_ptr<LiveRuntime> live = co_await app.session_runtime();
    if (live) {
      // An ended session that is still in place gives nothing; it is not started again from the
      // saved login.
      if (live->session_ended()) co_return std::optional<SessionInfo>();
      std::optional<SessionInfo> running(live->session_info);
      co_return running;
    }
  }

  Result<std::filesystem::path> config_dir = app.paths().config_dir();
  if (!config_dir) co_return config_dir.error();
  auto settings_job = read_settings_job(*config_dir);
  Result<std::optional<app::Settings>> settings =
      co_await blocking(app.blocking(), std::move(settings_job));
  // A failed read or absent settings leave the current settings as they are and do not stop the
  // restore.
  if (settings && *settings) co_await app.replace_settings(**settings);

  std::optional<std::string> text =
      co_await load_saved_login(app.blocking(), app.credentials_handle());
  if (!text) co_return std::optional<SessionInfo>();
  Result<Saved> saved = parse_saved(*text);
  // A saved login that does not read is kept: a later sign-in replaces it.
  if (!saved) co_return std::optional<SessionInfo>();

  // Without a user id there is no account directory to look in, so the check is skipped and the
  // start goes ahead.
  if (const std::optional<std::string> user_id = user_id_text(saved->user)) {
    Result<std::filesystem::path> account_dir =
        app.paths().account_data_dir(saved->server, *user_id);
    if (account_dir) {
      auto resume_job = resume_allowed_job(*account_dir, saved->token);
      // Only a definite false removes the login; a check that fails counts as no objection.
      Result<bool> allowed = co_await blocking(app.blocking(), std::move(resume_job));
      // The device's authorisation was suspended under this very token: it needs a new
      // sign-in, so the saved login goes.
      if (allowed && !*allowed) {
        co_await delete_saved_login(app.blocking(), app.credentials_handle());
        co_return std::optional<SessionInfo>();
      }
    }
  }

  // Moves the saved parts out, so this must stay after the check, which still reads the server,
  // token and user.
  Result<SessionInfo> started = co_await start_runtime(
      app, std::move(saved->server), std::move(saved->token), std::move(saved->user), true, false);
  if (!started) co_return started.error();
  std::optional<SessionInfo> info(std::move(*started));
  co_return info;
}

}  // namespace vessly::session

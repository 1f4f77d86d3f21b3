#include "src/session/session_expiry.hpp"

#include <filesystem>
#include <utility>

#include "core/coordinator/coordinator.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/events.hpp"
#include "src/app/preview_cache.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::session {
namespace {

auto write_marker_job(std::filesystem::path marker) {
  return [marker = std::move(marker)] { lan::write_lan_suspended_marker(marker); };
}

}  // namespace

boost::asio::awaitable<void> handle_session_expired(app::Runtime& app,
                                                    std::shared_ptr<LiveRuntime> live) {
  if (!live) co_return;
  {
    std::shared_ptr<LiveRuntime> current = co_await app.session_runtime();
    // Signed out or in again meanwhile: the refusal concerns a runtime that is gone.
    if (current != live) co_return;
  }

  // The device's LAN identity stays suspended until the user signs in again.
  auto marker_job = write_marker_job(live->lan.suspension_marker);
  Result<void> marked = co_await blocking(app.blocking(), std::move(marker_job));
  (void)marked;
  co_await stop_runtime_tasks(live->lan);
  co_await outbox::stop_outbox(live->outbox);
  co_await app::sweep_preview_cache(app.blocking(), app.paths(), true, app.clock());

  const bool current = co_await session_is_current(app, live->session());
  if (current) {
    app.shell().emit(app::kEventSessionExpired,
                     app::session_expired_payload(app::kTextSessionExpired));
  }
}

boost::asio::awaitable<bool> session_is_current(app::Runtime& app, api::ServerSession session) {
  std::shared_ptr<LiveRuntime> current = co_await app.session_runtime();
  if (!current) co_return false;
  const api::ServerSession& held = current->session();
  co_return held.base == session.base&& held.token == session.token;
}

}  // namespace vessly::session

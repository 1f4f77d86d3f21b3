/*
 * Nudges the LAN loops of the current runtime, then searches on its coordinator and turns the
 * devices found into JSON; without a runtime it returns the error before any nudge.
 */
#include "src/session/lan_search.hpp"

#include <memory>
#include <utility>

#include "core/coordinator/lan_search.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {

boost::asio::awaitable<void> wake_lan_discovery(LiveRuntime& runtime) {
  const std::shared_ptr<lan::LanServicesSlot> slot = runtime.lan.services;
  if (!slot) co_return;
  // A failed lock only skips the nudge; the search still runs.
  auto held = co_await slot->mutex.lock();
  if (!held) co_return;
  if (slot->services) slot->services->wake_discovery_and_presence();
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> search_lan_devices(app::Runtime& app) {
  auto live = co_await current_runtime(app);
  if (!live) co_return live.error();
  // Held across both awaits, since the nudge takes the runtime by reference.
  std::shared_ptr<LiveRuntime> runtime = std::move(*live);

  co_await wake_lan_discovery(*runtime);

  auto found = co_await find_lan_devices(runtime->coordinator, app.clock());
  if (!found) co_return found.error();
  co_return lan_peers_json(*found);
}

}  // namespace vessly::session

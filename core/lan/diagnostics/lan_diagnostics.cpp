/*
 * Collects the LAN side's state into a plain snapshot and turns such a snapshot into the panel's
 * JSON. Gathering is a coroutine because the service slot's lock, the service figures and the
 * coordinator's link are awaited in turn, while the conversion reads nothing but its argument.
 * Services and pool are optional in the snapshot; for a missing one the conversion puts in zeros,
 * default presence figures or null, so the object has the same members either way.
 */
#include "core/lan/diagnostics/lan_diagnostics.hpp"

#include <fmt/format.h>

#include "core/base/json_record.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/pool/connection_pool.hpp"

namespace vessly::lan {
namespace {

using Json = nlohmann::json;

constexpr char kKindEthernet[] = "Ethernet";
constexpr char kKindWifi[] = "Wifi";
constexpr char kKindOther[] = "Other";

// The switch has no default, which lets a compiler warn when a new kind is not handled; such a
// value would still get "Other" from the final return.
std::string_view kind_word(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::wired:
      return kKindEthernet;
    case InterfaceKind::wireless:
      return kKindWifi;
    case InterfaceKind::other:
      break;
  }
  return kKindOther;
}

Json presence_json(const PresenceFigures& presence) {
  return Json{{"status", presence.status},
              {"hints", presence.hints},
              {"published", presence.published},
              {"problem", presence.problem}};
}

Json connections_json(const PoolFigures& pool) {
  // Null stands for no recorded problem, unlike the panel's top-level "problem", which is an empty
  // string in that case.
  Json last_error = nullptr;
  if (pool.last_problem) last_error = *pool.last_problem;
  // "live_connections" is the sum of the two kinds: 2 text and 3 file connections give 5.
  return Json{{"connected_peers", pool.connected_peers},
              {"live_connections", pool.text_connections + pool.file_connections},
              {"text_connections", pool.text_connections},
              {"file_connections", pool.file_connections},
              {"handshakes", pool.handshakes},
              {"reused", pool.reused},
              {"last_error", std::move(last_error)}};
}

}  // namespace

PresenceFigures presence_figures(const rendezvous::PresenceState& state, bool cancelled,
                                 std::size_t hints, Clock::Instant now) {
  PresenceFigures figures;
  figures.status = cancelled ? kPresenceInactive : state.status;
  figures.hints = hints;
  // The lease must end strictly after `now`: one that ends exactly at `now` counts as run out.
  figures.published = !cancelled && state.lease_until && *state.lease_until > now;
  // Copied for a cancelled presence too, so an error stays visible beside the inactive status.
  figures.problem = state.error;
  return figures;
}

boost::asio::awaitable<LanDiagnosticsSnapshot> lan_diagnostics_snapshot(
    const LanServiceHandles& lan, Coordinator& coordinator, const InterfaceProvider* interfaces,
    DiagnosticsConstants constants) {
  LanDiagnosticsSnapshot snapshot;
  if (interfaces != nullptr) snapshot.interfaces = list_eligible_interfaces(*interfaces);
  // Both flags are held by pointer, and a missing one reads as false.
  snapshot.identity_ready = lan.ready && lan.ready->load();
  snapshot.stop_requested = lan.stop_flag && lan.stop_flag->load();
  snapshot.heartbeat_seconds = kPoolHeartbeatPeriod.count();
  snapshot.platform = std::move(constants.platform);
  snapshot.app_version = std::move(constants.app_version);

  // The services' readings belong together: they are taken under one hold of the slot.
  if (const std::shared_ptr<LanServicesSlot> slot = lan.services) {
    // The local `slot` pointer keeps the mutex alive across the awaits. If the lock is not
    // obtained, `services` stays empty and the panel shows the services as not running.
    auto held = co_await slot->mutex.lock();
    if (held && slot->services) {
      ServiceFigures figures = co_await slot->services->service_figures();
      snapshot.services = std::move(figures);
    }
  }

  // The pool may already belong to later services than the figures above.
  const std::optional<LanLink> link = co_await coordinator.lan_link();
  // The link and its pool can each be missing; either way `pool` stays empty.
  if (link && link->pool) snapshot.pool = link->pool->pool_figures();
  co_return snapshot;
}

std::string interface_address_text(const InterfaceAddress& address) {
  return fmt::format("{}/{}", address.address.to_string(), address.prefix);
}

Json lan_diagnostics_json(const LanDiagnosticsSnapshot& snapshot) {
  // Both lists come from the one enumeration.
  Json addresses = Json::array();
  Json interfaces = Json::array();
  for (const LanInterface& interface : snapshot.interfaces) {
    Json own = Json::array();
    for (const InterfaceAddress& address : interface.addresses) {
      std::string text = interface_address_text(address);
      // Copied first and moved afterwards: swapping these two lines would put a moved-from string
      // into the flat list.
      addresses.push_back(text);
      own.push_back(std::move(text));
    }
    // nlohmann's `dump` throws on invalid UTF-8 by default, so the system's interface name goes
    // through `valid_utf8` before it enters the object.
    interfaces.push_back(Json{{"name", json::detail::valid_utf8(interface.name)},
                              {"index", interface.index},
                              {"kind", kind_word(interface.kind)},
                              {"addresses", std::move(own)}});
  }

  const bool running = snapshot.services.has_value();
  const PresenceFigures presence = running ? snapshot.services->presence : PresenceFigures{};
  // Added to the hints for "candidates": 3 broadcasts and 2 hints give 5.
  const std::size_t broadcasts = running ? snapshot.services->broadcasts : 0;
  const std::size_t connected = snapshot.pool ? snapshot.pool->connected_peers : 0;
  const bool authorized = snapshot.identity_ready && !snapshot.stop_requested;
  std::string problem;
  // Only the pool's problem becomes the top-level one; presence reports its own inside "presence".
  if (snapshot.pool && snapshot.pool->last_problem) problem = *snapshot.pool->last_problem;

  Json out = Json::object();
  out["schema_version"] = kDiagnosticsSchemaVersion;
  out["platform"] = snapshot.platform;
  out["app_version"] = snapshot.app_version;
  out["active_interfaces"] = running ? snapshot.services->active_interfaces : 0;
  out["addresses"] = std::move(addresses);
  out["authorized"] = authorized;
  out["broadcasts"] = broadcasts;
  // A device found both ways counts twice.
  out["candidates"] = broadcasts + presence.hints;
  out["connected_peers"] = connected;
  out["connections"] = snapshot.pool ? connections_json(*snapshot.pool) : Json(nullptr);
  out["discovery_active"] = running;
  out["heartbeat_seconds"] = snapshot.heartbeat_seconds;
  out["interfaces"] = std::move(interfaces);
  out["listeners"] = running ? snapshot.services->listeners : 0;
  out["presence"] = presence_json(presence);
  out["problem"] = std::move(problem);
  out["receiver_mode"] = running ? kReceiverPersistent : kReceiverInactive;
  out["receiving"] = running;
  out["tls_signing_ready"] = authorized;
  out["verified"] = connected;
  return out;
}

}  // namespace vessly::lan

#pragma once

// The LAN diagnostics: what the LAN side is doing at one moment, as the devices page shows it
// in its network panel and lets the user copy it. `lan_diagnostics_snapshot` gathers the
// figures of a signed-in runtime's LAN side (its interfaces, flags, running services and the
// coordinator's pool) into a `LanDiagnosticsSnapshot`; turning that into the panel's JSON
// object is a plain computation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/clock.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/rendezvous/presence_state.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::lan {

inline constexpr int kDiagnosticsSchemaVersion = 1;
// "receiver_mode" while the services run, and otherwise.
inline constexpr char kReceiverPersistent[] = "persistent";
inline constexpr char kReceiverInactive[] = "inactive";

struct LanDiagnosticsSnapshot {
  // The eligible interfaces, in enumeration order.
  std::vector<LanInterface> interfaces;
  // The LAN runtime holds an identity, and its stop has not been requested.
  bool identity_ready = false;
  bool stop_requested = false;
  // None while the LAN services do not run.
  std::optional<ServiceFigures> services;
  // None while the coordinator holds no pool.
  std::optional<PoolFigures> pool;
  // The pool's heartbeat interval.
  std::int64_t heartbeat_seconds = 0;
  // What the device says it is.
  std::string platform;
  std::string app_version;
};

// Presence's figures from its shared state: "inactive" and unpublished once the presence has
// been stopped (`cancelled`), else its status word and whether its lease lasts past `now`.
// `hints` is the number of hints that have not run out.
PresenceFigures presence_figures(const rendezvous::PresenceState& state, bool cancelled,
                                 std::size_t hints, Clock::Instant now);

// What the device says it is, for the diagnostics.
struct DiagnosticsConstants {
  std::string platform;
  std::string app_version;
};

// The figures of `lan` and `coordinator` at this moment, one after another: the eligible
// interfaces of `interfaces` (none without a provider), the runtime's two flags, the running
// services' figures under the services lock, then the pool of the coordinator's LAN link.
// Never fails.
boost::asio::awaitable<LanDiagnosticsSnapshot> lan_diagnostics_snapshot(
    const LanServiceHandles& lan, Coordinator& coordinator, const InterfaceProvider* interfaces,
    DiagnosticsConstants constants);

// An interface address as the panel writes it: the address, "/" and the prefix length.
std::string interface_address_text(const InterfaceAddress& address);

// The panel's object, its members in ascending order of their names: "active_interfaces",
// "addresses", "app_version", "authorized", "broadcasts", "candidates", "connected_peers",
// "connections", "discovery_active", "heartbeat_seconds", "interfaces", "listeners",
// "platform", "presence", "problem", "receiver_mode", "receiving", "schema_version",
// "tls_signing_ready", "verified".
nlohmann::json lan_diagnostics_json(const LanDiagnosticsSnapshot& snapshot);

}  // namespace vessly::lan

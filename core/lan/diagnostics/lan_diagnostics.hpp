#pragma once

// The LAN diagnostics: what the LAN side is doing at one moment, as the devices page shows it
// in its network panel and lets the user copy it. The figures are gathered by whoever holds
// the running services (a `LanDiagnosticsSnapshot`); turning them into the panel's JSON
// object is a plain computation here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/clock.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"
#include "core/rendezvous/presence_state.hpp"

namespace vessly::lan {

inline constexpr int kDiagnosticsSchemaVersion = 1;
// The status word of presence that does not run.
inline constexpr char kPresenceInactive[] = "inactive";
// "receiver_mode" while the services run, and otherwise.
inline constexpr char kReceiverPersistent[] = "persistent";
inline constexpr char kReceiverInactive[] = "inactive";

// What presence reports.
struct PresenceFigures {
  std::string status = kPresenceInactive;
  // Hints that have not run out.
  std::size_t hints = 0;
  // A lease is held whose deadline has not passed.
  bool published = false;
  // The last problem word; empty when none.
  std::string problem;

  bool operator==(const PresenceFigures&) const = default;
};

// What the running LAN services report.
struct ServiceFigures {
  // LAN servers, one per listening address.
  std::size_t listeners = 0;
  // Interfaces that carry a listening address.
  std::size_t active_interfaces = 0;
  // Peers in the discovered-peer table.
  std::size_t broadcasts = 0;
  PresenceFigures presence;
};

// What the connection pool reports.
struct PoolFigures {
  // Connections set up, and leases served by a connection already open.
  std::uint64_t handshakes = 0;
  std::uint64_t reused = 0;
  std::optional<std::string> last_problem;
  // Peers with a usable text or file connection, with a usable text one, with a usable file
  // one.
  std::size_t connected_peers = 0;
  std::size_t text_connections = 0;
  std::size_t file_connections = 0;
};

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

// An interface address as the panel writes it: the address, "/" and the prefix length.
std::string interface_address_text(const InterfaceAddress& address);

// The panel's object, its members in ascending order of their names: "active_interfaces",
// "addresses", "app_version", "authorized", "broadcasts", "candidates", "connected_peers",
// "connections", "discovery_active", "heartbeat_seconds", "interfaces", "listeners",
// "platform", "presence", "problem", "receiver_mode", "receiving", "schema_version",
// "tls_signing_ready", "verified".
nlohmann::json lan_diagnostics_json(const LanDiagnosticsSnapshot& snapshot);

}  // namespace vessly::lan

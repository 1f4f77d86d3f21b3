/*
 * Checks how a snapshot of the LAN runtime becomes the diagnostics JSON, and how a presence state
 * is condensed into the figures such a snapshot carries. The JSON tests start from a shared base
 * snapshot and fill in services, pool or identity as needed. Services and pool are optional parts:
 * leaving one out turns its members into zeros, false, null or an inactive status instead of
 * dropping them. The presence test passes the current time in, so lease ends are compared exactly.
 */
#include "core/lan/diagnostics/lan_diagnostics.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessly::test {
namespace {

using nlohmann::json;
namespace ip = boost::asio::ip;
using lan::InterfaceKind;
using lan::LanDiagnosticsSnapshot;
using lan::LanInterface;

// Builds an interface that is up and eligible; neither flag appears in the JSON. Addresses are
// given as text with a prefix length, and make_address throws on text that is no IP address.
LanInterface interface(std::string name, std::uint32_t index, InterfaceKind kind,
                       std::vector<std::pair<const char*, std::uint8_t>> addresses) {
  LanInterface out;
  out.name = std::move(name);
  out.index = index;
  out.up = true;
  out.eligible = true;
  out.kind = kind;
  for (const auto& [text, prefix] : addresses)
    out.addresses.push_back({ip::make_address(text), prefix});
  return out;
}

// Leaves services, pool and identity_ready at their defaults, so each test adds just the parts it
// is about.
LanDiagnosticsSnapshot base_snapshot() {
  LanDiagnosticsSnapshot snapshot;
  snapshot.interfaces = {
      interface("eth0", 2, InterfaceKind::wired, {{"192.168.1.20", 24}, {"fe80::1", 64}}),
      interface("wlan0", 3, InterfaceKind::wireless, {{"10.0.0.7", 8}}),
  };
  snapshot.heartbeat_seconds = 10;
  snapshot.platform = "linux";
  snapshot.app_version = "0.2.10";
  return snapshot;
}

TEST(LanDiagnostics, AStoppedRuntimeShowsNothingRunning) {
  LanDiagnosticsSnapshot snapshot = base_snapshot();
  // The identity was ready, but the runtime's stop has been requested.
  snapshot.identity_ready = true;
  // This flag wins over identity_ready: authorized and tls_signing_ready both come out false.
  snapshot.stop_requested = true;

  const json diagnostics = lan::lan_diagnostics_json(snapshot);

  // The whole object, members in ascending order of their names.
  EXPECT_EQ(
      diagnostics.dump(),
      R"({"active_interfaces":0,"addresses":["192.168.1.20/24","fe80::1/64","10.0.0.7/8"],)"
      R"("app_version":"0.2.10","authorized":false,"broadcasts":0,"candidates":0,)"
      R"("connected_peers":0,"connections":null,"discovery_active":false,)"
      R"("heartbeat_seconds":10,"interfaces":[)"
      R"({"addresses":["192.168.1.20/24","fe80::1/64"],"index":2,"kind":"Ethernet","name":"eth0"},)"
      R"({"addresses":["10.0.0.7/8"],"index":3,"kind":"Wifi","name":"wlan0"}],)"
      R"("listeners":0,"platform":"linux",)"
      R"("presence":{"hints":0,"problem":"","published":false,"status":"inactive"},)"
      R"("problem":"","receiver_mode":"inactive","receiving":false,"schema_version":1,)"
      R"("tls_signing_ready":false,"verified":0})");
}

TEST(LanDiagnostics, RunningServicesWithTwoConnectedPeers) {
  LanDiagnosticsSnapshot snapshot = base_snapshot();
  snapshot.identity_ready = true;
  lan::ServiceFigures services;
  services.listeners = 3;
  services.active_interfaces = 2;
  // One broadcast plus the two presence hints below make the expected 3 candidates.
  services.broadcasts = 1;
  services.presence = {"ready", 2, true, "server_lease_invalid"};
  snapshot.services = services;
  // One peer with only a usable text connection, one with both.
  lan::PoolFigures pool;
  pool.handshakes = 4;
  pool.reused = 9;
  // The pool's problem is the one shown at the top level; the presence problem set above stays
  // inside the presence object.
  pool.last_problem = "heartbeat";
  pool.connected_peers = 2;
  // Two text connections and one file connection give live_connections 3, though just two peers
  // are connected.
  pool.text_connections = 2;
  pool.file_connections = 1;
  snapshot.pool = pool;

  const json d = lan::lan_diagnostics_json(snapshot);

  EXPECT_EQ(d.at("authorized"), true);
  EXPECT_EQ(d.at("tls_signing_ready"), true);
  EXPECT_EQ(d.at("receiving"), true);
  EXPECT_EQ(d.at("discovery_active"), true);
  EXPECT_EQ(d.at("receiver_mode"), "persistent");
  EXPECT_EQ(d.at("listeners"), 3);
  EXPECT_EQ(d.at("active_interfaces"), 2);
  EXPECT_EQ(d.at("broadcasts"), 1);
  // A device found by multicast DNS and by presence counts twice.
  EXPECT_EQ(d.at("candidates"), 3);
  EXPECT_EQ(d.at("presence"), json({{"status", "ready"},
                                    {"hints", 2},
                                    {"published", true},
                                    {"problem", "server_lease_invalid"}}));
  EXPECT_EQ(d.at("connected_peers"), 2);
  EXPECT_EQ(d.at("verified"), 2);
  EXPECT_EQ(d.at("problem"), "heartbeat");
  EXPECT_EQ(d.at("connections"), json({{"connected_peers", 2},
                                       {"live_connections", 3},
                                       {"text_connections", 2},
                                       {"file_connections", 1},
                                       {"handshakes", 4},
                                       {"reused", 9},
                                       {"last_error", "heartbeat"}}));
}

TEST(LanDiagnostics, APoolWithoutProblemAndServicesWithoutPoolReportTheirOwnParts) {
  LanDiagnosticsSnapshot with_pool = base_snapshot();
  // A pool with default figures still yields a connections object. Its empty problem reads null as
  // last_error but an empty string at the top level.
  with_pool.pool = lan::PoolFigures{};
  const json pool_only = lan::lan_diagnostics_json(with_pool);
  EXPECT_EQ(pool_only.at("connections").at("last_error"), nullptr);
  EXPECT_EQ(pool_only.at("problem"), "");
  EXPECT_EQ(pool_only.at("receiving"), false);
  EXPECT_EQ(pool_only.at("presence").at("status"), "inactive");

  LanDiagnosticsSnapshot without_pool = base_snapshot();
  // Receiving follows the services here and not the identity: it is true while authorized stays
  // false.
  without_pool.services = lan::ServiceFigures{1, 1, 0, {"starting", 0, false, ""}};
  const json services_only = lan::lan_diagnostics_json(without_pool);
  EXPECT_EQ(services_only.at("connections"), nullptr);
  EXPECT_EQ(services_only.at("presence").at("status"), "starting");
  EXPECT_EQ(services_only.at("receiving"), true);
  EXPECT_EQ(services_only.at("authorized"), false);
}

TEST(LanDiagnostics, InterfaceKindsAndUnreadableNames) {
  LanDiagnosticsSnapshot snapshot = base_snapshot();
  // The byte 0xFF cannot occur in UTF-8, so the name has to be repaired before JSON can carry it:
  // the byte becomes U+FFFD and the rest of the name stays.
  snapshot.interfaces = {interface("enp\xFF", 9, InterfaceKind::other, {})};
  const json d = lan::lan_diagnostics_json(snapshot);
  EXPECT_EQ(d.at("interfaces"),
            json::parse(R"([{"name":"enp\ufffd","index":9,"kind":"Other","addresses":[]}])"));
  EXPECT_EQ(d.at("addresses"), json::array());
}

TEST(PresenceFigures, StatusAndPublicationFollowTheLeaseAndTheStop) {
  // A made-up instant keeps the result independent of the real clock; the hour leaves room to go
  // back a second without passing the default instant.
  const Clock::Instant now = Clock::Instant() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<Clock::Instant> lease_until;
    bool cancelled;
    std::string status;
    bool published;
  };
  // Publication needs a lease that ends strictly after now: one second left publishes, a lease
  // ending exactly now does not. A stop hides even a lease with 30 seconds left and replaces the
  // status.
  const std::vector<Case> cases = {
      {"lease running", now + std::chrono::seconds(1), false, "ready", true},
      {"lease ends now", now, false, "ready", false},
      {"lease over", now - std::chrono::seconds(1), false, "ready", false},
      {"no lease", std::nullopt, false, "ready", false},
      {"stopped with a lease", now + std::chrono::seconds(30), true, "inactive", false},
  };
  for (const auto& c : cases) {
    rendezvous::PresenceState state;
    state.status = "ready";
    state.error = "server_lease_invalid";
    state.lease_until = c.lease_until;
    // The hint count and the error pass through unchanged, also when stopped.
    const lan::PresenceFigures figures = lan::presence_figures(state, c.cancelled, 4, now);
    EXPECT_EQ(figures.status, c.status) << c.name;
    EXPECT_EQ(figures.published, c.published) << c.name;
    EXPECT_EQ(figures.hints, 4u) << c.name;
    EXPECT_EQ(figures.problem, "server_lease_invalid") << c.name;
  }
}

}  // namespace
}  // namespace vessly::test

// Hostile account-server replies through the presence readers and checks: an address that
// passes is written canonically, an accepted snapshot only yields routes to presence
// addresses with hints of 1 to 90 seconds, and a challenge check ends in a signature or an
// error, never in a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/clock.hpp"
#include "core/rendezvous/presence_records.hpp"
#include "core/rendezvous/presence_signing.hpp"
#include "core/rendezvous/presence_validation.hpp"

namespace {

namespace rv = vessly::rendezvous;
namespace ip = boost::asio::ip;

const std::vector<rv::PresenceInterface>& interfaces() {
  static const std::vector<rv::PresenceInterface> list = {
      {"eth0",
       2,
       true,
       {{ip::make_address("192.168.1.10"), 24}, {ip::make_address("fd00::10"), 64}}},
      {"wlan0", 3, true, {{ip::make_address("10.0.0.5"), 8}}},
      {"down0", 4, false, {{ip::make_address("172.16.0.1"), 12}}},
  };
  return list;
}

const rv::PresenceIdentity& identity() {
  static const rv::PresenceIdentity id = [] {
    rv::PresenceIdentity made;
    made.instance_id = "11111111-1111-4111-8111-111111111111";
    made.account_id = "22222222-2222-4222-8222-222222222222";
    made.device_id = "33333333-3333-4333-8333-333333333333";
    made.certificate_serial = std::string("00c3a1");
    // No key: a challenge that passes every check ends at the key step.
    return made;
  }();
  return id;
}

void check_address(std::string_view text) {
  const auto address = rv::parse_presence_address(text);
  if (address && rv::canonical_address_text(*address) != text) std::abort();
}

void check_snapshot(std::string_view text) {
  const auto snapshot = rv::parse_presence_snapshot(text);
  if (!snapshot) return;
  const auto routes = rv::validate_presence_snapshot(*snapshot, identity().device_id, interfaces());
  if (!routes) return;
  if (routes->size() >
      rv::kMaxPresencePeers * rv::kMaxPresenceEndpoints * rv::kMaxRouteInterfaces) {
    std::abort();
  }
  for (const auto& route : *routes) {
    if (!rv::parse_presence_address(rv::canonical_address_text(route.endpoint.address)))
      std::abort();
    if (route.endpoint.port == 0 || route.device_id == identity().device_id) std::abort();
  }
  const vessly::Clock::Instant now{};
  for (const auto& hint : rv::filter_hint_endpoints(*routes, *snapshot, now)) {
    if (hint.deadline < now + std::chrono::seconds(1) ||
        hint.deadline > now + std::chrono::seconds(90)) {
      std::abort();
    }
  }
}

void check_challenge(std::string_view text) {
  const auto challenge = rv::parse_presence_challenge(text);
  if (!challenge) return;
  const std::vector<rv::LanEndpoint> sent = {{"192.168.1.10", 48213}};
  const auto answer = rv::check_presence_signing_text(identity(), *challenge, sent);
  // Without a key nothing can be signed.
  if (answer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_address(text);
  check_snapshot(text);
  check_challenge(text);
  [[maybe_unused]] auto endpoints = rv::parse_endpoint_list(text);
  return 0;
}

// The presence address rule, endpoint lists, the snapshot check with its routes (subnets,
// network and broadcast addresses, the first four usable interfaces) and the hint deadlines.

#include "core/rendezvous/presence_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/uuid.hpp"

namespace vessly::rendezvous {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

ip::address addr(const char* text) { return ip::make_address(text); }

PresenceInterface interface(std::string name, std::uint32_t index,
                            std::vector<InterfaceAddress> addresses, bool usable = true) {
  return PresenceInterface{std::move(name), index, usable, std::move(addresses)};
}

PresencePeer peer(std::string id, std::int64_t expires_at, std::vector<LanEndpoint> endpoints) {
  return PresencePeer{std::move(id), expires_at, std::move(endpoints)};
}

PresenceSnapshot snapshot_of(std::vector<PresencePeer> peers, std::int64_t server_time = 1000) {
  return PresenceSnapshot{std::move(peers), 1, server_time};
}

const std::string kOwn = "11111111-1111-4111-8111-111111111111";
const std::string kPeer = "22222222-2222-4222-8222-222222222222";
const std::string kOther = "33333333-3333-4333-8333-333333333333";

TEST(PresenceAddress, AcceptsOnlyCanonicallyWrittenPresenceAddresses) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.1.20", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fd00:0:0:1::1", true},    // the longest zero run is compressed
      {"fd00::1:0:0:1:1", true},  // of two equal runs, the first
      {"fd12:3456:789a:1::abcd", true},
      {"169.254.1.2", false},  // link-local
      {"fe80::1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"::ffff:192.168.1.2", false},  // IPv4-mapped
      {"10.0.0.01", false},
      {"192.168.001.020", false},
      {"FD00::1", false},
      {"fd00:0:0:0:0:0:0:1", false},
      {"fd00::0:1", false},
      {"fd00:0:0:1:0:0:1:1", false},
      {"fd00:0:0:1::1:1", false},
      {"fd00::1%1", false},
      {"fd00::10.0.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10.0.0", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_presence_address(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(canonical_address_text(addr("FD00:0000::0001")), "fd00::1");
  EXPECT_EQ(canonical_address_text(addr("::")), "::");
  EXPECT_EQ(canonical_address_text(addr("1:0:2:0:3:0:4:0")), "1:0:2:0:3:0:4:0");
  EXPECT_EQ(canonical_address_text(addr("::ffff:192.168.1.2")), "::ffff:192.168.1.2");
}

TEST(PresenceEndpoints, ChecksCountAddressesPortsAndRepeats) {
  struct Case {
    const char* name;
    std::vector<LanEndpoint> endpoints;
    const char* error;  // nullptr: valid
  };
  const std::vector<LanEndpoint> nine(9, LanEndpoint{"10.0.0.1", 1});
  std::vector<LanEndpoint> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back({"10.0.0." + std::to_string(i), 4000});
  const std::vector<Case> cases = {
      {"none", {}, kTextInvalidEndpointCount},
      {"nine", nine, kTextInvalidEndpointCount},
      {"eight", eight, nullptr},
      {"a public address", {{"10.0.0.1", 1}, {"8.8.8.8", 1}}, kTextInvalidPrivateEndpoint},
      {"leading zeros", {{"192.168.001.020", 1}}, kTextInvalidPrivateEndpoint},
      {"port 0", {{"192.168.1.5", 0}}, kTextInvalidOrDuplicateEndpoint},
      {"the same pair twice",
       {{"192.168.1.5", 4000}, {"192.168.1.5", 4000}},
       kTextInvalidOrDuplicateEndpoint},
      {"one address on two ports", {{"192.168.1.5", 4000}, {"192.168.1.5", 4001}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto set = validate_presence_endpoints(c.endpoints);
    if (c.error == nullptr) {
      EXPECT_TRUE(set) << c.name << ": " << set.error().text();
    } else {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error().text(), c.error) << c.name;
    }
  }
  // The set's order: IPv4 first, by address bytes, then by port.
  const auto set = validate_presence_endpoints(
      {{"fd00::1", 7}, {"192.168.1.5", 9}, {"10.0.0.9", 5}, {"192.168.1.5", 2}, {"fc00::2", 1}});
  ASSERT_TRUE(set);
  std::vector<std::string> order;
  for (const auto& [address, port] : *set) {
    order.push_back(canonical_address_text(address) + ":" + std::to_string(port));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.9:5", "192.168.1.5:2", "192.168.1.5:9",
                                             "fc00::2:1", "fd00::1:7"}));
}

TEST(PresenceSnapshotCheck, RefusesTheWholeSnapshotForOneFault) {
  const std::vector<LanEndpoint> one = {{"192.168.1.20", 4000}};
  const std::vector<LanEndpoint> nine(9, LanEndpoint{"192.168.1.20", 4000});
  std::vector<PresencePeer> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(peer(new_uuid_v4(), 1060, one));
  auto hundred_and_one = hundred;
  hundred_and_one.push_back(peer(new_uuid_v4(), 1060, one));
  struct Case {
    const char* name;
    PresenceSnapshot snapshot;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"protocol 2", PresenceSnapshot{{}, 2, 1000}, kTextInvalidPresenceSnapshot},
      {"negative server time", PresenceSnapshot{{}, 1, -1}, kTextInvalidPresenceSnapshot},
      {"server time 0", PresenceSnapshot{{}, 1, 0}, nullptr},
      {"100 peers", snapshot_of(hundred), nullptr},
      {"101 peers", snapshot_of(hundred_and_one), kTextInvalidPresenceSnapshot},
      {"upper-case id", snapshot_of({peer("22222222-2222-4222-8222-22222222222A", 1060, one)}),
       kTextInvalidOrDuplicateDevice},
      {"id without hyphens", snapshot_of({peer("22222222222242228222222222222222", 1060, one)}),
       kTextInvalidOrDuplicateDevice},
      {"braced id", snapshot_of({peer("{" + kPeer + "}", 1060, one)}),
       kTextInvalidOrDuplicateDevice},
      {"not a UUID", snapshot_of({peer("device-1", 1060, one)}), kTextInvalidUuid},
      {"one id twice", snapshot_of({peer(kPeer, 1060, one), peer(kPeer, 1060, one)}),
       kTextInvalidOrDuplicateDevice},
      {"own id twice", snapshot_of({peer(kOwn, 1060, one), peer(kOwn, 1060, one)}),
       kTextInvalidOrDuplicateDevice},
      {"a run-out peer twice", snapshot_of({peer(kPeer, 900, one), peer(kPeer, 900, one)}),
       kTextInvalidOrDuplicateDevice},
      {"nine endpoints", snapshot_of({peer(kPeer, 1060, nine)}), kTextInvalidEndpointCount},
      {"own device without endpoints", snapshot_of({peer(kOwn, 1060, {})}),
       kTextInvalidEndpointCount},
      {"a run-out peer with a bad endpoint", snapshot_of({peer(kPeer, 900, {{"8.8.8.8", 1}})}),
       kTextInvalidPrivateEndpoint},
      {"a lease of 90 seconds", snapshot_of({peer(kPeer, 1090, one)}), nullptr},
      {"a lease of 91 seconds", snapshot_of({peer(kPeer, 1091, one)}), kTextPresenceLeaseTooLong},
      {"own device with a long lease", snapshot_of({peer(kOwn, 5000, one)}), nullptr},
  };
  const std::vector<PresenceInterface> interfaces = {
      interface("eth0", 2, {{addr("192.168.1.10"), 24}})};
  for (const auto& c : cases) {
    const auto routes = validate_presence_snapshot(c.snapshot, kOwn, interfaces);
    if (c.error == nullptr) {
      EXPECT_TRUE(routes) << c.name << ": " << routes.error().text();
    } else {
      ASSERT_FALSE(routes) << c.name;
      EXPECT_EQ(routes.error().text(), c.error) << c.name;
    }
  }
}

// The routes of one peer with `endpoints` over `interfaces`, as "endpoint via name from source".
std::vector<std::string> routes_text(const std::vector<LanEndpoint>& endpoints,
                                     const std::vector<PresenceInterface>& interfaces) {
  const auto routes =
      validate_presence_snapshot(snapshot_of({peer(kPeer, 1060, endpoints)}), kOwn, interfaces);
  EXPECT_TRUE(routes) << routes.error().text();
  std::vector<std::string> texts;
  if (!routes) return texts;
  for (const auto& r : *routes) {
    texts.push_back(canonical_address_text(r.endpoint.address) + ":" +
                    std::to_string(r.endpoint.port) + " via " + r.interface->name + "/" +
                    std::to_string(r.interface->index) + " from " +
                    canonical_address_text(*r.source));
  }
  return texts;
}

TEST(PresenceSnapshotCheck, RoutesWithinAndAcrossSubnetsButNotToNetworkOrBroadcast) {
  const std::vector<PresenceInterface> lan = {interface("eth0", 2, {{addr("192.168.1.10"), 24}})};
  struct Case {
    const char* name;
    std::vector<LanEndpoint> endpoints;
    std::vector<PresenceInterface> interfaces;
    std::vector<std::string> routes;
  };
  const std::vector<Case> cases = {
      {"same subnet",
       {{"192.168.1.20", 4000}},
       lan,
       {"192.168.1.20:4000 via eth0/2 from 192.168.1.10"}},
      {"another subnet", {{"10.1.2.3", 4000}}, lan, {"10.1.2.3:4000 via eth0/2 from 192.168.1.10"}},
      {"network address", {{"192.168.1.0", 4000}}, lan, {}},
      {"broadcast address", {{"192.168.1.255", 4000}}, lan, {}},
      {"the source of a /32 itself",
       {{"10.0.0.5", 4000}, {"10.0.0.6", 4000}},
       {interface("eth0", 2, {{addr("10.0.0.5"), 32}})},
       {"10.0.0.6:4000 via eth0/2 from 10.0.0.5"}},
      {"the address whose network holds the endpoint is the source",
       {{"192.168.1.20", 4000}, {"172.16.0.9", 4000}},
       {interface("eth0", 2, {{addr("10.0.0.5"), 8}, {addr("192.168.1.10"), 24}})},
       {"172.16.0.9:4000 via eth0/2 from 10.0.0.5",
        "192.168.1.20:4000 via eth0/2 from 192.168.1.10"}},
      {"link-local IPv4 only",
       {{"192.168.1.20", 4000}},
       {interface("eth0", 2, {{addr("169.254.3.4"), 16}})},
       {}},
      {"link-local IPv6 only",
       {{"fd00::20", 4000}},
       {interface("eth0", 2, {{addr("fe80::1%2"), 64}})},
       {}},
      {"an IPv6 endpoint on an IPv4-only interface", {{"fd00::20", 4000}}, lan, {}},
      {"unique-local IPv6 across prefixes",
       {{"fd00:2::20", 4000}},
       {interface("wlan0", 3, {{addr("fe80::1%3"), 64}, {addr("fd00:1::10"), 64}})},
       {"fd00:2::20:4000 via wlan0/3 from fd00:1::10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes_text(c.endpoints, c.interfaces), c.routes) << c.name;
  }
}

TEST(PresenceSnapshotCheck, LooksAtTheFirstFourUsableInterfacesForEachEndpoint) {
  std::vector<PresenceInterface> interfaces = {
      interface("down0", 1, {{addr("192.168.1.1"), 24}}, false)};
  for (std::uint32_t i = 1; i <= 6; ++i) {
    interfaces.push_back(interface("eth" + std::to_string(i), 10 + i,
                                   {{addr(("192.168." + std::to_string(i) + ".10").c_str()), 24}}));
  }
  EXPECT_EQ(routes_text({{"192.168.1.20", 4000}, {"fd00::1", 5000}}, interfaces),
            (std::vector<std::string>{"192.168.1.20:4000 via eth1/11 from 192.168.1.10",
                                      "192.168.1.20:4000 via eth2/12 from 192.168.2.10",
                                      "192.168.1.20:4000 via eth3/13 from 192.168.3.10",
                                      "192.168.1.20:4000 via eth4/14 from 192.168.4.10"}));
  // An interface without a route still counts among the four.
  interfaces[2].addresses = {{addr("fe80::1%12"), 64}};
  EXPECT_EQ(routes_text({{"192.168.1.20", 4000}}, interfaces).size(), 3u);
}

TEST(PresenceSnapshotCheck, RoutesFollowPeerEndpointAndInterfaceOrderAndSkipOwnAndRunOut) {
  const std::vector<PresenceInterface> interfaces = {
      interface("eth0", 2, {{addr("192.168.1.10"), 24}}),
      interface("wlan0", 3, {{addr("10.0.0.10"), 8}, {addr("fd00::10"), 64}})};
  const auto snapshot = snapshot_of({
      peer(kOwn, 1060, {{"192.168.1.10", 4000}}),
      peer(kOther, 1000, {{"192.168.1.30", 4000}}),  // run out: expires at the server time
      peer(kPeer, 1030, {{"fd00::20", 4000}, {"192.168.1.20", 4001}}),
  });
  const auto routes = validate_presence_snapshot(snapshot, kOwn, interfaces);
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->size(), 3u);
  for (const auto& r : *routes) EXPECT_EQ(r.device_id, kPeer);
  EXPECT_EQ((*routes)[0].endpoint.address, addr("192.168.1.20"));
  EXPECT_EQ((*routes)[0].interface, (lan::NetworkInterface{"eth0", 2}));
  EXPECT_EQ((*routes)[1].endpoint.address, addr("192.168.1.20"));
  EXPECT_EQ((*routes)[1].source, addr("10.0.0.10"));
  EXPECT_EQ((*routes)[2].endpoint.address, addr("fd00::20"));
  EXPECT_EQ((*routes)[2].endpoint.address.to_v6().scope_id(), 0u);
  EXPECT_EQ((*routes)[2].endpoint.flow_info, 0u);
  EXPECT_EQ((*routes)[2].source, addr("fd00::10"));
}

TEST(PresenceHints, LastThePeersRemainingLeaseHeldWithinOneToNinetySeconds) {
  const ManualClock clock;
  const auto now = clock.now();
  const std::string far = "44444444-4444-4444-8444-444444444444";
  const std::string gone = "55555555-5555-4555-8555-555555555555";
  const auto snapshot =
      snapshot_of({peer(kPeer, 1001, {}), peer(kOther, 1090, {}), peer(far, 1500, {}),
                   peer(gone, 990, {}), peer(kPeer, 1050, {})});
  auto route_to = [](const std::string& id) {
    LanRoute route;
    route.device_id = id;
    route.endpoint.address = addr("192.168.1.20");
    route.endpoint.port = 4000;
    return route;
  };
  const std::string unknown = "66666666-6666-4666-8666-666666666666";
  const auto hints = filter_hint_endpoints(
      {route_to(kPeer), route_to(unknown), route_to(kOther), route_to(far), route_to(gone)},
      snapshot, now);
  ASSERT_EQ(hints.size(), 4u);
  EXPECT_EQ(hints[0].route.device_id, kPeer);
  EXPECT_EQ(hints[0].deadline, now + 1s);  // the first entry of the device counts
  EXPECT_EQ(hints[1].route.device_id, kOther);
  EXPECT_EQ(hints[1].deadline, now + 90s);
  EXPECT_EQ(hints[2].deadline, now + 90s);
  EXPECT_EQ(hints[3].deadline, now + 1s);
  const auto extreme = filter_hint_endpoints(
      {route_to(kPeer)},
      PresenceSnapshot{{peer(kPeer, std::numeric_limits<std::int64_t>::max(), {})},
                       1,
                       std::numeric_limits<std::int64_t>::min()},
      now);
  ASSERT_EQ(extreme.size(), 1u);
  EXPECT_EQ(extreme[0].deadline, now + 90s);
}

}  // namespace
}  // namespace vessly::rendezvous

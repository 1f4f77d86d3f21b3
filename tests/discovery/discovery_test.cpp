/*
 * Checks LAN discovery from its start to the end of its task, against a fake daemon and a manual
 * clock. A test starts discovery, pushes browse events into the fake's newest channel, and reads
 * back the table of peers or the log of daemon calls. The task works on the runtime thread, so
 * tests wait for a visible effect before they compare. Time moves through advance_by, which also
 * waits for the browse a passed tick causes, so that later events reach the channel being read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "tests/discovery/discovery_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

TEST_F(DiscoveryTest, AnIdentityThatIsNotCanonicalOrPortZeroIsRefusedBeforeAnyDaemon) {
  // The first four are valid spellings of one UUID, which instance_name_from_fullname accepts in a
  // peer's name, but our own id must already be in lower case with hyphens. The last row has a
  // good id, so it tests the port alone.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"6F1D2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B", 48000},
      {"{6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b}", 48000},
      {"6f1d2a3b4c5d4e6f8a7b9c0d1e2f3a4b", 48000},
      {"urn:uuid:6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", 48000},
      {"not a uuid", 48000},
      {kOwnId, 0},
  };
  for (const auto& [id, port] : cases) {
    auto r = start(id, home_interfaces(), port);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "invalid discovery identity or port") << id;
  }
  EXPECT_EQ(*starter_.starts, 0);
}

TEST_F(DiscoveryTest, NoUsableInterfaceWithAPrivateAddressMeansNoDaemon) {
  LanInterface down = interface("eth0", 2, {{"192.168.1.10", 24}});
  down.up = false;
  LanInterface public_only = interface("eth1", 3, {{"100.64.0.2", 10}});
  LanInterface ignored = interface("docker0", 4, {{"172.17.0.1", 16}});
  LanInterface other_kind = interface("usb0", 5, {{"10.1.1.1", 24}});
  other_kind.kind = lan::InterfaceKind::other;
  auto r = start(kOwnId, {down, public_only, ignored, other_kind});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no eligible LAN interface");
  EXPECT_EQ(*starter_.starts, 0);
}

TEST_F(DiscoveryTest, InterfacesAreEnabledInListOrderByFamilyThenTheServiceIsRegistered) {
  LanInterface skipped = interface("eth9", 9, {{"192.168.9.1", 24}});
  skipped.eligible = false;
  // The indexes 4, 2, 3 are out of order so that list order and index order would give different
  // calls.
  const std::vector<LanInterface> interfaces = {
      interface("eth0", 4, {{"192.168.1.10", 24}, {"fe80::1", 64}}),
      skipped,
      interface("wlan0", 2, {{"10.0.0.5", 24}}),
      interface("usb0", 3, {{"fe80::3", 64}}),
  };
  auto d = start(kOwnId, interfaces, 48123);
  ASSERT_TRUE(d) << d.error().text();
  discovery_ = std::move(*d);
  // The second browse comes from the task after start has returned; without this wait the log
  // might hold one browse line.
  ASSERT_TRUE(wait_for([&] { return daemon_->browse_count() == 2; }));

  const std::string fullname = std::string(kOwnId) + "._vessly._tcp.local.";
  const std::vector<std::string> expected = {"disable",
                                             "enable 4 v4",
                                             "enable 4 v6",
                                             "enable 2 v4",
                                             "enable 3 v6",
                                             "interval 3000",
                                             "register " + fullname,
                                             "browse _vessly._tcp.local.",
                                             "browse _vessly._tcp.local."};
  EXPECT_EQ(daemon_->calls(), expected);

  auto service = daemon_->registered();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->service_type, "_vessly._tcp.local.");
  EXPECT_EQ(service->instance_name, kOwnId);
  EXPECT_EQ(service->host_name, std::string("vy-") + kOwnId + ".local.");
  EXPECT_EQ(service->port, 48123);
  EXPECT_EQ(service->txt, (std::vector<lan::TxtProperty>{{"v", "1"}}));
  EXPECT_EQ(service->host_ttl, 120u);
  EXPECT_EQ(service->other_ttl, 4500u);
  // Sorted by address, not by interface: IPv4 first, 10 before 192, then the link-local ones, each
  // scoped to the index of its interface.
  const std::vector<ip::address> addresses = {ip::make_address("10.0.0.5"),
                                              ip::make_address("192.168.1.10"),
                                              scoped("fe80::1", 4), scoped("fe80::3", 3)};
  EXPECT_EQ(service->addresses, addresses);
  EXPECT_EQ(discovery_->fullname(), fullname);

  // Dropping the handle says goodbye and stops the task.
  rt_.block_on(drop(&discovery_));
  EXPECT_EQ(daemon_->calls().back(), "unregister " + fullname);
}

TEST_F(DiscoveryTest, ADaemonFailureAtAnyStepIsTheResult) {
  for (const std::string step : {"disable", "enable", "interval", "register", "browse"}) {
    // The fake holds one failing step at a time, so each pass replaces the last and the steps
    // before it succeed.
    daemon_->fail(step, "daemon said no at " + step);
    auto r = start(kOwnId, home_interfaces());
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().text(), "daemon said no at " + step);
  }
  // The fake is still set to fail at browse, so this text shows that the starter's error ends the
  // start before the daemon is asked for anything.
  starter_.start_error = "could not bind";
  auto r = start(kOwnId, home_interfaces());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not bind");
}

TEST(InstanceNames, TheFourUuidFormsGiveTheCanonicalIdAndOtherNamesNone) {
  const std::string id = "6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
  // The service type must follow in full, final dot included, though its case does not matter.
  // What precedes it must be a UUID and nothing more: one extra "x" gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {id + "._vessly._tcp.local.", id},
      {"6F1D2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B._vessly._tcp.local.", id},
      {"{6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b}._vessly._tcp.local.", id},
      {"6f1d2a3b4c5d4e6f8a7b9c0d1e2f3a4b._vessly._tcp.local.", id},
      {"urn:uuid:6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b._vessly._tcp.local.", id},
      {id + "._VESSLY._TCP.LOCAL.", id},
      {id + "._other._tcp.local.", std::nullopt},
      {id, std::nullopt},
      {"._vessly._tcp.local.", std::nullopt},
      {"printer._vessly._tcp.local.", std::nullopt},
      {id + "x._vessly._tcp.local.", std::nullopt},
      {id + "._vessly._tcp.local", std::nullopt},
  };
  for (const auto& [fullname, expected] : cases) {
    EXPECT_EQ(lan::instance_name_from_fullname(fullname), expected) << fullname;
  }
}

TEST_F(DiscoveryTest, OnlyResolvedPeersOfTheCurrentVersionOnOurNetworksEnterTheTable) {
  start_running();
  // Each refused row fails for one reason: another version, an empty v, no v, a v without a value,
  // our own id, addresses on no network of ours, a name that is not a UUID. Device 7 shows that v
  // need not come first.
  deliver({
      resolved(device(1), {ip::make_address("192.168.1.21")}, {{"v", "2"}}),
      resolved(device(2), {ip::make_address("192.168.1.22")}, {{"v", ""}}),
      resolved(device(3), {ip::make_address("192.168.1.23")}, {}),
      resolved(device(4), {ip::make_address("192.168.1.24")}, {{"v", std::nullopt}}),
      resolved(kOwnId, {ip::make_address("192.168.1.25")}),
      resolved(device(6), {ip::make_address("192.168.7.26"), ip::make_address("fd00::26")}),
      resolved(device(7), {ip::make_address("192.168.1.27")}, {{"path", "/"}, {"v", "1"}}),
      resolved("printer", {ip::make_address("192.168.1.28")}),
  });
  EXPECT_EQ(snapshot(), (std::vector<LanPeerCandidate>{route(device(7), "eth0", 2,
                                                             ip::make_address("192.168.1.27"),
                                                             ip::make_address("192.168.1.10"))}));
}

TEST_F(DiscoveryTest, TheRouteIsTheFirstSortedAddressOnAnEligibleInterface) {
  start_running();
  deliver({
      // IPv6 link-local of eth0, a foreign IPv4 and a wlan0 neighbour: IPv4 sorts first.
      resolved(device(1), {scoped("fe80::21", 2), ip::make_address("172.20.0.1"),
                           ip::make_address("10.0.0.21")}),
      // Only the link-local address is usable; heard on eth0, it is routed there.
      resolved(device(2), {scoped("fe80::22", 2), ip::make_address("100.64.0.9")}),
  });
  EXPECT_EQ(
      snapshot(),
      (std::vector<LanPeerCandidate>{
          route(device(1), "wlan0", 3, ip::make_address("10.0.0.21"), ip::make_address("10.0.0.5")),
          route(device(2), "eth0", 2, scoped("fe80::22", 2), scoped("fe80::1", 2))}));
}

TEST_F(DiscoveryTest, ALaterResolutionReplacesTheRouteUnlessItsAddressesAreForeign) {
  start_running();
  deliver({resolved(device(1), {ip::make_address("192.168.1.21")})});
  deliver({resolved(device(1), {ip::make_address("10.0.0.21")})});
  const auto latest =
      route(device(1), "wlan0", 3, ip::make_address("10.0.0.21"), ip::make_address("10.0.0.5"));
  EXPECT_EQ(snapshot(), std::vector<LanPeerCandidate>{latest});
  // Addresses outside our networks leave the entry as it was, last resolution time included.
  advance_by(std::chrono::seconds(50));
  deliver({resolved(device(1), {ip::make_address("172.20.0.1")})});
  EXPECT_EQ(snapshot(), std::vector<LanPeerCandidate>{latest});
  // Now 60 s have passed since the last usable resolution. Had the foreign one renewed the entry,
  // it would be 10 s old and still listed.
  advance_by(std::chrono::seconds(10));
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(DiscoveryTest, EntriesAgeOutAtSixtySecondsWhenASnapshotIsTaken) {
  start_running();
  deliver({resolved(device(1), {ip::make_address("192.168.1.21")}),
           resolved(device(2), {ip::make_address("192.168.1.22")})});
  // Device 1 keeps time 0 while device 2 is renewed at 30 s. At 60 s device 1 reaches the limit
  // and goes, and device 2 is 30 s old.
  advance_by(std::chrono::seconds(30));
  deliver({resolved(device(2), {ip::make_address("192.168.1.22")})});
  advance_by(std::chrono::seconds(30) - std::chrono::milliseconds(1));
  EXPECT_EQ(snapshot().size(), 2u) << "59.999 s old stays";
  advance_by(std::chrono::milliseconds(1));
  const auto left = snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].device_id, device(2));
  // Reading the size does not age entries, so this must follow the snapshot, which is what erases
  // them.
  EXPECT_EQ(size(), 1u) << "the aged entry is gone from the table itself";
}

TEST_F(DiscoveryTest, TheTableTakesAtMost256DevicesButKeepsRefreshingThem) {
  start_running();
  std::vector<BrowseEvent> events;
  for (int n = 1; n <= 255; ++n) {
    events.push_back(resolved(device(n), {ip::make_address("192.168.1.21")}));
  }
  deliver(std::move(events));  // 255 and the marker, which leaves again
  // Pushed without deliver: this device fills the table at 256, so a marker after it would find no
  // room and deliver would wait in vain.
  daemon_->push(resolved(device(256), {ip::make_address("192.168.1.21")}));
  ASSERT_TRUE(wait_for([&] { return size() == 256u; }));

  advance_by(std::chrono::seconds(40));
  std::vector<BrowseEvent> later;
  // Device 257 goes ahead of device 5 in the same channel, so once device 5 shows its new address
  // the newcomer has been dealt with as well.
  later.push_back(resolved(device(257), {ip::make_address("192.168.1.21")}));
  later.push_back(resolved(device(5), {ip::make_address("10.0.0.99")}));
  for (auto& e : later) daemon_->push(std::move(e));
  // The marker of `deliver` would not fit either; wait for the refresh instead.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : snapshot()) {
      if (r.device_id == device(5)) return r.endpoint.address == ip::make_address("10.0.0.99");
    }
    return false;
  }));
  advance_by(std::chrono::seconds(20));
  const auto left = snapshot();
  // Device 257 would be 20 s old had it been let in, so a single survivor proves that it was
  // refused, not aged out.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].device_id, device(5));
}

TEST_F(DiscoveryTest, ARemovalDropsThePeerAtOnceAndSignalsAChange) {
  start_running();
  deliver({resolved(device(1), {ip::make_address("192.168.1.21")}),
           resolved(device(2), {ip::make_address("192.168.1.22")})});
  // Taken after deliver, whose marker adds changes of its own; the removals below are pushed
  // directly for the same reason.
  const std::uint64_t before = changes();
  daemon_->push(removed("6F1D2A3B4C5D4E6F8A7B9C0D1E2F3A4B"));  // not in the table: still a change
  daemon_->push(removed("printer"));                           // no device id: ignored
  daemon_->push(removed(device(1)));
  ASSERT_TRUE(wait_for([&] { return size() == 1u; }));
  EXPECT_EQ(changes(), before + 2);
  EXPECT_EQ(snapshot()[0].device_id, device(2));
}

TEST_F(DiscoveryTest, TheTaskBrowsesAgainEveryTwentySecondsAndWhenWoken) {
  start_running();  // the start's browse and the first tick's
  // No tick falls within 19 s, so advance_by does not wait; the next second reaches 20 s and
  // triggers one browse.
  advance_by(std::chrono::seconds(19));
  advance_by(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return daemon_->browse_count() == 3; }));
  wake();
  ASSERT_TRUE(wait_for([&] { return daemon_->browse_count() == 4; }));

  // Events keep coming on the newest channel; the older ones are let go.
  deliver({resolved(device(1), {ip::make_address("192.168.1.21")})});
  EXPECT_EQ(snapshot().size(), 1u);

  // A failed browse keeps the channel it had.
  daemon_->fail("browse");
  wake();
  // A failed browse is logged but opens no channel. Six set-up calls (disable, three enables,
  // interval, register) and four browses make 10, so this one is the 11th, while browse_count
  // stays at 4.
  ASSERT_TRUE(wait_for([&] { return daemon_->calls().size() == 11; }));
  EXPECT_EQ(daemon_->browse_count(), 4u);
  deliver({resolved(device(2), {ip::make_address("192.168.1.22")})});
  EXPECT_EQ(snapshot().size(), 2u);
}

TEST_F(DiscoveryTest, TheTaskEndsWhenTheDaemonClosesItsChannel) {
  start_running();
  EXPECT_FALSE(task_finished());
  // Without a number, channel() gives the newest one, which is the one the task reads.
  daemon_->channel()->close();
  ASSERT_TRUE(wait_for([&] { return task_finished(); }));
}

}  // namespace
}  // namespace vessly::test

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/lan/interfaces/interface_provider.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using lan::AdapterFacts;
using lan::InterfaceKind;
using lan::LanInterface;
using lan::SocketAddress;

constexpr lan::HardwareAddress kPhysicalMac = {0x3c, 0x52, 0x82, 0x10, 0x20, 0x30};

AdapterFacts wired(std::string name, std::uint32_t index) {
  AdapterFacts facts;
  facts.name = std::move(name);
  facts.index = index;
  facts.up = true;
  facts.kind = InterfaceKind::wired;
  facts.mac = kPhysicalMac;
  return facts;
}

lan::AdapterAddress addr(const char* text, std::uint8_t prefix, std::uint32_t scope = 0) {
  return {ip::make_address(text), prefix, scope};
}

SocketAddress peer(const char* text, std::uint16_t port = 48000, std::uint32_t scope = 0) {
  auto address = ip::make_address(text);
  if (scope != 0) {
    auto v6 = address.to_v6();
    v6.scope_id(scope);
    address = v6;
  }
  return {address, port, 0};
}

ip::address scoped(const char* text, std::uint32_t scope) {
  auto v6 = ip::make_address_v6(text);
  v6.scope_id(scope);
  return v6;
}

TEST(InterfaceNames, IgnoredNamesAreLoopbackTunnelsContainersAndVirtualMachines) {
  struct Case {
    std::string name;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"Docker0", true},
      {"WG-Home", true},
      {"lo", true},
      {"LO0", true},
      {"vEthernet (Default Switch)", true},
      {"veth1a2b", true},
      {"br-5f2c", true},
      {"tailscale0", true},
      {"ppp0", true},
      {"virbr0", true},
      {"DOC\xE2\x84\xAA"
       "ER0",
       true},  // a KELVIN SIGN lower-cases to "k"
      {"lo1", false},
      {"local area connection", false},
      {"Ethernet", false},
      {"eth0", false},
      {"wlan0", false},
      {"bridge0", false},
      {"l", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan::is_ignored_interface_name(c.name), c.ignored) << c.name;
  }
}

TEST(EligibleInterfaces, OnlyPhysicalUpAdaptersWithARealHardwareAddressAreListed) {
  struct Case {
    const char* what;
    AdapterFacts facts;
    bool listed;
  };
  auto with = [](auto change) {
    AdapterFacts facts = wired("eth0", 2);
    change(facts);
    return facts;
  };
  const std::vector<Case> cases = {
      {"a wired adapter", wired("eth0", 2), true},
      {"a wireless adapter", with([](AdapterFacts& f) { f.kind = InterfaceKind::wireless; }), true},
      {"loopback or a tunnel", with([](AdapterFacts& f) { f.kind = InterfaceKind::other; }), false},
      {"not up", with([](AdapterFacts& f) { f.up = false; }), false},
      {"index 0", with([](AdapterFacts& f) { f.index = 0; }), false},
      {"a virtual device", with([](AdapterFacts& f) { f.is_virtual = true; }), false},
      {"no 6-byte hardware address", with([](AdapterFacts& f) { f.mac.reset(); }), false},
      {"an all-zero hardware address",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{}; }), false},
      {"the loopback adapter's address",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{0x02, 0, 0x4C, 0x4F, 0x4F, 0x50}; }),
       false},
      {"a VirtualBox adapter",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{0x08, 0, 0x27, 1, 2, 3}; }), false},
      {"a container adapter",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{0x02, 0x42, 0xAC, 1, 2, 3}; }),
       false},
      {"a VMware adapter",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{0x00, 0x50, 0x56, 1, 2, 3}; }),
       false},
      {"an ignored name", with([](AdapterFacts& f) { f.name = "docker0"; }), false},
      {"a locally administered address outside the lists",
       with([](AdapterFacts& f) { f.mac = lan::HardwareAddress{0x02, 0x76, 0x79, 0, 0, 1}; }),
       true},
  };
  for (const auto& c : cases) {
    auto listed = lan::eligible_interfaces_from_adapters({c.facts});
    EXPECT_EQ(!listed.empty(), c.listed) << c.what;
  }
}

TEST(EligibleInterfaces, AWifiAdapterWithoutPrivateAddressesIsListedEmptyAndGivesNoAddress) {
  AdapterFacts wifi = wired("wlan0", 3);
  wifi.kind = InterfaceKind::wireless;
  wifi.addresses = {addr("100.64.1.2", 10), addr("2001:db8::1", 64)};
  auto listed = lan::eligible_interfaces_from_adapters({wifi});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, InterfaceKind::wireless);
  EXPECT_TRUE(listed[0].addresses.empty());
  EXPECT_TRUE(lan::eligible_interface_addresses(listed, 48000).empty());
}

TEST(EligibleInterfaces, AWiredAdapterGivesItsPrivateAddressesSortedWithTheScopeOnLinkLocal) {
  AdapterFacts eth = wired("eth0", 7);
  eth.addresses = {addr("192.168.1.10", 24), addr("169.254.3.4", 16), addr("fe80::1", 64, 7),
                   addr("8.8.8.8", 24), addr("2001:db8::5", 64)};
  auto listed = lan::eligible_interfaces_from_adapters({eth});
  ASSERT_EQ(listed.size(), 1u);
  const std::vector<lan::InterfaceAddress> expected_addresses = {
      {ip::make_address("192.168.1.10"), 24},
      {ip::make_address("169.254.3.4"), 16},
      {ip::make_address("fe80::1"), 64}};
  EXPECT_EQ(listed[0].addresses, expected_addresses);

  const std::vector<SocketAddress> expected = {peer("169.254.3.4"), peer("192.168.1.10"),
                                               peer("fe80::1", 48000, 7)};
  EXPECT_EQ(lan::eligible_interface_addresses(listed, 48000), expected);
  // Listed twice, the addresses still come once each.
  EXPECT_EQ(lan::eligible_interface_addresses({listed[0], listed[0]}, 48000), expected);
}

TEST(EligibleInterfaces, RecordsAreSortedByIndexThenNameAndScopedAddressesMakeTheirOwnRecord) {
  AdapterFacts b = wired("eth1", 5);
  b.addresses = {addr("fd00::5", 64), addr("fe80::5", 64, 9), addr("10.0.0.5", 8)};
  AdapterFacts a = wired("eth0", 3);
  a.addresses = {addr("10.1.0.3", 16)};
  AdapterFacts same_index = wired("alpha", 5);

  auto listed = lan::eligible_interfaces_from_adapters({b, a, same_index});
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& r : listed) order.emplace_back(r.name, r.index);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"eth0", 3}, {"alpha", 5}, {"eth1", 5}, {"eth1", 9}};
  EXPECT_EQ(order, expected);
  // The adapter's own record: IPv4 first, then the IPv6 address without a foreign scope.
  const std::vector<lan::InterfaceAddress> own = {{ip::make_address("10.0.0.5"), 8},
                                                  {ip::make_address("fd00::5"), 64}};
  EXPECT_EQ(listed[2].addresses, own);
  const std::vector<lan::InterfaceAddress> other = {{ip::make_address("fe80::5"), 64}};
  EXPECT_EQ(listed[3].addresses, other);
}

TEST(ListedAddresses, OnlyRoutedPrivateAddressesAreListed) {
  struct Case {
    const char* address;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},     {"10.255.255.254", true}, {"172.15.255.1", false},
      {"172.16.0.1", true},   {"172.31.255.1", true},   {"172.32.0.1", false},
      {"192.167.1.1", false}, {"192.168.1.20", true},   {"169.254.3.4", false},
      {"100.64.1.2", false},  {"127.0.0.1", false},     {"8.8.8.8", false},
      {"fc00::1", true},      {"fdff::1", true},        {"fe80::1", false},
      {"fec0::1", false},     {"2001:db8::1", false},   {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    LanInterface interface;
    interface.name = "eth0";
    interface.index = 2;
    interface.addresses = {{ip::make_address(c.address), 24}};
    const std::vector<std::string> expected =
        c.listed ? std::vector<std::string>{ip::make_address(c.address).to_string()}
                 : std::vector<std::string>{};
    EXPECT_EQ(lan::list_lan_addresses({interface}), expected) << c.address;
  }
}

TEST(ListedAddresses, InterfaceOrderIsKeptRepeatsStayAndTheListStopsAtSixteen) {
  LanInterface first;
  first.name = "eth0";
  first.index = 2;
  first.addresses = {{ip::make_address("192.168.1.20"), 24},
                     {ip::make_address("fe80::1"), 64},
                     {ip::make_address("FD00:0:0::1"), 64}};
  LanInterface second = first;
  second.name = "eth1";
  second.index = 3;
  EXPECT_EQ(lan::list_lan_addresses({first, second}),
            (std::vector<std::string>{"192.168.1.20", "fd00::1", "192.168.1.20", "fd00::1"}));

  LanInterface many;
  many.name = "eth2";
  many.index = 4;
  for (int i = 1; i <= 15; ++i) {
    many.addresses.push_back({ip::make_address("10.0.0." + std::to_string(i)), 24});
  }
  const std::vector<std::string> listed = lan::list_lan_addresses({many, first});
  ASSERT_EQ(listed.size(), 16u);
  EXPECT_EQ(listed[14], "10.0.0.15");
  EXPECT_EQ(listed[15], "192.168.1.20");
}

TEST(EligibleInterfaces, TheLocalAddressOnThePeersNetwork) {
  AdapterFacts eth = wired("eth0", 4);
  eth.addresses = {addr("192.168.1.10", 24), addr("10.9.9.9", 32), addr("fe80::1", 64, 4),
                   addr("fd12::1", 64)};
  const LanInterface interface = lan::eligible_interfaces_from_adapters({eth}).at(0);
  LanInterface unusable = interface;
  unusable.up = false;

  struct Case {
    const char* what;
    const LanInterface& on;
    SocketAddress to;
    std::optional<ip::address> source;
  };
  const std::vector<Case> cases = {
      {"a neighbour", interface, peer("192.168.1.20"), ip::make_address("192.168.1.10")},
      {"the network address", interface, peer("192.168.1.0"), std::nullopt},
      {"the broadcast address", interface, peer("192.168.1.255"), std::nullopt},
      {"another network", interface, peer("192.168.2.20"), std::nullopt},
      {"port 0", interface, peer("192.168.1.20", 0), std::nullopt},
      {"a /32 entry", interface, peer("10.9.9.9"), std::nullopt},
      {"a public peer", interface, peer("100.64.0.1"), std::nullopt},
      {"a link-local peer of this interface", interface, peer("fe80::2", 48000, 4),
       scoped("fe80::1", 4)},
      {"a link-local peer of another interface", interface, peer("fe80::2", 48000, 5),
       std::nullopt},
      {"a link-local peer without a scope", interface, peer("fe80::2"), std::nullopt},
      {"a unique-local neighbour", interface, peer("fd12::2"), ip::make_address("fd12::1")},
      {"a unique-local peer elsewhere", interface, peer("fd13::2"), std::nullopt},
      {"an interface that is down", unusable, peer("192.168.1.20"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan::address_on_eligible_interface(c.on, c.to), c.source) << c.what;
  }
}

// A fixture tree shaped like /sys/class/net: links into the physical or the virtual devices.
class SysfsFixture {
 public:
  void device(const std::string& name, bool is_virtual, const std::string& type,
              const std::string& operstate, const std::string& address,
              const std::vector<std::string>& extra = {}) {
    const fs::path real = is_virtual ? box_ / "devices/virtual/net" / name
                                     : box_ / "devices/pci0000:00/0000:00:1f.6/net" / name;
    fs::create_directories(real);
    write_file(real / "type", type + "\n");
    write_file(real / "operstate", operstate + "\n");
    write_file(real / "address", address + "\n");
    for (const auto& dir : extra) fs::create_directories(real / dir);
    fs::create_directories(class_net());
    fs::create_symlink(real, class_net() / name);
  }
  fs::path class_net() const { return box_ / "class/net"; }

 private:
  Sandbox box_;
};

TEST(LinuxAdapters, SysfsTellsKindStateHardwareAddressAndVirtualDevices) {
  SysfsFixture sys;
  sys.device("enp0s31f6", false, "1", "up", "3c:52:82:10:20:30");
  sys.device("wlp2s0", false, "1", "up", "3c:52:82:10:20:31", {"phy80211"});
  sys.device("wlan1", false, "1", "dormant", "3c:52:82:10:20:32", {"wireless"});
  sys.device("lan0", true, "1", "up", "02:76:79:00:00:01");
  sys.device("lo", true, "772", "unknown", "00:00:00:00:00:00");
  sys.device("ib0", false, "32", "up", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00");

  struct Case {
    std::string name;
    InterfaceKind kind;
    bool up;
    bool is_virtual;
    std::optional<lan::HardwareAddress> mac;
  };
  const std::vector<Case> cases = {
      {"enp0s31f6", InterfaceKind::wired, true, false, kPhysicalMac},
      {"wlp2s0", InterfaceKind::wireless, true, false,
       lan::HardwareAddress{0x3c, 0x52, 0x82, 0x10, 0x20, 0x31}},
      {"wlan1", InterfaceKind::wireless, false, false,
       lan::HardwareAddress{0x3c, 0x52, 0x82, 0x10, 0x20, 0x32}},
      {"lan0", InterfaceKind::wired, true, true, lan::HardwareAddress{0x02, 0x76, 0x79, 0, 0, 1}},
      {"lo", InterfaceKind::other, false, true, lan::HardwareAddress{}},
      {"ib0", InterfaceKind::other, true, false, std::nullopt},
      {"missing0", InterfaceKind::other, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const AdapterFacts facts = lan::read_sysfs_adapter(sys.class_net(), c.name);
    EXPECT_EQ(facts.kind, c.kind) << c.name;
    EXPECT_EQ(facts.up, c.up) << c.name;
    EXPECT_EQ(facts.is_virtual, c.is_virtual) << c.name;
    EXPECT_EQ(facts.mac, c.mac) << c.name;
  }
}

// Hands out fixed adapters.
class FixedProvider final : public lan::InterfaceProvider {
 public:
  explicit FixedProvider(std::vector<AdapterFacts> adapters) : adapters_(std::move(adapters)) {}
  std::vector<AdapterFacts> adapters() const override { return adapters_; }

 private:
  std::vector<AdapterFacts> adapters_;
};

TEST(InterfaceProviders, AnAllowListNarrowsAndPhysicalMarksOnlyTheNamedVirtualDevices) {
  AdapterFacts lan0 = wired("lan0", 2);
  lan0.is_virtual = true;
  AdapterFacts lan1 = wired("lan1", 3);
  lan1.is_virtual = true;
  AdapterFacts eth0 = wired("eth0", 4);
  auto host = std::make_shared<FixedProvider>(std::vector<AdapterFacts>{lan0, lan1, eth0});

  auto names = [](const std::vector<LanInterface>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.name);
    return out;
  };
  // Marking alone makes the veth usable; the physical adapter stays.
  lan::FilteredInterfaceProvider marked(host, std::nullopt, {"lan0"});
  EXPECT_EQ(names(lan::list_eligible_interfaces(marked)),
            (std::vector<std::string>{"lan0", "eth0"}));
  // With an allow-list only what it names, marked or physical.
  lan::FilteredInterfaceProvider narrowed(host, std::set<std::string>{"lan0", "lan1"}, {"lan0"});
  EXPECT_EQ(names(lan::list_eligible_interfaces(narrowed)), (std::vector<std::string>{"lan0"}));
  // An empty allow-list: nothing at all.
  lan::FilteredInterfaceProvider none(host, std::set<std::string>{}, {"lan0"});
  EXPECT_TRUE(none.adapters().empty());
}

TEST(InterfaceProviders, TheSettingsChooseTheProvider) {
  EXPECT_TRUE(lan::interface_provider_from_settings("", nullptr)->adapters().empty());
  EXPECT_TRUE(lan::interface_provider_from_settings(" , ", "lo")->adapters().empty());
  EXPECT_EQ(lan::parse_interface_names(" lan0, lan1 ,,eth0 "),
            (std::set<std::string>{"eth0", "lan0", "lan1"}));
  // Only loopback allowed: the real adapters, narrowed to it (every host has one).
  auto only_lo = lan::interface_provider_from_settings("lo", nullptr)->adapters();
  ASSERT_EQ(only_lo.size(), 1u);
  EXPECT_EQ(only_lo[0].name, "lo");
}

TEST(LinuxAdapters, ThisHostsAdaptersAreReadAndLoopbackIsNeverEligible) {
  const lan::LinuxInterfaceProvider provider;
  const auto adapters = provider.adapters();
  auto lo = std::find_if(adapters.begin(), adapters.end(),
                         [](const AdapterFacts& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters.end());
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
  EXPECT_EQ(lo->kind, InterfaceKind::other);
  EXPECT_TRUE(lo->is_virtual);
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(), [](const auto& a) {
    return a.address == ip::make_address("127.0.0.1") && a.prefix == 8;
  }));
  for (const auto& a : adapters) {
    EXPECT_NE(a.index, 0u) << a.name;
    EXPECT_EQ(a.index, if_nametoindex(a.name.c_str())) << a.name;
  }
  for (const auto& i : lan::list_eligible_interfaces(provider)) {
    EXPECT_NE(i.name, "lo");
    EXPECT_TRUE(lan::is_usable_interface(i)) << i.name;
  }
}

}  // namespace
}  // namespace vessly::test

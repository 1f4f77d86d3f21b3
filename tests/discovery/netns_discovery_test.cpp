// Discovery on a real network: devices in network namespaces made here, joined by veth pairs
// ("lan0" and "lan1", counted as physical adapters by the devices that say so), and a real
// multicast DNS peer we did not write (avahi-daemon on a private system bus). Never touches the
// host's own interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/discovery/netns_lab.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kIdA[] = "a0000000-0000-4000-8000-00000000000a";
constexpr char kIdB[] = "b0000000-0000-4000-8000-00000000000b";
constexpr char kIdC[] = "c0000000-0000-4000-8000-00000000000c";
constexpr char kAvahiId[] = "d0000000-0000-4000-8000-00000000000d";

std::unique_ptr<ChildProcess> start_node(const std::string& ns, const std::string& id,
                                         const std::string& physical, int port = 48000) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      "ip", "netns", "exec", ns, VESSLY_MDNS_NODE, "--id", id, "--port", std::to_string(port),
      "--physical", physical, "--host-netns", host_netns_inode()});
}

auto sees(const std::string& id) {
  return [needle = " " + id + "@"](const std::string& line) {
    return line.starts_with("peers ") && line.find(needle) != std::string::npos;
  };
}

// The node's latest table line does not list `id` any more (and one that did came before).
bool lost(ChildProcess& node, const std::string& id, milliseconds limit) {
  auto last_table = [&node] {
    std::string last;
    for (const auto& l : node.lines()) {
      if (l.starts_with("peers ")) last = l;
    }
    return last;
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (last_table().find(" " + id + "@") == std::string::npos) return true;
    node.wait_line([](const std::string&) { return false; }, milliseconds(50));
  }
  return false;
}

class NetnsDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.unavailable()) GTEST_SKIP() << *why;
  }
  NetnsLab lab_;
};

TEST_F(NetnsDiscoveryTest, TwoDevicesFindEachOtherAndAGoodbyeRemovesOne) {
  const auto a = lab_.add_namespace();
  const auto b = lab_.add_namespace();
  ASSERT_TRUE(lab_.link(a, "lan0", "192.168.77.1", b, "lan0", "192.168.77.2"));
  auto node_a = start_node(a, kIdA, "lan0", 48001);
  auto node_b = start_node(b, kIdB, "lan0", 48002);

  auto seen_by_a = node_a->wait_line(sees(kIdB), seconds(10));
  ASSERT_TRUE(seen_by_a) << testing::PrintToString(node_a->lines());
  EXPECT_NE(seen_by_a->find(std::string(kIdB) + "@192.168.77.2:48002"), std::string::npos)
      << *seen_by_a;
  ASSERT_TRUE(node_b->wait_line(sees(kIdA), seconds(10)))
      << testing::PrintToString(node_b->lines());
  EXPECT_FALSE(node_a->wait_line(sees(kIdA), milliseconds(0))) << "a device lists itself";

  // B leaves with a goodbye: A drops it without waiting for any expiry.
  ASSERT_TRUE(node_b->finish());
  EXPECT_TRUE(lost(*node_a, kIdB, seconds(5))) << testing::PrintToString(node_a->lines());
}

TEST_F(NetnsDiscoveryTest, AnInterfaceNotEnabledNeitherSendsNorAnswers) {
  // A sits between B (on its lan0) and C (on its lan1); only lan0 counts as physical for A.
  const auto a = lab_.add_namespace();
  const auto b = lab_.add_namespace();
  const auto c = lab_.add_namespace();
  ASSERT_TRUE(lab_.link(a, "lan0", "192.168.77.1", b, "lan0", "192.168.77.2"));
  ASSERT_TRUE(lab_.link(a, "lan1", "192.168.78.1", c, "lan0", "192.168.78.2"));
  auto node_c = start_node(c, kIdC, "lan0", 48003);
  auto node_a = start_node(a, kIdA, "lan0", 48001);
  auto node_b = start_node(b, kIdB, "lan0", 48002);

  ASSERT_TRUE(node_b->wait_line(sees(kIdA), seconds(10)))
      << testing::PrintToString(node_b->lines());
  ASSERT_TRUE(node_a->wait_line(sees(kIdB), seconds(10)));
  // Whatever A sends goes out on each of its enabled interfaces, once for IPv4 and once for
  // IPv6 (the counts below count both). Once it has sent its probes,
  // its announcements and a few queries, and C has sent two more queries (a second apart by
  // then: an answer to the first would be back before the second), C must have heard nothing
  // of A.
  const auto wait_stats = [](ChildProcess& node,
                             const std::function<bool(const NodeStats&)>& done) {
    NodeStats s = node_stats(node);
    const auto end = std::chrono::steady_clock::now() + seconds(15);
    while (!done(s) && std::chrono::steady_clock::now() < end) {
      node.wait_line([](const std::string&) { return false; }, milliseconds(100));
      s = node_stats(node);
    }
    return s;
  };
  ASSERT_GE(wait_stats(*node_a, [](const NodeStats& s) { return s.sent >= 16; }).sent, 16);
  const NodeStats c_then = node_stats(*node_c);
  const NodeStats c_now =
      wait_stats(*node_c, [&c_then](const NodeStats& s) { return s.sent >= c_then.sent + 4; });
  ASSERT_GE(c_now.sent, c_then.sent + 4);
  EXPECT_EQ(c_now.received, c_now.own) << "C heard something other than its own packets";
  EXPECT_FALSE(node_c->wait_line(sees(kIdA), milliseconds(0)));
  EXPECT_FALSE(node_a->wait_line(sees(kIdC), milliseconds(0)));
}

class AvahiPeerTest : public NetnsDiscoveryTest {
 protected:
  void SetUp() override {
    NetnsDiscoveryTest::SetUp();
    if (IsSkipped()) return;
    if (!run_command("command -v avahi-daemon && command -v avahi-browse && command -v "
                     "avahi-publish && command -v dbus-daemon")) {
      GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is not installed";
    }
  }

  // A system bus of our own for avahi and its tools; its address.
  std::string start_bus() {
    const auto config = box_ / "bus.conf";
    bus_socket_ = (box_ / "bus").string();
    write_file(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                                   bus_socket_));
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});
    wait_for([&] { return std::filesystem::exists(bus_socket_); }, seconds(10));
    return "unix:path=" + bus_socket_;
  }

  // avahi-daemon in `ns` on lan0 only, with its pid file on a mount of its own.
  void start_avahi(const std::string& ns, const std::string& bus) {
    const auto config = box_ / "avahi.conf";
    write_file(config,
               "[server]\nhost-name=avahipeer\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lan0\n"
               "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
               "publish-workstation=no\n");
    const std::string script = fmt::format(
        "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
        "exec avahi-daemon -f {} --no-drop-root --no-chroot --no-rlimits",
        config.string());
    avahi_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "sh", "-c", script},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus}});
    avahi_->wait_line(
        [](const std::string& l) { return l.find("Server startup complete") != std::string::npos; },
        seconds(10));
  }

  Sandbox box_;
  std::string bus_socket_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> avahi_;
};

TEST_F(AvahiPeerTest, AvahiSeesOurRegistrationAndWeSeeItsPublishedService) {
  const auto ours = lab_.add_namespace();
  const auto theirs = lab_.add_namespace();
  ASSERT_TRUE(lab_.link(ours, "lan0", "192.168.77.1", theirs, "lan0", "192.168.77.2"));
  const std::string bus = start_bus();
  start_avahi(theirs, bus);
  ASSERT_TRUE(avahi_->wait_line(
      [](const std::string& l) { return l.find("Server startup complete") != std::string::npos; },
      milliseconds(0)))
      << testing::PrintToString(avahi_->lines());
  auto node = start_node(ours, kIdA, "lan0", 48010);
  ASSERT_TRUE(node->wait_line([](const std::string& l) { return l.starts_with("announced "); },
                              seconds(10)));

  // avahi-browse resolves our instance with its host, address, port and TXT.
  const std::map<std::string, std::string> env{{"DBUS_SYSTEM_BUS_ADDRESS", bus}};
  const std::string expected = fmt::format(
      "=;lan0;IPv4;{};_vessly._tcp;local;vy-{}.local;"
      "192.168.77.1;48010;\"v=1\"",
      kIdA, kIdA);
  std::string found;
  const bool browsed = wait_for(
      [&] {
        ChildProcess browse({"ip", "netns", "exec", theirs, "avahi-browse", "-rpt", "_vessly._tcp"},
                            env);
        browse.finish(seconds(10));
        for (const auto& l : browse.lines()) {
          if (l == expected) found = l;
        }
        return !found.empty();
      },
      seconds(15));
  EXPECT_TRUE(browsed) << "no line " << expected;

  // Our browser resolves a service that avahi publishes.
  ChildProcess publish({"ip", "netns", "exec", theirs, "avahi-publish", "-s", kAvahiId,
                        "_vessly._tcp", "48100", "v=1"},
                       env);
  auto seen = node->wait_line(sees(kAvahiId), seconds(10));
  ASSERT_TRUE(seen) << testing::PrintToString(node->lines())
                    << testing::PrintToString(publish.lines());
  EXPECT_NE(seen->find(std::string(kAvahiId) + "@192.168.77.2:48100"), std::string::npos) << *seen;
}

}  // namespace
}  // namespace vessly::test

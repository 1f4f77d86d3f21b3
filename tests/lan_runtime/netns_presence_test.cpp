// Two signed-in devices of one account on two subnets that only a router joins: each device
// runs the program's runtime in a network namespace of its own, and the router's namespace
// forwards between them, runs the account server, and drops every multicast DNS packet that
// reaches it (nftables). Multicast DNS therefore finds nothing; the devices learn of each other
// through the presence hints the account server hands out, a file goes from one to the other
// over the LAN along such a hint, and the diagnostics show what happened. Never touches the
// host's own interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/lan_runtime/netns_devices.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr char kRouterA[] = "192.168.30.1";
constexpr char kAddressA[] = "192.168.30.2";
constexpr char kRouterB[] = "172.16.40.1";
constexpr char kAddressB[] = "172.16.40.2";
constexpr char kTable[] = "vessly_no_mdns";

// What the router does with multicast DNS: every packet to or from its port, arriving on any
// interface, is counted and dropped before routing sees it.
constexpr char kRuleset[] = R"(table inet vessly_no_mdns {
  chain prerouting {
    type filter hook prerouting priority -300; policy accept;
    udp dport 5353 counter drop
    udp sport 5353 counter drop
  }
}
)";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether some regular file under `root` holds exactly `content`.
bool holds_file_with(const fs::path& root, const std::string& content) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->file_size(ec) != content.size()) continue;
    if (read_all(it->path()) == content) return true;
  }
  return false;
}

// The packets the router's rules have dropped so far.
long dropped_packets(const std::string& ns) {
  std::string out;
  if (!run_command(fmt::format("ip netns exec {} nft -j list table inet {}", ns, kTable), &out)) {
    return -1;
  }
  long packets = 0;
  const json listed = json::parse(out, nullptr, false);
  if (!listed.is_object()) return -1;
  for (const auto& entry : listed.value("nftables", json::array())) {
    if (!entry.contains("rule")) continue;
    for (const auto& expression : entry["rule"].value("expr", json::array())) {
      if (expression.contains("counter")) packets += expression["counter"].value("packets", 0L);
    }
  }
  return packets;
}

class NetnsPresenceTest : public NetnsDevicesTest {
 protected:
  void SetUp() override {
    if (auto why = lab_.unavailable()) GTEST_SKIP() << *why;
    if (!run_command("nft --version")) GTEST_SKIP() << "the nftables tool nft is not installed";
    ns_router_ = lab_.add_namespace();
    ns_a_ = lab_.add_namespace();
    ns_b_ = lab_.add_namespace();
    ASSERT_TRUE(lab_.link(ns_router_, "to-a", kRouterA, ns_a_, "lan0", kAddressA));
    ASSERT_TRUE(lab_.link(ns_router_, "to-b", kRouterB, ns_b_, "lan0", kAddressB));
    const fs::path rules = sandbox_ / "no-mdns.nft";
    write_file(rules, kRuleset);
    std::string log;
    ASSERT_TRUE(run_command(
        fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", ns_router_), &log))
        << log;
    ASSERT_TRUE(
        run_command(fmt::format("ip netns exec {} nft -f {}", ns_router_, rules.string()), &log))
        << log;
    ASSERT_TRUE(
        run_command(fmt::format("ip -n {} route add default via {}", ns_a_, kRouterA), &log))
        << log;
    ASSERT_TRUE(
        run_command(fmt::format("ip -n {} route add default via {}", ns_b_, kRouterB), &log))
        << log;
    // B reaches the server through the router, on the router's other side.
    ASSERT_TRUE(start_server(ns_router_, kRouterA));

    ASSERT_TRUE(start_devices(ns_a_, kAddressA, ns_b_, kAddressB));
  }

  // The node's diagnostics object, asked for until `pred` holds of it (at most 20 seconds);
  // the last one seen.
  json diagnostics_until(ChildProcess& node, const std::function<bool(const json&)>& pred) {
    json last;
    wait_for(
        [&] {
          const std::optional<std::string> line = ask(node, "diagnostics", "diagnostics");
          if (!line || !line->starts_with("diagnostics ")) return false;
          last = json::parse(line->substr(12), nullptr, false);
          return last.is_object() && pred(last);
        },
        seconds(20));
    return last;
  }

  std::string ns_router_, ns_a_, ns_b_;
};

TEST_F(NetnsPresenceTest, DevicesOnTwoSubnetsFindEachOtherByPresenceAndAFileGoesOverTheLan) {
  // Both hold a lease once their presence has run.
  const auto published = [](const json& d) {
    return d.at("presence").at("published") == true && d.at("presence").at("status") == "ready";
  };
  const json b_ready = diagnostics_until(*node_b_, published);
  ASSERT_TRUE(b_ready.is_object() && published(b_ready)) << b_ready.dump();
  ASSERT_TRUE(published(diagnostics_until(*node_a_, published)));

  // A's search wakes its presence, whose next pass brings B's hint; the search then reaches B
  // across the router.
  const json b_found = json::array({{{"device_id", id_b_}, {"address", kAddressB}}});
  json found;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::optional<std::string> line = ask(*node_a_, "search", "search");
        if (line && line->starts_with("search "))
          found = json::parse(line->substr(7), nullptr, false);
        return found == b_found;
      },
      seconds(30)))
      << found.dump() << testing::PrintToString(node_a_->lines());

  // A file of two chunks goes to B over the LAN.
  std::string content;
  for (int i = 0; content.size() < 1'500'000; ++i)
    content += fmt::format("line {} of the file\n", i);
  const fs::path file = sandbox_ / "report.txt";
  write_file(file, content);
  node_a_->write_line("send-file " + file.string());
  auto queued = node_a_->wait_line(starts_with("queued "), seconds(10));
  ASSERT_TRUE(queued) << testing::PrintToString(node_a_->lines());
  const std::string task = queued->substr(7);
  auto done = node_a_->wait_line(starts_with("task " + task + " "), seconds(60));
  ASSERT_TRUE(done) << testing::PrintToString(node_a_->lines());
  EXPECT_EQ(*done, fmt::format("task {} sent route=lan", task));
  ASSERT_TRUE(node_b_->wait_line(starts_with("notification local:" + task + " "), seconds(10)))
      << testing::PrintToString(node_b_->lines());
  EXPECT_TRUE(holds_file_with(sandbox_ / "b", content));

  // A's diagnostics: presence ready with B's hint, nothing from multicast DNS, the candidate
  // counted, and B connected in the pool.
  const json d = diagnostics_until(*node_a_, [](const json& d) {
    return d.at("connected_peers").get<int>() >= 1 && d.at("presence").at("hints") == 1;
  });
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d.at("presence").at("status"), "ready");
  EXPECT_EQ(d.at("presence").at("hints"), 1);
  EXPECT_EQ(d.at("presence").at("published"), true);
  EXPECT_EQ(d.at("broadcasts"), 0);
  EXPECT_EQ(d.at("candidates"), 1);
  EXPECT_EQ(d.at("connected_peers"), 1);
  EXPECT_EQ(d.at("verified"), 1);
  EXPECT_GE(d.at("connections").at("handshakes").get<int>(), 1);
  EXPECT_EQ(d.at("receiving"), true);
  EXPECT_EQ(d.at("authorized"), true);
  // One server on the IPv4 address and one on the interface's link-local IPv6 address.
  EXPECT_EQ(d.at("listeners"), 2);
  EXPECT_EQ(d.at("active_interfaces"), 1);
  EXPECT_EQ(d.at("addresses").at(0), std::string(kAddressA) + "/24");

  // Multicast DNS was tried, and stopped at the router: discovery never listed B.
  EXPECT_GT(dropped_packets(ns_router_), 0);
  for (const std::string& line : node_a_->lines()) {
    if (line.starts_with("peers")) {
      EXPECT_EQ(line.find(id_b_), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vessly::test

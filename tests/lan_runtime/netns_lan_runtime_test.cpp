// Two signed-in devices of one account on a real network: each runs the program's runtime in
// a network namespace made here, as a process of its own, joined to the other by a veth pair
// ("lan0" on both sides, counted as a physical adapter, the one fact a veth cannot fake);
// the account server runs in the first namespace on its address, over https with a test CA.
// The devices enroll, listen on their namespace addresses and deliver to each other over the
// LAN, along a route the test names or, in a run where the test names none, along the one
// discovery found by itself; an address added to an interface restarts the services on it; a
// device revoked on the server stops its LAN side at its next check. Never touches the host's
// own interfaces.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/api/test_http_server.hpp"
#include "tests/discovery/netns_lab.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kServerAddress[] = "192.168.77.1";
constexpr char kAddressB[] = "192.168.77.2";
constexpr char kListeningLine[] = "account server listening on ";
constexpr char kArrivalNotice[] = "收到一条局域网内容，点击查看";

auto starts_with(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

// The "address:port" entries of a node's latest "lan listening=" line.
std::set<std::string> listening(const std::string& line) {
  std::set<std::string> entries;
  const auto at = line.find("listening=");
  if (at == std::string::npos) return entries;
  std::string list = line.substr(at + 10, line.find(' ', at) - at - 10);
  std::stringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');) {
    if (!entry.empty()) entries.insert(entry);
  }
  return entries;
}

// The port of the entry of `address` in a node's listening line, or 0.
unsigned port_of(const std::string& line, const std::string& address) {
  for (const auto& entry : listening(line)) {
    if (entry.starts_with(address + ":")) return std::stoul(entry.substr(address.size() + 1));
  }
  return 0;
}

// Waits until a line written after the first `from` ones satisfies `pred`; that line.
std::optional<std::string> wait_after(ChildProcess& node, std::size_t from,
                                      const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lines = node.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (pred(lines[i])) return lines[i];
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    node.wait_line([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
}

class NetnsLanRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.unavailable()) GTEST_SKIP() << *why;
    ns_a_ = lab_.add_namespace();
    ns_b_ = lab_.add_namespace();
    ASSERT_TRUE(lab_.link(ns_a_, "lan0", kServerAddress, ns_b_, "lan0", kAddressB));
    fs::create_directories(sandbox_ / "pki");
    certs_ = std::make_unique<TestCertificates>(sandbox_ / "pki", std::vector<std::string>{},
                                                std::vector<std::string>{kServerAddress});

    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns_a_, VESSLY_PYTHON,
        std::string(VESSLY_SOURCE_DIR) + "/tools/account-server/server.py", "--port", "0",
        "--listen-address", kServerAddress, "--test-control", "--tls", certs_->cert_file().string(),
        certs_->key_file().string(), "--log-level", "warning"});
    auto line = server_->wait_line(starts_with(kListeningLine), seconds(20));
    ASSERT_TRUE(line) << testing::PrintToString(server_->lines());
    base_ = line->substr(std::string(kListeningLine).size());

    control("POST", "/users", {{"username", "alice"}, {"password", "a password of alice"}});
    node_a_ = start_node(ns_a_, "a");
    node_b_ = start_node(ns_b_, "b");
    id_a_ = sign_in(*node_a_);
    id_b_ = sign_in(*node_b_);
    ASSERT_FALSE(id_a_.empty());
    ASSERT_FALSE(id_b_.empty());

    // Both enroll at once and serve from their next pass on their namespace's address.
    auto a = node_a_->wait_line(starts_with(fmt::format("lan listening={}:", kServerAddress)),
                                seconds(20));
    ASSERT_TRUE(a) << testing::PrintToString(node_a_->lines());
    auto b = node_b_->wait_line([](const std::string& l) { return port_of(l, kAddressB) != 0; },
                                seconds(20));
    ASSERT_TRUE(b) << testing::PrintToString(node_b_->lines());
    port_b_ = port_of(*b, kAddressB);
  }

  // A call to the server's control interface, made from inside its namespace with curl.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    const fs::path body_file = sandbox_ / fmt::format("body{}.json", calls_++);
    write_file(body_file, body.dump());
    std::string out;
    const bool ok = run_command(
        fmt::format("ip netns exec {} curl -sSf --cacert {} -X {} -H 'Content-Type: "
                    "application/json' --data-binary @{} {}/_test{}",
                    ns_a_, certs_->ca_file().string(), method, body_file.string(), base_, path),
        &out);
    EXPECT_TRUE(ok) << method << " " << path << ": " << out;
    return nlohmann::json::parse(out, nullptr, false);
  }

  std::unique_ptr<ChildProcess> start_node(const std::string& ns, const std::string& name) {
    fs::create_directories(sandbox_ / name);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, VESSLY_LAN_NODE, "--data",
                                 (sandbox_ / name).string(), "--host-netns", host_netns_inode(),
                                 "--allow", "lan0", "--physical", "lan0", "--check-seconds", "2",
                                 "--pass-ms", "500"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", certs_->ca_file().string()}});
  }

  // Signs a new session of the account in on `node`; the node's device id.
  std::string sign_in(ChildProcess& node) {
    const nlohmann::json session = control("POST", "/sessions", {{"username", "alice"}});
    node.write_line(fmt::format("signin {} {} {}", base_, session.value("token", ""),
                                session.value("user", nlohmann::json::object()).dump()));
    auto line = node.wait_line(
        [](const std::string& l) { return l.starts_with("signed-in ") || l.starts_with("error "); },
        seconds(20));
    if (!line || !line->starts_with("signed-in ")) {
      ADD_FAILURE() << testing::PrintToString(node.lines());
      return {};
    }
    return line->substr(10);
  }

  NetnsLab lab_;
  Sandbox sandbox_;
  std::string ns_a_, ns_b_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<ChildProcess> server_;
  std::string base_;
  int calls_ = 0;
  std::unique_ptr<ChildProcess> node_a_, node_b_;
  std::string id_a_, id_b_;
  unsigned port_b_ = 0;
};

TEST_F(NetnsLanRuntimeTest, ATextSentAlongAGivenRouteArrivesWithTheReceiversNotification) {
  // B's address and port, as the test read them from B.
  node_a_->write_line(
      fmt::format("send-route {} {} {} along a given route", id_b_, kAddressB, port_b_));
  auto sent = node_a_->wait_line(
      [](const std::string& l) { return l.starts_with("sent-route ") || l.starts_with("error "); },
      seconds(20));
  ASSERT_TRUE(sent) << testing::PrintToString(node_a_->lines());
  EXPECT_EQ(*sent, "sent-route completed");
  auto notified = node_b_->wait_line(starts_with("notification local:"), seconds(10));
  ASSERT_TRUE(notified) << testing::PrintToString(node_b_->lines());
  EXPECT_TRUE(notified->ends_with(std::string(" ") + kArrivalNotice)) << *notified;
}

TEST_F(NetnsLanRuntimeTest, WithNoRouteGivenDiscoveryFindsThePeerAndATextArrivesOverTheLan) {
  // Nothing tells A where B is: its discovery finds B by itself, and the send goes over the
  // LAN, not through the server.
  ASSERT_TRUE(node_a_->wait_line(
      [&](const std::string& l) {
        return l.starts_with("peers ") &&
               l.find(fmt::format(" {}@{}:{}", id_b_, kAddressB, port_b_)) != std::string::npos;
      },
      seconds(20)))
      << testing::PrintToString(node_a_->lines());
  node_a_->write_line("send-text found by discovery");
  auto queued = node_a_->wait_line(starts_with("queued "), seconds(10));
  ASSERT_TRUE(queued) << testing::PrintToString(node_a_->lines());
  const std::string task = queued->substr(7);
  auto done = node_a_->wait_line(starts_with("task " + task + " "), seconds(30));
  ASSERT_TRUE(done) << testing::PrintToString(node_a_->lines());
  EXPECT_EQ(*done, fmt::format("task {} sent route=lan", task));
  EXPECT_TRUE(node_b_->wait_line(
      starts_with(fmt::format("notification local:{} {}", task, kArrivalNotice)), seconds(10)))
      << testing::PrintToString(node_b_->lines());
}

TEST_F(NetnsLanRuntimeTest, AnAddressAddedRestartsTheServicesAndARevocationStopsThem) {
  ASSERT_TRUE(run_command(fmt::format("ip -n {} addr add 192.168.77.3/24 dev lan0", ns_b_)));
  auto restarted = node_b_->wait_line(
      [](const std::string& l) {
        const unsigned a = port_of(l, kAddressB);
        return a != 0 && a == port_of(l, "192.168.77.3");
      },
      seconds(20));
  ASSERT_TRUE(restarted) << testing::PrintToString(node_b_->lines());

  // The check comes every 2 seconds here: the next one finds the revocation.
  const std::size_t before = node_b_->lines().size();
  control("POST", "/revoke", {{"username", "alice"}, {"device_id", id_b_}});
  auto expired = wait_after(*node_b_, before, starts_with("event session-expired "), seconds(15));
  ASSERT_TRUE(expired) << testing::PrintToString(node_b_->lines());
  EXPECT_EQ(nlohmann::json::parse(expired->substr(22), nullptr, false),
            nlohmann::json({{"message", "设备授权需要重新登录确认"}}));
  EXPECT_TRUE(wait_after(*node_b_, before, starts_with("lan listening= ready=0"), seconds(10)))
      << testing::PrintToString(node_b_->lines());

  // A is not concerned: it still serves.
  const auto lines = node_a_->lines();
  std::string last;
  for (const auto& l : lines) {
    if (l.starts_with("lan listening=")) last = l;
  }
  EXPECT_NE(port_of(last, kServerAddress), 0u) << last;
}

}  // namespace
}  // namespace vessly::test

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
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/lan_runtime/netns_devices.hpp"

namespace vessly::test {
namespace {

using std::chrono::seconds;

constexpr char kServerAddress[] = "192.168.77.1";
constexpr char kAddressB[] = "192.168.77.2";
constexpr char kArrivalNotice[] = "收到一条局域网内容，点击查看";

class NetnsLanRuntimeTest : public NetnsDevicesTest {
 protected:
  void SetUp() override {
    if (auto why = lab_.unavailable()) GTEST_SKIP() << *why;
    ns_a_ = lab_.add_namespace();
    ns_b_ = lab_.add_namespace();
    ASSERT_TRUE(lab_.link(ns_a_, "lan0", kServerAddress, ns_b_, "lan0", kAddressB));
    ASSERT_TRUE(start_server(ns_a_, kServerAddress));

    ASSERT_TRUE(start_devices(ns_a_, kServerAddress, ns_b_, kAddressB));
  }

  std::string ns_a_, ns_b_;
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

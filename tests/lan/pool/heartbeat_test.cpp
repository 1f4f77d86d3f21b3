#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/lan/pool/pool_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;

// One peer with an idle text connection; the probes are its identity requests after the
// first (which the connection's set-up made).
class HeartbeatTest : public PoolTest {
 public:
  void SetUp() override {
    PoolTest::SetUp();
    peer_ = peer(1, 7001);
    connect_idle(route_, ConnectionPlace::text);
    expect_sleepers(1);
  }

  std::size_t probes() { return peer_->count("GET", "/identity") - 1; }
  bool ended() { return dialer_->ended(0); }
  // Moves the clock on and waits until the pass it starts has ended.
  void tick_after(Clock::Duration by, std::size_t probes_then) {
    advance(by);
    ASSERT_TRUE(wait_for([&] { return probes() == probes_then; })) << probes();
    expect_sleepers(1);
  }
  void set_identity(json identity) {
    on_rt([this, identity] { peer_->identity = identity; });
  }

  const LanRoute route_ = loopback_route(device(1), 7001);
  std::shared_ptr<ScriptedPeer> peer_;
};

TEST_F(HeartbeatTest, ProbesFallOnTheTenSecondGridAndMissedTicksAreSkipped) {
  advance(9999ms);
  EXPECT_EQ(probes(), 0u);
  tick_after(1ms, 1);
  tick_after(10s, 2);
  // A pass taken 25 seconds late stands for the ticks it missed; the next one is back on the
  // grid, at 50 s.
  tick_after(25s, 3);
  advance(4s);
  EXPECT_EQ(probes(), 3u);
  tick_after(1s, 4);
  EXPECT_FALSE(ended());
  EXPECT_FALSE(problem());
}

TEST_F(HeartbeatTest, ALeasedSlotIsNeitherProbedNorDiscarded) {
  auto held = leased(route_, ConnectionPlace::text);
  advance(10s);
  expect_sleepers(1);
  EXPECT_EQ(probes(), 0u);
  EXPECT_FALSE(ended());
  release(std::move(held));
  tick_after(10s, 1);
  EXPECT_FALSE(ended());
}

TEST_F(HeartbeatTest, AWrongIdentityAnswerClosesTheConnection) {
  struct Case {
    const char* name;
    json identity;
  };
  const Case cases[] = {
      {"another device", {{"device_id", device(2)}, {"protocol", 1}}},
      {"protocol 2", {{"device_id", device(1)}, {"protocol", 2}}},
      {"protocol as text", {{"device_id", device(1)}, {"protocol", "1"}}},
      {"protocol as fraction",
       json::parse(R"({"device_id":")" + device(1) + R"(","protocol":1.0})")},
  };
  std::size_t made = 1;
  std::size_t probed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_rt([this] { pool_->set_pool_problem("request"); });
    set_identity(c.identity);
    tick_after(10s, ++probed);
    EXPECT_TRUE(dialer_->ended(made - 1));
    EXPECT_EQ(problem(), "heartbeat");

    // The next lease connects again.
    set_identity({{"device_id", device(1)}, {"protocol", 1}});
    connect_idle(route_, ConnectionPlace::text);
    EXPECT_EQ(dialer_->dials().size(), ++made);
    probed = probes();
  }
}

TEST_F(HeartbeatTest, AnAnswerLaterThanThreeSecondsDiscardsTheConnection) {
  on_rt([this] { peer_->delay = [](const ScriptedRequest&) { return Clock::Duration(5s); }; });
  advance(10s);
  expect_sleepers(2);  // the probe's limit and the peer's wait
  advance(2999ms);
  EXPECT_FALSE(ended());
  advance(1ms);
  ASSERT_TRUE(wait_for([&] { return ended(); }));
  EXPECT_EQ(problem(), "heartbeat");
  expect_sleepers(1);
}

TEST_F(HeartbeatTest, AGoodAnswerAfterTheSessionDeadlineDiscardsTheConnectionSilently) {
  // The deadline falls 12 s after the connection was made; the answer comes at 12.5 s.
  on_rt([this] {
    dialer_->made()[0]->set_deadline(clock_.now() + 12s);
    peer_->delay = [](const ScriptedRequest&) { return Clock::Duration(2500ms); };
    pool_->set_pool_problem("pool_capacity");
  });
  advance(10s);
  expect_sleepers(2);
  advance(2500ms);
  ASSERT_TRUE(wait_for([&] { return ended(); }));
  EXPECT_EQ(problem(), "pool_capacity");
}

TEST_F(HeartbeatTest, CancellingThePoolDuringAPassEndsItsProbesAndTheTask) {
  on_rt([this] { peer_->hold = [](const ScriptedRequest&) { return true; }; });
  advance(10s);
  ASSERT_TRUE(wait_for([&] { return peer_->holding() == 1; }));
  on_rt([this] { pool_->token().cancel(); });
  ASSERT_TRUE(wait_for([&] { return ended(); }));
  EXPECT_FALSE(problem());
  ASSERT_TRUE(wait_for([&] { return sleepers() == 0; })) << sleepers();
  advance(10s);
  EXPECT_EQ(peer_->holding(), 0);
  EXPECT_EQ(probes(), 1u);
}

TEST_F(HeartbeatTest, ThePoolsLastHolderLettingGoEndsTheTask) {
  on_rt([this] { pool_.reset(); });
  ASSERT_TRUE(wait_for([&] { return sleepers() == 0; })) << sleepers();
  EXPECT_TRUE(wait_for([&] { return ended(); }));
}

}  // namespace
}  // namespace vessly::test

/*
 * Tests the search for reachable LAN devices, from the candidate snapshot through the probes to
 * the sorted list and its JSON. The fixture installs a link over a fake pool and a fake search,
 * and one manual clock drives both the search's deadline and the pool's connection delays, so time
 * passes only when a test advances it. A timed test starts the search, waits until the expected
 * number of coroutines sleep on the clock, and only then moves it. Other tests call the probe, the
 * address text and the JSON writer directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/base/async/clock.hpp"
#include "core/coordinator/lan_search.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/coordinator/fake_lan.hpp"

namespace vessly {
// Readable failures.
inline void PrintTo(const LanPeer& peer, std::ostream* os) {
  *os << "{" << peer.device_id << ", " << peer.address << "}";
}
}  // namespace vessly

namespace vessly::test {
namespace {

using namespace std::chrono_literals;
using Candidates = std::vector<lan::LanPeerCandidate>;
using Peers = std::vector<LanPeer>;

lan::SocketAddress v6_endpoint(const std::string& text, std::uint32_t scope, std::uint16_t port) {
  const auto plain = boost::asio::ip::make_address_v6(text);
  lan::SocketAddress endpoint;
  endpoint.address = boost::asio::ip::address_v6(plain.to_bytes(), scope);
  endpoint.port = port;
  return endpoint;
}

LanPeer peer(std::string device_id, std::string address) {
  return LanPeer{std::move(device_id), std::move(address)};
}

awaitable<void> search_into(std::shared_ptr<std::optional<Result<Peers>>> out,
                            std::shared_ptr<Coordinator> coordinator, Clock* clock) {
  auto r = co_await find_lan_devices(std::move(coordinator), *clock);
  out->emplace(std::move(r));
}

// The slot is a plain optional with no lock or atomic, so tests look into it from a coroutine and
// not straight from the test thread, where the read could race with the write in search_into.
awaitable<bool> has_result(std::shared_ptr<std::optional<Result<Peers>>> out) {
  co_return out->has_value();
}

awaitable<bool> is_cancelled_on_runtime(CancellationToken token) { co_return token.is_cancelled(); }

awaitable<void> advance_clock(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}

awaitable<std::size_t> sleepers_of(ManualClock* clock) { co_return clock->sleepers(); }

awaitable<void> install(std::shared_ptr<Coordinator> c, lan::LanLink link) {
  co_await c->install_lan_link(std::move(link));
}

awaitable<void> take_link_down(std::shared_ptr<Coordinator> c) { co_await c->cancel_coordinator(); }

awaitable<Result<LanPeer>> probe(std::shared_ptr<FakeLanPool> pool, Candidates candidates) {
  co_return co_await probe_lan_device(std::move(pool), std::move(candidates));
}

// A coordinator with a LAN link over a fake pool and search, and a manual clock that drives
// the search's deadline and the pool's connection times.
class LanSearchTest : public CoordinatorTest {
 public:
  void SetUp() override {
    CoordinatorTest::SetUp();
    pool_->use_clock(clock_);
  }

  void install_link() {
    lan::LanLink link = fake_link(pool_, search_);
    link.identity.device_id = own_;
    link_token_ = link.token;
    run(install(coordinator_, std::move(link)));
  }

  // Starts a search on the runtime thread; its result lands in the returned slot.
  std::shared_ptr<std::optional<Result<Peers>>> start_search() {
    auto out = std::make_shared<std::optional<Result<Peers>>>();
    spawn(rt_.executor(), search_into(out, coordinator_, &clock_));
    return out;
  }

  Result<Peers> wait_result(const std::shared_ptr<std::optional<Result<Peers>>>& out) {
    EXPECT_TRUE(wait_for([&] { return run(has_result(out)); }));
    // Moves the result out of the slot, so it can be taken from a given slot once; a second call
    // would find the slot filled but its value moved from.
    return run(take(out));
  }

  static awaitable<Result<Peers>> take(std::shared_ptr<std::optional<Result<Peers>>> out) {
    co_return std::move(**out);
  }

  // A search that needs no time to pass.
  Result<Peers> search_now() { return wait_result(start_search()); }

  std::size_t sleepers() { return run(sleepers_of(&clock_)); }
  void advance(Clock::Duration by) { run(advance_clock(&clock_, by)); }
  // Waits until `n` coroutines sleep on the clock (the deadline counts as one).
  void expect_sleepers(std::size_t n) {
    // A coroutine that begins to sleep after an advance counts its delay from the later time, so
    // timed tests call this before they move the clock. A failed assertion here leaves only this
    // helper, and the test goes on.
    ASSERT_TRUE(wait_for([&] { return sleepers() == n; })) << "sleepers: " << sleepers();
  }

  void cancel_link_token() { run(cancel_token(link_token_)); }

  ManualClock clock_;
  std::shared_ptr<FakeLanPool> pool_ = std::make_shared<FakeLanPool>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  std::string own_ = device(99);
  CancellationToken link_token_;
};

TEST_F(LanSearchTest, WithoutALanLinkTheListIsEmptyAtOnce) {
  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
}

TEST_F(LanSearchTest, AStoppedCoordinatorAnswersSignedOut) {
  install_link();
  // A link and a candidate are in place, so only the cancelled token can be behind the refusal,
  // and the empty registration list shows that no probe was begun.
  search_->result = {candidate(device(1), 1)};
  run(cancel_token(coordinator_->token()));
  auto r = search_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTextAccountSignedOut);
  EXPECT_TRUE(pool_->registered().empty());
}

TEST_F(LanSearchTest, ReportsEachReachableDeviceOnceSortedByDeviceId) {
  install_link();
  // Device 3 twice (one probe with both ways, in snapshot order), this device's own entry,
  // and device 2, which cannot be connected.
  search_->result = {candidate(device(3), 31), candidate(own_, 1), candidate(device(1), 11),
                     candidate(device(2), 21), candidate(device(3), 32)};
  // Five candidates become three probes: this device's own entry is dropped and the two ways to
  // device 3 are joined. Device 2 still costs a lease attempt, but its failure only leaves it out
  // of the list and does not fail the search.
  LeasePlan unreachable;
  unreachable.lease_error = Error("connection refused");
  pool_->plan_lease(device(2), unreachable);

  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Peers{peer(device(1), "127.0.0.1"), peer(device(3), "127.0.0.1")}));

  const auto leases = pool_->leases();
  ASSERT_EQ(leases.size(), 3u);
  // Started in ascending device order.
  EXPECT_EQ(leases[0].device_id, device(1));
  EXPECT_EQ(leases[1].device_id, device(2));
  EXPECT_EQ(leases[2].device_id, device(3));
  EXPECT_EQ(leases[2].candidates, (Candidates{candidate(device(3), 31), candidate(device(3), 32)}));
  for (const auto& lease : leases) {
    EXPECT_EQ(lease.place, lan::ConnectionPlace::text) << lease.device_id;
    // A granted lease is checked (so its connection may stay pooled) and let go.
    EXPECT_EQ(lease.checked, lease.granted) << lease.device_id;
    EXPECT_EQ(lease.released, lease.granted) << lease.device_id;
  }
  for (const auto& registered : pool_->registered()) EXPECT_NE(registered, own_);
}

TEST_F(LanSearchTest, SortsByDeviceIdInByteOrder) {
  install_link();
  // Upper case before lower case; a prefix before the longer text.
  search_->result = {candidate("ab", 1), candidate("a", 2), candidate("B", 3), candidate("a-", 4)};
  // In byte values B is 0x42, a is 0x61 and b is 0x62, while the hyphen is 0x2D. That puts a-
  // before ab, and the bare a before both.
  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& p : *r) ids.push_back(p.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "a-", "ab"}));
}

TEST_F(LanSearchTest, ASnapshotOfOnlyThisDeviceGivesAnEmptyList) {
  install_link();
  search_->result = {candidate(own_, 1), candidate(own_, 2)};
  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(pool_->registered().empty());
}

TEST_F(LanSearchTest, LooksAtTheFirst512CandidatesOnly) {
  install_link();
  // The pool's own list is not capped by the snapshot, so it can hold more than 512.
  Candidates usable;
  // The first 512 are counted before this device's own entries are removed. The 510 own entries
  // therefore use up places and leave room for devices 1 and 2 only; counted after the removal,
  // device 3 would be third and would be found.
  for (std::uint16_t port = 1; port <= 510; ++port) usable.push_back(candidate(own_, port));
  usable.push_back(candidate(device(1), 1));  // 511th
  usable.push_back(candidate(device(2), 1));  // 512th
  usable.push_back(candidate(device(3), 1));  // 513th: not looked at
  pool_->set_usable(usable);

  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Peers{peer(device(1), "127.0.0.1"), peer(device(2), "127.0.0.1")}));
}

TEST_F(LanSearchTest, ReportsTheEntrysCurrentAddressWithoutBracketsPortOrScope) {
  install_link();
  search_->result = {candidate(device(1), 4000)};
  LeasePlan over_v6;
  // The planned endpoint differs from the candidate's, which shows that the reported address is
  // that of the granted lease. Scope 3 and port 4000 must both be missing from the text.
  over_v6.endpoint = v6_endpoint("fe80::1:2", 3, 4000);
  pool_->plan_lease(device(1), over_v6);
  auto r = search_now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Peers{peer(device(1), "fe80::1:2")}));
}

TEST_F(LanSearchTest, ProbesFourAtATimeAndLeavesOutWhatTheDeadlineCuts) {
  install_link();
  for (int n = 1; n <= 10; ++n) {
    search_->result.push_back(candidate(device(n), static_cast<std::uint16_t>(n)));
    LeasePlan slow;
    slow.delay = 1500ms;
    pool_->plan_lease(device(n), slow);
  }
  // Devices 1 to 4 connect from 0 to 1.5 s, 5 to 8 from 1.5 to 3.0 s, and 9 and 10 would need
  // until 4.5 s. The advances add up to 3999 ms with no result yet, and the last millisecond
  // reaches 4000 ms, where the deadline ends the search with the eight devices found so far.
  auto out = start_search();

  // The deadline and four connection attempts sleep; each round of four ends 1.5 s later.
  expect_sleepers(5);
  EXPECT_EQ(pool_->leasing(), 4);
  advance(1500ms);
  expect_sleepers(5);
  advance(1500ms);
  expect_sleepers(3);  // devices 9 and 10 started at 3.0 s, due at 4.5 s
  advance(999ms);
  EXPECT_FALSE(run(has_result(out)));
  advance(1ms);

  auto r = wait_result(out);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 8u);
  for (int n = 1; n <= 8; ++n) EXPECT_EQ((*r)[n - 1].device_id, device(n));
  EXPECT_EQ(pool_->max_leasing(), 4);
  // The two late attempts are given up, not left running.
  ASSERT_TRUE(wait_for([&] { return pool_->leasing() == 0; }));
  const auto leases = pool_->leases();
  ASSERT_EQ(leases.size(), 10u);
  for (const auto& lease : leases) {
    const bool late = lease.device_id == device(9) || lease.device_id == device(10);
    EXPECT_EQ(lease.abandoned, late) << lease.device_id;
  }
}

TEST_F(LanSearchTest, ASnapshotNotDoneByTheDeadlineFailsTheSearch) {
  install_link();
  search_->forever = true;  // an empty pool waits for the search
  auto out = start_search();
  // The snapshot must have reached the fake search before time moves; the single sleeper is then
  // the deadline, as no device is being connected.
  ASSERT_TRUE(wait_for([&] { return search_->calls() == 1; }));
  expect_sleepers(1);
  advance(kLanSearchDeadline);
  auto r = wait_result(out);
  // Unlike a slow probe, which costs only its own device, a snapshot cut off by the deadline
  // leaves nothing to report, so the search fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTextDeadlineElapsed);
  // The search it waited for is told to stop.
  auto token = search_->last_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(wait_for([&] { return run(is_cancelled_on_runtime(*token)); }));
}

TEST_F(LanSearchTest, ASnapshotErrorIsTheSearchsError) {
  install_link();
  search_->error = Error("discovery is not running");
  auto r = search_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "discovery is not running");
}

TEST_F(LanSearchTest, TheLinkStoppedDuringTheSearchAsksForANewSearch) {
  install_link();
  search_->result = {candidate(device(1), 1)};
  LeasePlan slow;
  slow.delay = 1s;
  pool_->plan_lease(device(1), slow);
  auto out = start_search();
  // The two sleepers are the deadline and the connection to device 1. The clock is not moved after
  // this, so the search has to end because the link went down and not because time ran out.
  expect_sleepers(2);

  // Sign-out takes the LAN link down while the device is being connected.
  run(take_link_down(coordinator_));
  auto r = wait_result(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTextLanSearchReconfigured);
  ASSERT_TRUE(wait_for([&] { return pool_->leasing() == 0; }));
  EXPECT_TRUE(pool_->leases().front().abandoned);
}

TEST_F(LanSearchTest, ACoordinatorStoppedBeforeTheEndDropsWhatWasFound) {
  install_link();
  search_->result = {candidate(device(1), 1)};
  LeasePlan slow;
  slow.delay = 1s;
  pool_->plan_lease(device(1), slow);
  auto out = start_search();
  expect_sleepers(2);

  // The outbox's stop cancels the coordinator's token; the link is still installed.
  run(cancel_token(coordinator_->token()));
  // The full second passes, so the connection succeeds and the lease is granted. The answer is
  // still an error, because a cancelled coordinator token turns down even a finished list.
  advance(1s);
  auto r = wait_result(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTextSearchAgain);
  EXPECT_TRUE(pool_->leases().front().granted);
}

TEST_F(LanSearchTest, ProbeFailuresAreTheProbesResult) {
  struct Case {
    const char* name;
    Candidates candidates;
    std::optional<LeasePlan> plan;
    std::string error;
    // Whether the probe gets as far as asking the pool to register the peer. The fake notes the
    // request even when it refuses it, so the full pool counts as true.
    bool registers;
  };
  LeasePlan full;
  full.register_error = Error("LAN peer limit reached");
  LeasePlan refused;
  refused.lease_error = Error("connection refused");
  const std::vector<Case> cases = {
      {"no candidates", {}, std::nullopt, lan::kTextNoLanEndpoint, false},
      {"two devices",
       {candidate(device(1), 1), candidate(device(2), 2)},
       std::nullopt,
       lan::kTextDifferentLanDevices,
       false},
      {"pool full", {candidate(device(3), 1)}, full, "LAN peer limit reached", true},
      {"connect failed", {candidate(device(4), 1)}, refused, "connection refused", true},
  };
  for (const auto& c : cases) {
    // A new pool for each case keeps the registrations of one case out of the next. Cases without
    // a plan fail on the candidates alone and must not register anything.
    auto pool = std::make_shared<FakeLanPool>();
    if (c.plan) pool->plan_lease(c.candidates.front().device_id, *c.plan);
    auto r = run(probe(pool, c.candidates));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(pool->registered().empty(), !c.registers) << c.name;
  }
}

TEST_F(LanSearchTest, AProbeChecksItsLeaseBeforeLettingItGo) {
  auto pool = std::make_shared<FakeLanPool>();
  auto r = run(probe(pool, {candidate(device(1), 1), candidate(device(1), 2)}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, peer(device(1), "127.0.0.1"));
  const auto leases = pool->leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases[0].checked);
  EXPECT_TRUE(leases[0].released);
  EXPECT_EQ(leases[0].candidates.size(), 2u);
}

// The text comes out in the short IPv6 form even when the input was written in full, with the
// scope 7 and the ports dropped. The mapped address keeps its ::ffff: prefix and is not turned
// into plain IPv4.
TEST(LanAddressTextTest, GivesTheBareAddress) {
  struct Case {
    lan::SocketAddress endpoint;
    std::string text;
  };
  auto v4 = [](const char* text) {
    lan::SocketAddress e;
    e.address = boost::asio::ip::make_address(text);
    e.port = 4000;
    return e;
  };
  const std::vector<Case> cases = {
      {v4("192.168.1.20"), "192.168.1.20"},
      {v6_endpoint("fe80::a:b", 7, 4000), "fe80::a:b"},
      {v6_endpoint("2001:0db8:0000:0000:0000:0000:0000:0001", 0, 443), "2001:db8::1"},
      {v6_endpoint("::ffff:192.0.2.1", 0, 1), "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_address_text(c.endpoint), c.text);
}

TEST(LanPeersJsonTest, WritesOneObjectPerPeerInOrder) {
  // An empty list has to be written as an empty array and not as null.
  EXPECT_EQ(lan_peers_json({}).dump(), "[]");
  const auto json = lan_peers_json({peer("a", "10.0.0.2"), peer("b", "fe80::1")});
  // The record's own key order.
  EXPECT_EQ(json.dump(), R"([{"device_id":"a","address":"10.0.0.2"},)"
                         R"({"device_id":"b","address":"fe80::1"}])");
}

}  // namespace
}  // namespace vessly::test

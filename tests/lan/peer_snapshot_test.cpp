/*
 * Checks how a list of reachable peers is put together from two sources: the peers that a
 * connection pool already has and a network search. Both are fakes whose results, errors and
 * delays the tests set before asking for a snapshot. The collecting coroutine runs on a runtime
 * thread, and tokens and results are read there too. Delays are real time here, so the timing
 * checks use wide bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "core/lan/routing/peer_snapshot.hpp"
#include "tests/coordinator/fake_lan.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

using lan::LanPeerCandidate;
using Candidates = std::vector<LanPeerCandidate>;
using boost::asio::awaitable;

// The link is a by-value parameter, so it lives in the coroutine's frame for as long as the
// collection runs.
awaitable<Result<Candidates>> collect(lan::LanLink link) {
  co_return co_await lan::collect_lan_peers(std::move(link));
}

// For a collection that is started and left running: the result goes into a shared optional, which
// is empty until the collection ends and stays alive through the shared pointer.
awaitable<void> collect_into(std::shared_ptr<std::optional<Result<Candidates>>> out,
                             lan::LanLink link) {
  auto r = co_await lan::collect_lan_peers(std::move(link));
  out->emplace(std::move(r));
}

awaitable<bool> is_cancelled(CancellationToken token) { co_return token.is_cancelled(); }

// Read on the runtime thread, where the result is written.
awaitable<bool> has_value(std::shared_ptr<std::optional<Result<Candidates>>> out) {
  co_return out->has_value();
}

class PeerSnapshotTest : public ::testing::Test {
 public:
  // Makes a new link on each call, but over the same two fakes, so a test can change them between
  // snapshots.
  lan::LanLink link() { return fake_link(pool_, search_); }

  Result<Candidates> snapshot() { return rt_.block_on(collect(link())); }

  // The snapshot and how long it took.
  Result<Candidates> timed_snapshot(std::chrono::milliseconds& took) {
    // The steady clock does not jump when the system time is set, so the difference is a true
    // duration.
    const auto start = std::chrono::steady_clock::now();
    auto r = snapshot();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    return r;
  }

  RuntimeThread rt_;
  std::shared_ptr<FakeLanPool> pool_ = std::make_shared<FakeLanPool>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
};

// With pooled peers at hand a slow search gets a short grace period and is then left out: device 3
// is missing from the result.
TEST_F(PeerSnapshotTest, PooledPeersWaitForASlowSearchOnlyBriefly) {
  pool_->set_usable({candidate(device(1), 1), candidate(device(2), 2)});
  search_->result = {candidate(device(3), 3)};
  search_->delay = std::chrono::seconds(1);

  std::chrono::milliseconds took{};
  auto r = timed_snapshot(took);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Candidates{candidate(device(1), 1), candidate(device(2), 2)}));
  // At least 90 ms shows that the search was given a chance; less than 700 ms shows that its full
  // second was not waited for.
  EXPECT_GE(took.count(), 90);
  EXPECT_LT(took.count(), 700);
  // The search left behind is told to stop.
  auto token = search_->last_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(rt_.block_on(is_cancelled(*token)));
}

// A search error is dropped when the pool has something to offer, so the caller sees a success
// with the pooled peers.
TEST_F(PeerSnapshotTest, PooledPeersSurviveAFailingSearch) {
  pool_->set_usable({candidate(device(1), 1), candidate(device(2), 2)});
  search_->error = Error("discovery is not running");
  auto r = snapshot();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Candidates{candidate(device(1), 1), candidate(device(2), 2)}));
}

// Without pooled peers there is nothing to return early, so the search's 300 ms are waited out.
TEST_F(PeerSnapshotTest, WithAnEmptyPoolTheSearchIsAwaitedWhateverItTakes) {
  search_->result = {candidate(device(1), 1)};
  search_->delay = std::chrono::milliseconds(300);
  std::chrono::milliseconds took{};
  auto r = timed_snapshot(took);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Candidates{candidate(device(1), 1)}));
  // Ten milliseconds of slack, as the cast to whole milliseconds rounds down.
  EXPECT_GE(took.count(), 290);

  // The second snapshot finds nothing in either source. That is a success with an empty list, not
  // an error.
  search_->result.clear();
  search_->delay = std::chrono::milliseconds(0);
  auto empty = snapshot();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

// The search would run for ever, so cancelling the link's token is what ends it. With an empty
// pool its error becomes the result.
TEST_F(PeerSnapshotTest, WithAnEmptyPoolTheSearchsErrorIsTheResult) {
  search_->forever = true;
  lan::LanLink l = link();
  const CancellationToken link_token = l.token;
  auto out = std::make_shared<std::optional<Result<Candidates>>>();
  spawn(rt_.executor(), collect_into(out, l));
  // Cancelling before the search has been called would test a different path, so the test waits
  // for the call.
  ASSERT_TRUE(wait_for([&] { return search_->calls() == 1; }));
  rt_.block_on(cancel_token(link_token));
  ASSERT_TRUE(wait_for([&] { return rt_.block_on(has_value(out)); }));
  ASSERT_FALSE(**out);
  EXPECT_TRUE((*out)->error().is("CANCELLED"));
}

TEST_F(PeerSnapshotTest, AShutDownPoolCountsAsEmpty) {
  // Device 9 is put in before the shutdown, so its absence from the result shows that a pool that
  // has been shut down is not consulted for peers.
  pool_->set_usable({candidate(device(9), 9)});
  rt_.block_on(pool_->shutdown());
  search_->result = {candidate(device(1), 1), candidate(device(2), 2), candidate(device(3), 3)};
  auto r = snapshot();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, search_->result);
}

// Pool entries come first in their own order, then what the search adds. The search's 1/10 repeats
// a pool entry and its second 3/30 repeats its first, so both are dropped; 1/11 is the same device
// at another endpoint and stays.
TEST_F(PeerSnapshotTest, DuplicatesKeepTheirFirstPlaceAndEndpointsOfOneDeviceStay) {
  pool_->set_usable({candidate(device(2), 20), candidate(device(1), 10)});
  search_->result = {candidate(device(3), 30), candidate(device(1), 10), candidate(device(1), 11),
                     candidate(device(3), 30)};
  auto r = snapshot();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Candidates{candidate(device(2), 20), candidate(device(1), 10),
                            candidate(device(3), 30), candidate(device(1), 11)}));
}

// Two candidates are equal only if every field is. The variants differ in interface, source,
// address or flow info alone, and v6_flow is set apart from v6 by the flow info.
TEST_F(PeerSnapshotTest, CandidatesDifferingInAnyFieldAreKept) {
  LanPeerCandidate plain = candidate(device(1), 10);
  LanPeerCandidate bound = plain;
  bound.interface = lan::NetworkInterface{"eth0", 2};
  LanPeerCandidate sourced = plain;
  sourced.source = boost::asio::ip::make_address("127.0.0.2");
  LanPeerCandidate v6 = plain;
  v6.endpoint.address = boost::asio::ip::make_address("::1");
  LanPeerCandidate v6_flow = v6;
  v6_flow.endpoint.flow_info = 7;
  // The five variants are listed twice in the same order. The second round is dropped whole and
  // the first keeps its order.
  search_->result = {plain, bound, sourced, v6, v6_flow, plain, bound, sourced, v6, v6_flow};
  auto r = snapshot();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Candidates{plain, bound, sourced, v6, v6_flow}));
}

// The limit of 256 applies to what the search returns, before duplicates are removed, and the
// pool's peers are not counted in it.
TEST_F(PeerSnapshotTest, AtMost256CandidatesComeFromTheSearch) {
  pool_->set_usable({candidate(device(1), 1), candidate(device(2), 2)});
  for (int n = 0; n < 300; ++n) {
    search_->result.push_back(candidate(device(100 + n), static_cast<std::uint16_t>(1000 + n)));
  }
  // A pool peer among the first 256 is not listed twice.
  search_->result[5] = candidate(device(2), 2);
  auto r = snapshot();
  ASSERT_TRUE(r) << r.error().text();
  // 2 from the pool and 256 from the search, less the one at index 5 that the pool already has:
  // 257. Were duplicates removed first, one more would fit and the last would be index 256 instead
  // of 255.
  ASSERT_EQ(r->size(), 2u + 255u);
  EXPECT_EQ((*r)[0], candidate(device(1), 1));
  EXPECT_EQ((*r)[1], candidate(device(2), 2));
  EXPECT_EQ(r->back(), search_->result[255]);
}

}  // namespace
}  // namespace vessly::test

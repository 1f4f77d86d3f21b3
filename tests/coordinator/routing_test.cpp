/*
 * Tests how one outgoing transfer is offered to nearby devices and, when none of them takes it,
 * handed to the server. A test plans how each fake device answers, then either routes to the end
 * with `route_now` or starts with `route_later`, frees held devices one by one and collects the
 * result with `finish`. The returned outcome is compared with the rows in the control database,
 * the state of the local copy and the number of server calls. The fake pool, server, failure slot
 * and token are shared by all the routings within one test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "core/coordinator/routing.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/coordinator/fake_lan.hpp"

namespace vessly::test {
namespace {

using lan::LanPeerCandidate;

constexpr const char* kSelectDelivery =
    "SELECT route,expires_at FROM deliveries WHERE transfer_id=?";
// Sorted, because deliveries run side by side and their rows may be written in any order.
constexpr const char* kSelectPeers =
    "SELECT device_id FROM peer_deliveries WHERE transfer_id=? ORDER BY device_id";

// Puts the coordinator first and leaves the fourth argument of `route_transfer` empty for every
// test here. All parameters are values, so the coroutine owns what it needs while suspended.
awaitable<Result<RouteOutcome>> route(std::shared_ptr<Coordinator> c,
                                      std::vector<LanPeerCandidate> candidates,
                                      std::optional<lan::LanLink> link, TransferManifest manifest,
                                      CancellationToken token,
                                      std::shared_ptr<RecordFailure> record_failure,
                                      ServerUpload upload) {
  co_return co_await route_transfer(std::move(candidates), std::move(link), std::move(manifest),
                                    std::nullopt, std::move(c), std::move(upload),
                                    std::move(token), std::move(record_failure));
}

// A routing running in the background, read from the test thread.
struct RouteRun {
  // The runtime writes the result while the test thread polls for it, so both sides take this
  // mutex.
  std::mutex mutex;
  std::optional<Result<RouteOutcome>> result;

  // Locks for the length of one check and lets go before returning, which leaves the routing free
  // to store its result between polls.
  bool done() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
};

// Background form of `route`. It locks after the await has finished, so a long routing does not
// block `done()`.
awaitable<void> route_into(std::shared_ptr<RouteRun> out, std::shared_ptr<Coordinator> c,
                           std::vector<LanPeerCandidate> candidates,
                           std::optional<lan::LanLink> link, TransferManifest manifest,
                           CancellationToken token,
                           std::shared_ptr<RecordFailure> record_failure,
                           ServerUpload upload) {
  auto r = co_await route(std::move(c), std::move(candidates), std::move(link), std::move(manifest),
                          std::move(token), std::move(record_failure), std::move(upload));
  std::lock_guard lock(out->mutex);
  out->result.emplace(std::move(r));
}

// Holds its own reference to the slot for as long as the take is suspended.
awaitable<std::optional<std::string>> take_failure(std::shared_ptr<RecordFailure> slot) {
  co_return co_await slot->take();
}

// Fixture with one set of fakes per test. Every link it builds uses the same pool and search, so
// calls from several routings in a test add up in one place.
class RoutingTest : public CoordinatorTest {
 public:
  void SetUp() override {
    CoordinatorTest::SetUp();
    // One hour for the server against the 600 seconds of a LAN acknowledgement, so the expiry in a
    // row also tells which side set it.
    server_->expires_at = now() + 3600;
  }

  lan::LanLink link() { return fake_link(pool_, search_); }

  // Blocks until the routing ends. Without a link the optional stays empty, which is different
  // from a link whose devices all refuse.
  Result<RouteOutcome> route_now(std::vector<LanPeerCandidate> candidates,
                                 const TransferManifest& m, bool with_link = true) {
    std::optional<lan::LanLink> l;
    if (with_link) l = link();
    return run(route(coordinator_, std::move(candidates), std::move(l), m, token_, record_failure_,
                     fake_upload(server_, task_row_for(m))));
  }

  // Returns at once with the shared state. The coroutine holds its own reference to it, so an
  // early end of the test does not leave it writing to freed memory.
  std::shared_ptr<RouteRun> route_later(std::vector<LanPeerCandidate> candidates,
                                        const TransferManifest& m) {
    auto out = std::make_shared<RouteRun>();
    spawn(rt_.executor(), route_into(out, coordinator_, std::move(candidates), link(), m, token_,
                                     record_failure_, fake_upload(server_, task_row_for(m))));
    return out;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the missing
  // result is then turned into an error. The lock must come after the wait, since the polled
  // `done()` locks the same non-recursive mutex.
  Result<RouteOutcome> finish(const std::shared_ptr<RouteRun>& pending) {
    EXPECT_TRUE(wait_for([&] { return pending->done(); }));
    std::lock_guard lock(pending->mutex);
    if (!pending->result) return Error("routing never finished");
    return *pending->result;
  }

  void release(const std::string& device_id) { run(release_peer(pool_, device_id)); }

  Rows delivery(const std::string& t) { return control(kSelectDelivery, {db::Value(t)}); }
  Rows peers(const std::string& t) { return control(kSelectPeers, {db::Value(t)}); }

  std::shared_ptr<FakeLanPool> pool_ = std::make_shared<FakeLanPool>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<RecordFailure> record_failure_ = std::make_shared<RecordFailure>();
  // Copies of this token share their state, so cancelling it stops a running routing and also
  // every later one in the same test.
  CancellationToken token_;
};

// Builds an expected outcome. The routing returns both device lists in ascending device order, so
// the arguments must be given that way too.
RouteOutcome outcome(std::vector<std::string> acked, std::vector<std::string> failed,
                     std::string route) {
  RouteOutcome o;
  o.acked = std::move(acked);
  o.failed = std::move(failed);
  o.route = std::move(route);
  return o;
}

TEST_F(RoutingTest, WithoutCandidatesTheServerTakesTheTransferAtOnce) {
  const TransferManifest m = outgoing_text();
  auto r = route_now({}, m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, outcome({}, {}, "server"));
  EXPECT_EQ(server_->call_count(), 1);
  EXPECT_EQ(delivery(m.transfer_id), (Rows{{"server", std::to_string(now() + 3600)}}));
  // The server's delivery belongs to no device, so there is a delivery row but no peer row.
  EXPECT_TRUE(peers(m.transfer_id).empty());
  // The three values are the status, the route and the expiry of the local copy; other tests pick
  // them out by index.
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "server", std::to_string(now() + 3600)}));
}

TEST_F(RoutingTest, ADeviceThatTakesItMakesTheRouteLanAndTheServerIsNeverAsked) {
  const TransferManifest m = outgoing_text();
  PeerPlan refused;
  refused.error = Error("connection refused");
  pool_->plan(device(1), refused);
  pool_->plan(device(3), refused);

  // The candidates are listed as 3, 2, 1 but the failed devices come back as 1, 3: the order
  // follows the device, not the list.
  auto r =
      route_now({candidate(device(3), 1), candidate(device(2), 2), candidate(device(1), 3)}, m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, outcome({device(2)}, {device(1), device(3)}, "lan"));
  EXPECT_EQ(server_->call_count(), 0);
  EXPECT_EQ(peers(m.transfer_id), (Rows{{device(2)}}));
  // The acknowledgement keeps the item for ten minutes, and the local copy follows it.
  EXPECT_EQ(delivery(m.transfer_id), (Rows{{"lan", std::to_string(now() + 600)}}));
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "lan", std::to_string(now() + 600)}));
}

TEST_F(RoutingTest, ADeviceReportingItExpiredEndsTheRoutingWithoutTheServer) {
  const TransferManifest m = outgoing_text();
  PeerPlan expired;
  // This is a coded error, while the refusal below is plain text. An expired transfer must not be
  // handed to the server, so this one answer rules out the fallback that ordinary failures lead
  // to.
  expired.error = Error::code("EXPIRED");
  PeerPlan refused;
  refused.error = Error("connection refused");
  pool_->plan(device(1), refused);
  pool_->plan(device(2), expired);

  auto r = route_now({candidate(device(1), 1), candidate(device(2), 2)}, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("EXPIRED"));
  EXPECT_EQ(r.error().text(), "EXPIRED");
  EXPECT_EQ(server_->call_count(), 0);
  // Neither device took the text, so the failed routing leaves no delivery behind.
  EXPECT_TRUE(delivery(m.transfer_id).empty());
}

TEST_F(RoutingTest, WhenEveryDeviceFailsOtherwiseTheServerTakesItAndTheyAreListedFailed) {
  const TransferManifest m = outgoing_text();
  PeerPlan refused;
  refused.error = Error("connection refused");
  PeerPlan stalled;  // answered, but never reached a state that counts as taken
  stalled.status = "pending";
  pool_->plan(device(2), refused);
  pool_->plan(device(1), stalled);

  auto r = route_now({candidate(device(2), 1), candidate(device(1), 2)}, m);
  ASSERT_TRUE(r) << r.error().text();
  // A refusal and an answer that never became a receipt are treated alike: both devices are listed
  // as failed and the text goes to the server once.
  EXPECT_EQ(*r, outcome({}, {device(1), device(2)}, "server"));
  EXPECT_EQ(server_->call_count(), 1);
  EXPECT_TRUE(peers(m.transfer_id).empty());
  EXPECT_EQ(delivery(m.transfer_id), (Rows{{"server", std::to_string(now() + 3600)}}));
}

TEST_F(RoutingTest, PinnedAndSavedReceiptsCountAsTaken) {
  for (const std::string status : {"pinned", "saved"}) {
    // Each round needs a new transfer, as the one before it has already been delivered. The plan
    // for device 1 is replaced, and the server count after the loop covers both rounds.
    const TransferManifest m = outgoing_text("kept by the peer: " + status);
    PeerPlan plan;
    plan.status = status;
    pool_->plan(device(1), plan);
    auto r = route_now({candidate(device(1), 1)}, m);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, outcome({device(1)}, {}, "lan")) << status;
  }
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(RoutingTest, OneDeliveryPerDeviceWithAllItsCandidatesInListOrder) {
  const TransferManifest m = outgoing_text();
  // Three candidates for two devices must give two calls. The ports serve as marks: device 2
  // should receive 21 and then 22, although device 1's candidate sits between them in the list.
  auto r =
      route_now({candidate(device(2), 21), candidate(device(1), 11), candidate(device(2), 22)}, m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, outcome({device(1), device(2)}, {}, "lan"));
  const auto calls = pool_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The two deliveries may run at the same time, so the calls are matched by device id and not by
  // position.
  for (const auto& call : calls) {
    std::vector<std::uint16_t> ports;
    for (const auto& c : call.candidates) ports.push_back(c.endpoint.port);
    if (call.device_id == device(1)) {
      EXPECT_EQ(ports, (std::vector<std::uint16_t>{11}));
    } else {
      EXPECT_EQ(ports, (std::vector<std::uint16_t>{21, 22}));
    }
  }
}

TEST_F(RoutingTest, AtMostFourDevicesAtOnceAndEachFinishedOneIsHandledAsItEnds) {
  const TransferManifest m = outgoing_text();
  PeerPlan held;
  held.held = true;
  PeerPlan held_failing = held;
  held_failing.error = Error("connection reset");
  // Every device waits until it is released. Device 2 then fails and the others take the text, so
  // the final outcome has both kinds.
  for (int n = 1; n <= 6; ++n) pool_->plan(device(n), n == 2 ? held_failing : held);

  std::vector<LanPeerCandidate> candidates;
  // The list is scrambled on purpose: the first four to start must be devices 1 to 4, not 6, 3, 1
  // and 5.
  for (int n : {6, 3, 1, 5, 2, 4}) candidates.push_back(candidate(device(n), 100 + n));
  auto pending = route_later(candidates, m);

  // The first four in device order start; the others wait for a free place.
  ASSERT_TRUE(wait_for([&] { return pool_->started().size() == 4; }));
  // The wait above ends as soon as four have started. The pause gives a wrongly started fifth
  // device time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool_->started(),
            (std::vector<std::string>{device(1), device(2), device(3), device(4)}));
  EXPECT_EQ(pool_->running(), 4);

  // The third finishing first frees a place at once, and its acknowledgement is recorded
  // while the slower ones still run.
  release(device(3));
  ASSERT_TRUE(wait_for([&] { return pool_->started().size() == 5; }));
  EXPECT_EQ(pool_->started().back(), device(5));
  // Devices 1, 2 and 4 are still held here, so a row for device 3 means that acknowledgements are
  // written one by one and not gathered until the end.
  EXPECT_TRUE(wait_for([&] { return peers(m.transfer_id) == Rows{{device(3)}}; }));
  EXPECT_FALSE(pending->done());

  // Device 5 frees the place that device 6 needs. The releases are out of order, yet the outcome
  // below is still sorted by device.
  for (int n : {5, 1, 2, 6, 4}) release(device(n));
  auto r = finish(pending);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r,
            outcome({device(1), device(3), device(4), device(5), device(6)}, {device(2)}, "lan"));
  // The highest number seen over the whole run, so the limit also held while places were being
  // refilled.
  EXPECT_EQ(pool_->max_running(), 4);
  EXPECT_EQ(pool_->started().size(), 6u);
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(RoutingTest, TheDecisionWaitsForTheSlowestDevice) {
  const TransferManifest m = outgoing_text();
  PeerPlan held;
  held.held = true;
  pool_->plan(device(2), held);
  auto pending = route_later({candidate(device(1), 1), candidate(device(2), 2)}, m);

  // Device 1 has no plan and takes the text at once. With its row written, the one thing left to
  // wait for is device 2.
  ASSERT_TRUE(wait_for([&] { return peers(m.transfer_id) == Rows{{device(1)}}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One acknowledgement already settles that the route will be the LAN, but the outcome must also
  // say how the slower device ended.
  EXPECT_FALSE(pending->done());
  release(device(2));
  auto r = finish(pending);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, outcome({device(1), device(2)}, {}, "lan"));
}

TEST_F(RoutingTest, CancellingMidDeliveryEndsItAndKeepsTheAcknowledgementsMadeBefore) {
  const TransferManifest m = outgoing_text();
  PeerPlan held;
  held.held = true;
  pool_->plan(device(2), held);
  auto pending = route_later({candidate(device(1), 1), candidate(device(2), 2)}, m);

  // Cancelling before this row exists would leave it open whether the acknowledgement came first,
  // and the checks below depend on that.
  ASSERT_TRUE(wait_for([&] { return peers(m.transfer_id) == Rows{{device(1)}}; }));
  run(cancel_token(token_));
  auto r = finish(pending);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
  // The delivery still running stops, and nothing goes to the server.
  EXPECT_TRUE(wait_for([&] { return pool_->running() == 0; }));
  EXPECT_EQ(server_->call_count(), 0);
  // Nothing is rolled back: the caller gets "CANCELLED", yet device 1 has the text, so its peer
  // row and the LAN delivery with its 600 seconds remain.
  EXPECT_EQ(peers(m.transfer_id), (Rows{{device(1)}}));
  EXPECT_EQ(delivery(m.transfer_id), (Rows{{"lan", std::to_string(now() + 600)}}));
}

TEST_F(RoutingTest, AnAlreadyCancelledTokenSendsNothing) {
  const TransferManifest m = outgoing_text();
  run(cancel_token(token_));
  // The two rounds cover both ways forward: no candidates would lead straight to the server, one
  // candidate would start a delivery. The token stays cancelled for both.
  for (bool with_candidates : {false, true}) {
    std::vector<LanPeerCandidate> candidates;
    if (with_candidates) candidates.push_back(candidate(device(1), 1));
    auto r = route_now(candidates, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("CANCELLED"));
  }
  EXPECT_TRUE(pool_->started().empty());
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(RoutingTest, AFailedLocalRecordIsReportedButTheDeviceStillTookIt) {
  const TransferManifest m = outgoing_text();
  // Without its table the acknowledgement cannot be written, while the send itself still works.
  control_sql("DROP TABLE peer_deliveries");

  auto r = route_now({candidate(device(1), 1)}, m);
  ASSERT_TRUE(r) << r.error().text();
  // The device already holds the text, so a failed write must not list it as failed or send the
  // text to the server as well. The database error goes into the failure slot instead.
  EXPECT_EQ(*r, outcome({device(1)}, {}, "lan"));
  EXPECT_EQ(server_->call_count(), 0);
  const auto text = run(take_failure(record_failure_));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("peer_deliveries"), std::string::npos) << *text;
  // Taking it leaves the slot empty.
  EXPECT_EQ(run(take_failure(record_failure_)), std::nullopt);
}

TEST_F(RoutingTest, ALanAcknowledgementAfterTheServerKeepsTheServersRouteAndExpiry) {
  const TransferManifest m = outgoing_text();
  // Records a server delivery first, with no device and an expiry of 5000 seconds, which can be
  // told apart from the LAN's 600.
  auto first =
      run(coordinator().record_peer_delivery(m.transfer_id, "server", std::nullopt, now() + 5000));
  ASSERT_TRUE(first) << first.error().text();

  auto r = route_now({candidate(device(1), 1)}, m);
  ASSERT_TRUE(r) << r.error().text();
  // The outcome describes this routing and says "lan", while the stored state keeps the earlier
  // server route. The later acknowledgement adds its peer row and does not shorten the expiry from
  // 5000 to 600 seconds.
  EXPECT_EQ(*r, outcome({device(1)}, {}, "lan"));
  EXPECT_EQ(peers(m.transfer_id), (Rows{{device(1)}}));
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "server", std::to_string(now() + 5000)}));
}

TEST_F(RoutingTest, AServerItemWithoutTheTransferIdIsRefusedAndNothingIsRecorded) {
  const TransferManifest m = outgoing_text();
  // The fake server now answers with an item that names no transfer, so the upload cannot be
  // matched to what was sent.
  server_->omit_transfer_id = true;
  auto r = route_now({}, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server returned a different transfer ID");
  EXPECT_TRUE(delivery(m.transfer_id).empty());
  // The transfer stays open and is not marked as delivered on the strength of an answer that did
  // not match.
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "outgoing");
}

TEST_F(RoutingTest, AFailedServerUploadIsReturnedAsItCame) {
  const TransferManifest m = outgoing_text();
  // A task status carries a state next to its text. Both must come through the routing unchanged,
  // so the error may not be rewrapped as plain text.
  server_->error = Error::status("waiting_network", "网络不可用，恢复后自动重试");
  auto r = route_now({}, m);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().task_status());
  EXPECT_EQ(r.error().task_status()->state, "waiting_network");
  EXPECT_EQ(r.error().text(), "网络不可用，恢复后自动重试");
  EXPECT_TRUE(delivery(m.transfer_id).empty());
}

TEST_F(RoutingTest, WithoutALinkEveryDeviceFailsAndTheServerTakesIt) {
  const TransferManifest m = outgoing_text();
  auto r = route_now({candidate(device(2), 1), candidate(device(1), 2)}, m, false);
  ASSERT_TRUE(r) << r.error().text();
  // Candidates without a link cannot be tried, but they still count as failed and are listed in
  // device order before the server takes over.
  EXPECT_EQ(*r, outcome({}, {device(1), device(2)}, "server"));
  EXPECT_TRUE(pool_->started().empty());
  EXPECT_EQ(server_->call_count(), 1);
}

}  // namespace
}  // namespace vessly::test

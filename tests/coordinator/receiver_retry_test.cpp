/*
 * Tests a second LAN send of a completed outgoing text to the devices named in
 * `failed_deliveries`. The fixture creates and completes the text; each test then adds failed
 * rows, sets what the fake search and pool answer, and installs a link before it starts the retry.
 * Small coroutine wrappers let the test thread run the retry to its end or leave it in the
 * background and poll for its result. The pool's call list shows what was sent, and the control
 * database shows what was recorded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coordinator/receiver_retry.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/coordinator/fake_lan.hpp"

namespace vessly::test {
namespace {

using Candidates = std::vector<lan::LanPeerCandidate>;
using nlohmann::json;

awaitable<Result<DeliveryCounts>> retry(std::shared_ptr<Coordinator> c, std::string item_id) {
  co_return co_await retry_receivers(std::move(c), std::move(item_id));
}

// Takes its arguments by value because the coroutine runs on after the statement that spawns it,
// when temporaries such as the string from `item()` are gone. The lock is taken after the await,
// so the mutex is not held across a suspension.
awaitable<void> retry_into(std::shared_ptr<std::optional<Result<DeliveryCounts>>> out,
                           std::shared_ptr<std::mutex> mutex, std::shared_ptr<Coordinator> c,
                           std::string item_id) {
  auto r = co_await retry(std::move(c), std::move(item_id));
  std::lock_guard lock(*mutex);
  out->emplace(std::move(r));
}

awaitable<void> install(std::shared_ptr<Coordinator> c, lan::LanLink link) {
  co_await c->install_lan_link(std::move(link));
}

DeliveryCounts counts(std::int64_t received, std::vector<std::string> failed) {
  DeliveryCounts c;
  c.received = received;
  c.failed = std::move(failed);
  return c;
}

// A text this device sent by the LAN, completed locally, whose delivery to some devices failed.
class ReceiverRetryTest : public CoordinatorTest {
 public:
  // The text must be completed before a retry is tried. Its expiry is set 600 seconds ahead, and
  // the expiry case below advances the clock by that same 600 to land exactly on it.
  void SetUp() override {
    CoordinatorTest::SetUp();
    manifest_ = outgoing_text("for the others");
    auto retired = run(coordinator_->retire_transfer_unless_saved(
        now() + 600, manifest_.transfer_id, "lan", false));
    ASSERT_TRUE(retired) << retired.error().text();
  }

  void fail(const std::string& device_id) {
    control_sql("INSERT INTO failed_deliveries VALUES(?,?)",
                {db::Value(manifest_.transfer_id), db::Value(device_id)});
  }
  // Keeps a copy of the link's token before the link is moved into the coordinator. Cancelling
  // that copy later is how a test takes away the LAN under a running retry.
  void install_link() {
    lan::LanLink link = fake_link(pool_, search_);
    link_token_ = link.token;
    run(install(coordinator_, std::move(link)));
  }
  // The form of id a retry accepts: the lower-case prefix, a colon and the transfer id. The bare
  // transfer id and an upper-case prefix are both refused.
  std::string item() const { return "local:" + manifest_.transfer_id; }
  Result<DeliveryCounts> retry_now(const std::string& item_id) {
    return run(retry(coordinator_, item_id));
  }
  // Device ids in the order the pool recorded the calls, so a test can check the sequence as well
  // as the set.
  std::vector<std::string> called() {
    std::vector<std::string> ids;
    for (const auto& call : pool_->calls()) ids.push_back(call.device_id);
    return ids;
  }

  TransferManifest manifest_;
  std::shared_ptr<FakeLanPool> pool_ = std::make_shared<FakeLanPool>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  CancellationToken link_token_;
};

// The cases share one fixture and are not reset, so their order matters. The first three run with
// no link and still complain about the id, so its form is checked before the LAN. Expiry is
// reported although the LAN side is already off, and sign-out is reported although the item has
// already expired.
TEST_F(ReceiverRetryTest, RefusesWhatCannotBeRetriedBeforeSendingAnything) {
  fail(device(1));
  search_->result = {candidate(device(1), 1)};
  struct Case {
    const char* name;
    std::string item_id;
    std::string text;
    // A plain function pointer is enough as the lambdas capture nothing; each gets the fixture as
    // its argument. Null means the case needs no preparation.
    void (*arrange)(ReceiverRetryTest&);
  };
  const Case cases[] = {
      {"a server item id", manifest_.transfer_id, kTextNotLocalLanSend, nullptr},
      {"a short id", "local", kTextNotLocalLanSend, nullptr},
      {"another case", "LOCAL:" + manifest_.transfer_id, kTextNotLocalLanSend, nullptr},
      {"an unknown transfer", "local:" + new_uuid_v4(), "NOT_FOUND",
       [](ReceiverRetryTest& t) { t.install_link(); }},
      {"the LAN side off", item(), kTextLanUnavailable,
       [](ReceiverRetryTest& t) { t.run(t.coordinator_->cancel_coordinator()); }},
      // (A completed copy at its expiry is swept by the store first and answers "EXPIRED"; a
      // copy pinned for a save stays to be refused here.)
      {"the expiry reached this second", item(), kTextTemporaryExpired,
       [](ReceiverRetryTest& t) {
         t.transfers_sql("UPDATE transfers SET status='pinned' WHERE id=?",
                         {db::Value(t.manifest_.transfer_id)});
         t.advance(600);
       }},
      {"a signed-out account", item(), kTextAccountSignedOut,
       [](ReceiverRetryTest& t) { t.run(cancel_token(t.coordinator_->token())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange(*this);
    auto r = retry_now(c.item_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), c.text);
  }
  EXPECT_TRUE(pool_->calls().empty());
}

TEST_F(ReceiverRetryTest, SendsOnlyToTheFailedDevicesTheLanOffers) {
  fail(device(1));
  fail(device(2));
  fail(device(3));  // not reachable now
  install_link();
  // Device 2 is offered by two routes, device 4 has no failed row, and device 3 has a failed row
  // but no candidate. That leaves devices 1 and 2 to be called.
  search_->result = {candidate(device(2), 21), candidate(device(4), 41), candidate(device(1), 11),
                     candidate(device(2), 22)};
  PeerPlan pending;
  // A device that answers "pending" has not taken the text. Device 1 therefore stays failed next
  // to the unreachable device 3, and the received count is 1, for device 2.
  pending.status = "pending";
  pool_->plan(device(1), pending);
  auto seen = watch();

  auto r = retry_now(item());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, counts(1, {device(1), device(3)}));
  // One device at a time in ascending order, each with all its routes; never the device that
  // did not fail.
  EXPECT_EQ(called(), (std::vector<std::string>{device(1), device(2)}));
  EXPECT_EQ(pool_->max_running(), 1);
  const auto calls = pool_->calls();
  // Both routes of device 2 arrive in one call and keep their order from the search, although
  // another device's candidates stood between them.
  EXPECT_EQ(calls[1].candidates, (Candidates{candidate(device(2), 21), candidate(device(2), 22)}));
  EXPECT_EQ(control("SELECT device_id FROM peer_deliveries WHERE transfer_id=?",
                    {db::Value(manifest_.transfer_id)}),
            (Rows{{device(2)}}));
  EXPECT_TRUE(wait_for([&] { return seen->load() >= 1; }));
}

TEST_F(ReceiverRetryTest, AFailedSendLeavesTheDeviceFailedWithoutAnError) {
  fail(device(1));
  install_link();
  search_->result = {candidate(device(1), 11)};
  PeerPlan unreachable;
  // A transport error is folded into the counts: the retry itself succeeds with 0 received and the
  // device still listed as failed.
  unreachable.error = Error("Connection refused (os error 111)");
  pool_->plan(device(1), unreachable);
  auto r = retry_now(item());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, counts(0, {device(1)}));
}

TEST_F(ReceiverRetryTest, NoReachableFailedDeviceIsAnError) {
  fail(device(3));
  install_link();
  // The offered device did not fail and the failed one is not offered, so there is nobody to send
  // to. That is an error, unlike a send that was tried and failed, which gives a count of 0.
  search_->result = {candidate(device(1), 11)};
  auto r = retry_now(item());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTextNoDeviceToRetry);

  // An item received from another device has no failed deliveries at all.
  const TransferManifest received = received_text();
  auto other = retry_now("local:" + received.transfer_id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kTextNoDeviceToRetry);
  EXPECT_TRUE(pool_->calls().empty());
}

TEST_F(ReceiverRetryTest, ALanChangeDuringTheRetryStopsItKeepingWhatWasRecorded) {
  fail(device(1));
  fail(device(2));
  install_link();
  search_->result = {candidate(device(1), 11), candidate(device(2), 21)};
  PeerPlan held;
  held.held = true;
  pool_->plan(device(2), held);

  // Result and mutex are shared with the coroutine, so they stay alive even if an assertion ends
  // the test body while the retry is still running.
  auto out = std::make_shared<std::optional<Result<DeliveryCounts>>>();
  auto mutex = std::make_shared<std::mutex>();
  spawn(rt_.executor(), retry_into(out, mutex, coordinator_, item()));
  // One running call could still be device 1's. Two calls made with one running means device 1 has
  // finished and device 2 is the one being held.
  ASSERT_TRUE(wait_for([&] { return pool_->running() == 1 && called().size() == 2; }));
  run(cancel_token(link_token_));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(*mutex);
    return out->has_value();
  }));
  std::lock_guard lock(*mutex);
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error().text(), kTextLanRetryReconfigured);
  // Device 1 took the text before the LAN change, so its failed row is gone even though the retry
  // ends in an error. Device 2 was cut off and keeps its row.
  EXPECT_EQ(control("SELECT device_id FROM failed_deliveries WHERE transfer_id=?",
                    {db::Value(manifest_.transfer_id)}),
            (Rows{{device(2)}}));
}

TEST_F(ReceiverRetryTest, TheReplyCarriesTheCountAndTheFailedDevices) {
  const json reply = retry_reply_json(counts(2, {device(3)}));
  // The size check makes the test fail if the reply gains a field beyond the two read below.
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.at("received_count"), 2);
  EXPECT_EQ(reply.at("failed_peers"), json::array({device(3)}));
}

}  // namespace
}  // namespace vessly::test

/*
 * Checks how a coordinator records who took a transfer and how the sender's local copy ends
 * afterwards. Acknowledgements go in through record_peer_delivery, failed devices are seeded with
 * plain SQL, and the resulting rows are read back raw from the control database. The later tests
 * retire outgoing texts and look at their row in the store and at the change notification. Time
 * comes from the fixture's settable clock, which starts at kStart and moves when a test advances
 * it, so timestamps can be compared exactly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

// Expected rows list their values in this column order; settled comes last, which is why one test
// reads it with back().
constexpr const char* kSelectDelivery =
    "SELECT route,first_ack,expires_at,settled FROM deliveries WHERE transfer_id=?";
constexpr const char* kSelectPeers =
    "SELECT device_id,acked_at FROM peer_deliveries WHERE transfer_id=? ORDER BY device_id";
constexpr const char* kSelectFailed =
    "SELECT device_id FROM failed_deliveries WHERE transfer_id=? ORDER BY device_id";

class DeliveryRecordsTest : public CoordinatorTest {
 public:
  // A failing ASSERT leaves this helper and not the calling test, which goes on to its own checks.
  void record(const std::string& transfer, const std::string& route,
              std::optional<std::string> device, std::optional<std::int64_t> expiry) {
    auto r = run(coordinator().record_peer_delivery(transfer, route, std::move(device), expiry));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Seeds a failure directly, so that a test can see whether a later acknowledgement clears it.
  void fail(const std::string& transfer, const std::string& device) {
    control_sql("INSERT OR IGNORE INTO failed_deliveries VALUES(?,?)",
                {db::Value(transfer), db::Value(device)});
  }
  Rows delivery(const std::string& t) { return control(kSelectDelivery, {db::Value(t)}); }
  Rows peers(const std::string& t) { return control(kSelectPeers, {db::Value(t)}); }
  Rows failed(const std::string& t) { return control(kSelectFailed, {db::Value(t)}); }
};

TEST_F(DeliveryRecordsTest, TheFirstAcknowledgementKeepsItsRouteTimeAndExpiry) {
  const std::string t = new_uuid_v4();
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  fail(t, a);
  fail(t, b);
  record(t, "lan", a, kStart + 600);

  // Moves the clock so that an overwritten first_ack would show as kStart + 30 in place of kStart.
  advance(30);
  record(t, "server", std::nullopt, kStart + 86'400);
  EXPECT_EQ(delivery(t),
            (Rows{{"lan", std::to_string(kStart), std::to_string(kStart + 600), "0"}}));

  // A new device adds its row and is no longer failed; the delivery row stays.
  record(t, "server", b, std::nullopt);
  EXPECT_EQ(delivery(t),
            (Rows{{"lan", std::to_string(kStart), std::to_string(kStart + 600), "0"}}));
  // Device a keeps the time of its first acknowledgement, while b was recorded 30 seconds later.
  // The ids are random, so the rows are sorted to match the query's ORDER BY.
  Rows expected_peers = {{a, std::to_string(kStart)}, {b, std::to_string(kStart + 30)}};
  std::sort(expected_peers.begin(), expected_peers.end());
  EXPECT_EQ(peers(t), expected_peers);
  EXPECT_TRUE(failed(t).empty());

  // The same device again changes nothing.
  advance(30);
  record(t, "lan", a, kStart + 9999);
  EXPECT_EQ(peers(t), expected_peers);
  EXPECT_EQ(delivery(t),
            (Rows{{"lan", std::to_string(kStart), std::to_string(kStart + 600), "0"}}));
}

TEST_F(DeliveryRecordsTest, AnAcknowledgementWithoutADeviceWritesOnlyTheDeliveryRow) {
  const std::string t = new_uuid_v4();
  const std::string a = new_uuid_v4();
  fail(t, a);
  record(t, "server", std::nullopt, std::nullopt);
  // A delivery without an expiry is stored as NULL, and first_ack is still taken from the clock.
  EXPECT_EQ(delivery(t), (Rows{{"server", std::to_string(kStart), "NULL", "0"}}));
  EXPECT_TRUE(peers(t).empty());
  // With no device named there is nothing to clear, so a stays failed.
  EXPECT_EQ(failed(t), (Rows{{a}}));
}

TEST_F(DeliveryRecordsTest, AFailingStepRollsTheWholeRecordBack) {
  const std::string t = new_uuid_v4();
  const std::string a = new_uuid_v4();
  // Breaks the step that clears a failed device. The delivery and peer rows belong to the same
  // record and must be undone with it, or a retry would find a half-written acknowledgement.
  control_sql("DROP TABLE failed_deliveries");
  auto r = run(coordinator().record_peer_delivery(t, "lan", a, kStart + 600));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed_deliveries"), std::string::npos) << r.error().text();
  EXPECT_TRUE(delivery(t).empty());
  EXPECT_TRUE(peers(t).empty());
}

TEST_F(DeliveryRecordsTest, TheRouteOfADeliveryIsNoneUntilOneIsRecorded) {
  const std::string t = new_uuid_v4();
  auto none = run(coordinator().delivery_route(t));
  ASSERT_TRUE(none) << none.error().text();
  // An unrecorded transfer is a success holding no route, not an error.
  EXPECT_FALSE(*none);

  record(t, "server", std::nullopt, std::nullopt);
  auto permanent = run(coordinator().delivery_route(t));
  ASSERT_TRUE(permanent);
  EXPECT_EQ(*permanent, (DeliveryRoute{"server", std::nullopt}));

  const std::string u = new_uuid_v4();
  record(u, "lan", new_uuid_v4(), kStart + 600);
  auto lan = run(coordinator().delivery_route(u));
  ASSERT_TRUE(lan);
  EXPECT_EQ(*lan, (DeliveryRoute{"lan", kStart + 600}));
}

TEST_F(DeliveryRecordsTest, SettlingMarksTheRowAndAcceptsATransferWithoutOne) {
  const std::string t = new_uuid_v4();
  record(t, "lan", new_uuid_v4(), kStart + 600);
  ASSERT_TRUE(run(coordinator().settle_delivery(t)));
  // Settling twice must succeed, so a caller may repeat it.
  ASSERT_TRUE(run(coordinator().settle_delivery(t)));
  EXPECT_EQ(delivery(t).front().back(), "1");

  auto unknown = run(coordinator().settle_delivery(new_uuid_v4()));
  EXPECT_TRUE(unknown) << unknown.error().text();
  // The one row belongs to t, so settling the unknown id did not create another.
  EXPECT_EQ(control("SELECT COUNT(*) FROM deliveries"), (Rows{{"1"}}));
}

TEST_F(DeliveryRecordsTest, CountsAreZeroForAnUnknownTransferAndFailedDevicesComeInByteOrder) {
  auto unknown = run(coordinator().delivery_counts(new_uuid_v4()));
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(*unknown, (DeliveryCounts{0, {}}));

  const std::string t = new_uuid_v4();
  // Seeded out of order and in mixed case. Byte order puts "B" (0x42) before "_" (0x5f) and "a"
  // (0x61), and "a" before "ab", its longer form.
  for (const char* d : {"b", "B", "ab", "a", "_"}) fail(t, d);
  record(t, "lan", std::string("peer-1"), kStart + 600);
  record(t, "lan", std::string("peer-2"), kStart + 600);
  // This device was seeded as failed; its acknowledgement makes it the third receiver and takes it
  // off the failed list.
  record(t, "lan", std::string("b"), kStart + 600);
  auto counts = run(coordinator().delivery_counts(t));
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->received, 3);
  EXPECT_EQ(counts->failed, (std::vector<std::string>{"B", "_", "a", "ab"}));
}

// How the local copy of a delivered text ends, by the expiry of its delivery.
struct RetireCase {
  const char* name;
  std::optional<std::int64_t> expires_in;  // relative to now; none: permanent
  const char* route;
  std::vector<std::string> expected;  // status, route, expires_at (filled below)
};

TEST_F(DeliveryRecordsTest, TheLocalCopyEndsByTheExpiryOfItsDelivery) {
  // An expiry equal to now already counts as past: an offset of 0 deletes the copy, while 1
  // completes it with expiry kStart + 1. The passed route is stored just for a completed copy, so
  // "permanent" passes "server" and its row still reads "lan".
  const std::vector<RetireCase> cases = {
      {"permanent", std::nullopt, "server", {"saved", "lan", "NULL"}},
      {"expires now", 0, "server", {"deleted", "lan", "NULL"}},
      {"already expired", -10, "lan", {"deleted", "lan", "NULL"}},
      {"one second left", 1, "server", {"completed", "server", std::to_string(kStart + 1)}},
      {"by the lan", 600, "lan", {"completed", "lan", std::to_string(kStart + 600)}},
  };
  for (const auto& c : cases) {
    const TransferManifest m = outgoing_text();
    std::optional<std::int64_t> expiry;
    // The clock is not advanced in this test, so now() stays at kStart and matches the expiries
    // computed in the table.
    if (c.expires_in) expiry = now() + *c.expires_in;
    auto r = run(coordinator().retire_transfer_unless_saved(expiry, m.transfer_id, c.route, false));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(transfer_state(m.transfer_id), c.expected) << c.name;
  }
}

TEST_F(DeliveryRecordsTest, OnlyTheNotifyingFormFiresTheChangeNotification) {
  // The watch is already waiting when this returns, so a notification fired by the quiet form
  // below would be counted.
  auto seen = watch();
  const TransferManifest quiet = outgoing_text("quiet");
  ASSERT_TRUE(run(
      coordinator().retire_transfer_unless_saved(now() + 60, quiet.transfer_id, "server", false)));
  // Gives a notification time to reach the counter; without it a zero could just mean that the
  // watcher had not run yet.
  settle();
  EXPECT_EQ(seen->load(), 0);
  const TransferManifest loud = outgoing_text("loud");
  ASSERT_TRUE(run(coordinator().retire_outgoing_transfer(now() + 60, loud.transfer_id, "lan")));
  EXPECT_TRUE(wait_for([&] { return seen->load() == 1; }));
  EXPECT_EQ(transfer_state(loud.transfer_id),
            (std::vector<std::string>{"completed", "lan", std::to_string(kStart + 60)}));
}

TEST_F(DeliveryRecordsTest, ARouteOtherThanLanOrServerFailsAndSignalsNothing) {
  auto seen = watch();
  const TransferManifest m = outgoing_text();
  auto r = run(coordinator().retire_outgoing_transfer(now() + 60, m.transfer_id, "relay"));
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "INVALID_INPUT");
  // The bad route is refused before the row is changed, so the copy can still be retired
  // afterwards.
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "outgoing");
  settle();
  EXPECT_EQ(seen->load(), 0);
  // The route only matters when the copy is completed.
  ASSERT_TRUE(run(coordinator().retire_outgoing_transfer(now(), m.transfer_id, "relay")));
  EXPECT_TRUE(wait_for([&] { return seen->load() == 1; }));
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "deleted");
}

}  // namespace
}  // namespace vessly::test

/*
 * Checks the single list that list_temporary_items builds from two sources: rows of the transfer
 * store, shown with ids starting "local:", and server items cached in the control database. The
 * tests seed state through the coordinator's and store's own calls, or through raw SQL when a row
 * must hold a particular state, then read it back with listed(), or with listing() when failure is
 * the expected outcome. Expiry is reached by moving the fixture's time with advance(), not by
 * waiting. The JSON form of the entries is checked from the same list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/coordinator/temporary_items.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

// The state is bound like the other columns, so one statement can seed both an "unconfirmed" and a
// "saved" control.
constexpr const char* kInsertSaveControl =
    "INSERT INTO save_controls(request_id,item_id,transfer_id,expires_at,state) "
    "VALUES(?,?,?,?,?)";
// One row stands for one device that a transfer failed to reach, and failed_count is expected to
// count these rows.
constexpr const char* kInsertFailedDelivery =
    "INSERT INTO failed_deliveries(transfer_id,device_id) VALUES(?,?)";

class TemporaryItemsTest : public CoordinatorTest {
 public:
  // A failed listing is recorded as a test failure before the empty vector is returned, so a test
  // that expects an empty list can't pass because of an error. The text after << is evaluated only
  // when the check fails, so r.error() isn't touched on success.
  std::vector<TemporaryItem> listed() {
    auto r = run(list_temporary_items(coordinator()));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<TemporaryItem>();
  }
  // Returns the result unopened, for tests where the listing has to fail; listed() would count
  // that as a test failure.
  Result<std::vector<TemporaryItem>> listing() { return run(list_temporary_items(coordinator())); }

  // Keeps the order of the entries, so comparing the result checks position as well as membership.
  std::vector<std::string> ids(const std::vector<TemporaryItem>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.item.id);
    return out;
  }

  // ASSERT_TRUE returns from the enclosing function without a value, so it fits here only because
  // this helper is void. It ends the helper, not the test that called it.
  void cache(std::vector<Item> items) {
    auto r = run(coordinator().cache_server_item(std::move(items)));
    ASSERT_TRUE(r) << r.error().text();
  }

  // A file received over the LAN and completed there, expiring at now + 600.
  TransferManifest received_file(const std::string& bytes = "hello") {
    TransferManifest m;
    m.transfer_id = new_uuid_v4();
    m.kind = "file";
    // Title and filename differ, so a listing that mixed up the two would show.
    m.title = "report";
    m.filename = "docs/report.pdf";
    m.mime = "application/pdf";
    // Size and digest come from the same bytes that are appended below, so the manifest agrees
    // with the content: "hello" gives a size of 5.
    m.size_bytes = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256_hex(bytes);
    auto& store = coordinator().temporary();
    // The order matters: the transfer is registered first, one chunk at offset 0 then brings all
    // its bytes, and only then is it completed, when the stored length equals size_bytes.
    EXPECT_TRUE(run(store.register_transfer(m)));
    auto appended = run(store.append_chunk(m.transfer_id, 0, bytes));
    EXPECT_TRUE(appended) << appended.error().text();
    auto done = run(store.complete_transfer_via(m.transfer_id, "lan", now() + 600));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }
};

TEST_F(TemporaryItemsTest, AnEmptyStoreAndCacheListNothing) {
  EXPECT_TRUE(listed().empty());
  // A default-constructed JSON value is null, so this pins down that no entries give an empty
  // array instead.
  EXPECT_EQ(nlohmann::json(temporary_items_json({})), nlohmann::json::array());
}

TEST_F(TemporaryItemsTest, AnOutgoingLanTextShowsItsDeliveryCounts) {
  const TransferManifest sent = outgoing_text("sent over the lan");
  const std::int64_t expires_at = now() + 600;
  // This call and the next get the same expires_at, which is also the expiry the listed entry must
  // carry.
  ASSERT_TRUE(run(coordinator().record_peer_delivery(sent.transfer_id, "lan",
                                                     std::string("device-a"), expires_at)));
  ASSERT_TRUE(run(coordinator().retire_transfer_unless_saved(expires_at, sent.transfer_id, "lan",
                                                             false)));
  // The failure names another device than the delivery above, so one received and one failed are
  // counted side by side for the same transfer.
  control_sql(kInsertFailedDelivery, {db::Value(sent.transfer_id), db::Value("device-b")});

  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  const TemporaryItem& entry = entries.front();
  // The whole item is compared, so the fields not set here, such as blob_id and filename, are
  // checked to be at their defaults too.
  Item expected;
  expected.id = "local:" + sent.transfer_id;
  expected.kind = "text";
  expected.title = sent.title;
  expected.text = sent.text;
  expected.size_bytes = 0;
  expected.version = 1;
  // expires_at was taken as now() + 600, so subtracting 600 gives back the time at which the test
  // began: with now() at 1000 it is 1600, and both stamps must be 1000.
  expected.created_at = expires_at - 600;
  expected.updated_at = expires_at - 600;
  expected.transfer_id = sent.transfer_id;
  expected.expires_at = expires_at;
  EXPECT_EQ(entry.item, expected);
  EXPECT_EQ(entry.route, "lan");
  EXPECT_EQ(entry.save_state, std::nullopt);
  EXPECT_TRUE(entry.local);
  EXPECT_FALSE(entry.incoming);
  EXPECT_EQ(entry.received_count, 1);
  EXPECT_EQ(entry.failed_count, 1u);
}

TEST_F(TemporaryItemsTest, AReceivedFileKeepsItsManifestNameAndSizeWithoutServerFields) {
  const TransferManifest file = received_file("12345");
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  const TemporaryItem& entry = entries.front();
  // The directory part of the manifest's filename is kept, not cut down to "report.pdf".
  EXPECT_EQ(entry.item.filename, "docs/report.pdf");
  EXPECT_EQ(entry.item.size_bytes, 5);
  EXPECT_EQ(entry.item.kind, "file");
  // A file has no text at all, which is not the same as an empty string.
  EXPECT_EQ(entry.item.text, std::nullopt);
  EXPECT_EQ(entry.item.blob_id, std::nullopt);
  EXPECT_EQ(entry.item.folder_id, std::nullopt);
  EXPECT_EQ(entry.item.deleted_at, std::nullopt);
  EXPECT_TRUE(entry.incoming);
  EXPECT_EQ(entry.received_count, 0);
  EXPECT_EQ(entry.failed_count, 0u);
}

TEST_F(TemporaryItemsTest, APinnedTransferShowsAPendingSaveAndACompletedOneNone) {
  const TransferManifest pinned = received_text("to be kept");
  const TransferManifest plain = received_text("just passing");
  // The row is put into the pinned state directly, together with a save request id. The other
  // transfer is left alone, so the difference in save_state can come only from this update.
  transfers_sql("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
                {db::Value(new_uuid_v4()), db::Value(pinned.transfer_id)});
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  // Newest row first.
  EXPECT_EQ(entries[0].item.id, "local:" + plain.transfer_id);
  EXPECT_EQ(entries[0].save_state, std::nullopt);
  EXPECT_EQ(entries[1].item.id, "local:" + pinned.transfer_id);
  EXPECT_EQ(entries[1].save_state, "pending");
}

TEST_F(TemporaryItemsTest, AnExpiredTransferIsSweptBeforeItCouldBeListed) {
  received_text("short lived");
  // This takes the text to its expiry. No sweep is called here, so the listing itself has to leave
  // the transfer out.
  advance(600);
  EXPECT_TRUE(listed().empty());
}

TEST_F(TemporaryItemsTest, RelayedItemsFollowTheLocalOnesMostRecentlyCachedFirst) {
  const TransferManifest local = received_text("local words");
  const Item first = relayed_item("file");
  const Item second = relayed_item("image");
  // The two items are cached by separate calls, so which came later is well defined.
  cache({first});
  cache({second});
  // Caching the first again keeps its place.
  cache({first});

  const auto entries = listed();
  // Had the repeated caching moved the first item forward, the order would be local, first,
  // second.
  EXPECT_EQ(ids(entries),
            (std::vector<std::string>{"local:" + local.transfer_id, second.id, first.id}));
  const TemporaryItem& relayed = entries[2];
  // A relayed entry carries the server's item unchanged, with its own id and no "local:" prefix.
  EXPECT_EQ(relayed.item, first);
  EXPECT_EQ(relayed.route, "server");
  EXPECT_FALSE(relayed.local);
  EXPECT_TRUE(relayed.incoming);
  EXPECT_EQ(relayed.received_count, 0);
  EXPECT_EQ(relayed.failed_count, 0u);
  EXPECT_EQ(relayed.save_state, std::nullopt);
}

// Nothing here receives the text over the LAN, yet a local entry with its transfer_id is expected.
// The cached row shares that transfer_id and must not appear a second time; the route "server"
// still tells where the text came from.
TEST_F(TemporaryItemsTest, ARelayedTextWithALocalCopyIsListedOnceAsTheLocalEntry) {
  const Item text = relayed_item("text");
  cache({text});
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].item.id, "local:" + *text.transfer_id);
  EXPECT_TRUE(entries[0].local);
  EXPECT_EQ(entries[0].route, "server");
}

TEST_F(TemporaryItemsTest, ARelayedItemWhoseLocalTransferWasSavedIsLeftOut) {
  const TransferManifest copy = received_text("kept for good");
  // Saving takes the local transfer off the list. The cached row seeded below refers to the same
  // transfer and must not bring it back.
  ASSERT_TRUE(run(coordinator().temporary().mark_transfer_saved(copy.transfer_id)));
  Item item = relayed_item("file");
  // Set before the item is written as JSON, so the raw text and the transfer_id column of the row
  // agree.
  item.transfer_id = copy.transfer_id;
  control_sql("INSERT INTO server_items(id,transfer_id,raw,expires_at) VALUES(?,?,?,?)",
              {db::Value(item.id), db::Value(copy.transfer_id), db::Value(write_item_json(item)),
               db::Value(*item.expires_at)});
  EXPECT_TRUE(listed().empty());
}

// Pins the exact boundary: with an expiry of now + 10 the item is listed at 9, and gone at 10,
// when its expiry equals the current time.
TEST_F(TemporaryItemsTest, ACachedRowExpiringNowIsNotListed) {
  const Item item = relayed_item("file", now() + 10);
  cache({item});
  advance(9);
  EXPECT_EQ(listed().size(), 1u);
  advance(1);
  EXPECT_TRUE(listed().empty());
}

// Both items have a save control, but only the state "unconfirmed" is shown. The "saved" one
// leaves its item listed with no save_state.
TEST_F(TemporaryItemsTest, AnUnconfirmedSaveMarksItsRelayedItem) {
  const Item unconfirmed = relayed_item("file");
  const Item confirmed = relayed_item("file");
  cache({unconfirmed, confirmed});
  control_sql(kInsertSaveControl,
              {db::Value(new_uuid_v4()), db::Value(unconfirmed.id),
               db::Value(*unconfirmed.transfer_id), db::Value(*unconfirmed.expires_at),
               db::Value("unconfirmed")});
  control_sql(kInsertSaveControl,
              {db::Value(new_uuid_v4()), db::Value(confirmed.id), db::Value(*confirmed.transfer_id),
               db::Value(*confirmed.expires_at), db::Value("saved")});
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 2u);
  // The expected state is chosen by id, so the check doesn't depend on the order of two items
  // cached in one call.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.save_state,
              entry.item.id == unconfirmed.id ? std::optional<std::string>("unconfirmed")
                                              : std::nullopt)
        << entry.item.id;
  }
}

// A readable local row and a readable cached row are seeded as well, so the failure shows that no
// partial list is returned.
TEST_F(TemporaryItemsTest, OneCachedTextThatIsNoItemFailsTheWholeListing) {
  received_text("would be listed");
  cache({relayed_item("file")});
  // The row has no transfer_id and expires 100 later, so neither a local copy nor its expiry can
  // drop it before its text is read.
  control_sql("INSERT INTO server_items(id,transfer_id,raw,expires_at) VALUES(?,?,?,?)",
              {db::Value(new_uuid_v4()), db::Value(), db::Value("{not json"),
               db::Value(now() + 100)});
  auto r = listing();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  // The store lock was let go: the store still answers.
  EXPECT_TRUE(run(coordinator().temporary().sweep_temporary_store()));
}

TEST_F(TemporaryItemsTest, ALocalRowWhoseManifestNoLongerReadsFailsTheListing) {
  const TransferManifest broken = received_text("soon broken");
  // '{}' is well-formed JSON, so the failure comes from what the manifest lacks, not from its
  // syntax.
  transfers_sql("UPDATE transfers SET manifest='{}' WHERE id=?", {db::Value(broken.transfer_id)});
  EXPECT_FALSE(listing());
  EXPECT_TRUE(run(coordinator().temporary().sweep_temporary_store()));
}

TEST_F(TemporaryItemsTest, TheJsonFormWritesAllTwentyKeysWithNullsForAbsentValues) {
  received_text("json form");
  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  // ordered_json keeps keys in the order they were written, while plain json sorts them, which
  // would hide the order checked here.
  const nlohmann::ordered_json value = temporary_items_json(entries).at(0);
  const std::vector<std::string> keys = {
      "id",         "kind",       "title",      "text",         "blob_id",
      "filename",   "size_bytes", "folder_id",  "version",      "created_at",
      "updated_at", "deleted_at", "transfer_id", "expires_at",  "route",
      "save_state", "local",      "incoming",   "received_count", "failed_count"};
  // All twenty, in this order: the item's own keys first, as its record lists them.
  std::vector<std::string> written;
  for (const auto& [key, member] : value.items()) written.push_back(key);
  EXPECT_EQ(written, keys);
  // Absent values keep their key and are written as null; they are not left out.
  EXPECT_TRUE(value["blob_id"].is_null());
  EXPECT_TRUE(value["save_state"].is_null());
  EXPECT_TRUE(value["deleted_at"].is_null());
  EXPECT_EQ(value["local"], true);
  EXPECT_EQ(value["incoming"], true);
  EXPECT_EQ(value["route"], "lan");
  EXPECT_EQ(value["failed_count"], 0);
}

}  // namespace
}  // namespace vessly::test

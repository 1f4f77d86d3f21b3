/*
 * Tests the cache of items relayed by the server and its ties to the local copies of the same
 * transfers. Caching an item can also create a local text copy, record the delivery of this
 * device's own send or, for a permanent item, store a saved result instead. Reading and deleting
 * go by item id, while the link to a local copy goes by transfer id. The last tests cover the
 * filter that hides items whose local transfer has ended and lowers expiry times.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

constexpr const char* kSelectCached =
    "SELECT transfer_id,raw,expires_at FROM server_items WHERE id=?";

// Fixture whose helpers unwrap the results of the coordinator calls. Tests that expect an error
// call the coordinator directly.
class ServerItemsTest : public CoordinatorTest {
 public:
  // An ASSERT in a helper leaves just the helper, not the test that called it, so a failed caching
  // is reported and the test runs on.
  void cache(std::vector<Item> items) {
    auto r = run(coordinator().cache_server_item(std::move(items)));
    ASSERT_TRUE(r) << r.error().text();
  }
  Rows cached_row(const std::string& id) { return control(kSelectCached, {db::Value(id)}); }
  // An empty result means the item is absent or has expired. A failed read also comes back empty,
  // but is reported as a test failure first.
  std::optional<Item> cached(const std::string& id) {
    auto r = run(coordinator().cached_server_item(id));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  std::vector<Item> visible(std::vector<Item> items) {
    return run(coordinator().drop_retired_items(std::move(items)));
  }
};

TEST_F(ServerItemsTest, ARelayedItemIsCachedAsItsJsonText) {
  // A file shows the cache row by itself; a relayed text would also create a local copy.
  const Item item = relayed_item("file");
  cache({item});
  EXPECT_EQ(cached_row(item.id),
            (Rows{{*item.transfer_id, write_item_json(item), std::to_string(*item.expires_at)}}));
  EXPECT_EQ(cached(item.id), item);
  // A file gets no local copy.
  EXPECT_TRUE(transfer_state(*item.transfer_id).empty());
}

TEST_F(ServerItemsTest, AnItemWithoutTransferIdIsCachedWithNullTransfer) {
  Item item = relayed_item("file");
  item.transfer_id.reset();
  cache({item});
  // The query helper gives a database null as the text "NULL".
  EXPECT_EQ(cached_row(item.id).front().front(), "NULL");
  EXPECT_EQ(cached(item.id), item);
}

TEST_F(ServerItemsTest, AnItemExpiringNowIsSkippedAndOneSecondLaterIsCached) {
  // Marks the boundary: an expiry equal to the current second is already over, and one second more
  // is enough to be cached. The skipped item does not fail the call.
  const Item now_item = relayed_item("text", now());
  const Item later_item = relayed_item("text", now() + 1);
  cache({now_item, later_item});
  EXPECT_TRUE(cached_row(now_item.id).empty());
  EXPECT_TRUE(transfer_state(*now_item.transfer_id).empty());
  EXPECT_EQ(cached_row(later_item.id).size(), 1u);
}

TEST_F(ServerItemsTest, APermanentItemOnlyStoresItsSavedResult) {
  Item item = relayed_item("text");
  item.expires_at.reset();
  auto seen = watch();
  // The item has no expiry, so it takes the path of a saved result and gets no row in the cache
  // table.
  cache({item});
  EXPECT_TRUE(cached_row(item.id).empty());
  EXPECT_EQ(control("SELECT raw,created_at FROM saved_results WHERE transfer_id=?",
                    {db::Value(*item.transfer_id)}),
            (Rows{{write_item_json(item), std::to_string(kStart)}}));
  // No local copy is made; a saved tombstone is not made for a transfer never held here.
  EXPECT_TRUE(transfer_state(*item.transfer_id).empty());
  settle();
  EXPECT_EQ(seen->load(), 0);
}

TEST_F(ServerItemsTest, CachingAgainReplacesTheTextButKeepsTheFirstExpiryAndTransfer) {
  Item item = relayed_item("file");
  cache({item});
  Item changed = item;
  changed.title = "renamed";
  changed.version = 2;
  // The new expiry ends up in the stored JSON, while the row's own expiry column keeps the first
  // value. The same split holds for the transfer id, so the item read back shows the new values of
  // both.
  changed.expires_at = *item.expires_at + 5000;
  changed.transfer_id = new_uuid_v4();
  cache({changed});
  EXPECT_EQ(
      cached_row(item.id),
      (Rows{{*item.transfer_id, write_item_json(changed), std::to_string(*item.expires_at)}}));
  // The row reads as the new text.
  EXPECT_EQ(cached(item.id), changed);
}

TEST_F(ServerItemsTest, ARelayedTextGetsALocalCompletedCopyByTheServer) {
  const Item item = relayed_item("text");
  cache({item});
  EXPECT_EQ(transfer_state(*item.transfer_id),
            (std::vector<std::string>{"completed", "server", std::to_string(*item.expires_at)}));
  auto local = run(coordinator().temporary().get_temporary_transfer(*item.transfer_id));
  ASSERT_TRUE(local) << local.error().text();
  // The local copy is rebuilt from the item alone: its text, its transfer id and its title, which
  // is set separately below.
  TransferManifest expected = text_manifest(*item.text, *item.transfer_id);
  expected.title = item.title;
  EXPECT_EQ(local->manifest, expected);
  EXPECT_EQ(local->route, "server");
  // Still listed in the cache too.
  EXPECT_EQ(cached_row(item.id).size(), 1u);
}

TEST_F(ServerItemsTest, ARefusedTextCopyIsIgnoredAndTheItemStillCached) {
  // Same transfer id already held here with another text: the registration conflicts.
  const TransferManifest held = received_text("something else");
  Item item = relayed_item("text");
  item.transfer_id = held.transfer_id;
  Item empty = relayed_item("text");
  empty.text = "";  // no valid manifest can carry an empty text
  cache({item, empty});
  // The route is still "lan", so the conflicting server text did not take over the copy already
  // held here.
  EXPECT_EQ(transfer_state(held.transfer_id)[1], "lan");
  EXPECT_TRUE(transfer_state(*empty.transfer_id).empty());
  // A local copy is an extra: being unable to make one, because of a conflict or an empty text,
  // must not keep the item out of the cache.
  EXPECT_EQ(cached_row(item.id).size(), 1u);
  EXPECT_EQ(cached_row(empty.id).size(), 1u);
}

TEST_F(ServerItemsTest, TheServerCopyOfThisDevicesOpenSendRecordsTheDelivery) {
  auto seen = watch();
  const TransferManifest m = outgoing_text("my own words");
  Item item = relayed_item("text");
  // The item takes over the id, text and title of the open send, so it stands for the same
  // transfer. A different text under this id would conflict, as in the test above.
  item.transfer_id = m.transfer_id;
  item.text = *m.text;
  item.title = m.title;
  cache({item});
  EXPECT_EQ(control("SELECT route,first_ack,expires_at FROM deliveries WHERE transfer_id=?",
                    {db::Value(m.transfer_id)}),
            (Rows{{"server", std::to_string(kStart), std::to_string(*item.expires_at)}}));
  // The server's copy proves that the server has the text, not that any device received it, so no
  // peer row is written.
  EXPECT_EQ(control("SELECT COUNT(*) FROM peer_deliveries"), (Rows{{"0"}}));
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "server", std::to_string(*item.expires_at)}));
  EXPECT_EQ(cached_row(item.id).size(), 1u);
  // Caching fires nothing.
  settle();
  EXPECT_EQ(seen->load(), 0);
}

TEST_F(ServerItemsTest, AFailingItemEndsTheWalkAndKeepsTheItemsBeforeIt) {
  const Item first = relayed_item("file");
  Item permanent = relayed_item("text");
  permanent.expires_at.reset();
  const Item last = relayed_item("file");
  // The first item does not need this table but the permanent one does, so the walk breaks exactly
  // at the second of three.
  control_sql("DROP TABLE saved_results");
  auto r = run(coordinator().cache_server_item({first, permanent, last}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("saved_results"), std::string::npos) << r.error().text();
  EXPECT_EQ(cached_row(first.id).size(), 1u);
  // The last item would have been cached without trouble; its absence shows that the walk stops at
  // the first error.
  EXPECT_TRUE(cached_row(last.id).empty());
}

TEST_F(ServerItemsTest, ARowExpiringNowReadsAsAbsentAndIsDeletedWithoutTouchingTheLocalCopy) {
  const Item item = relayed_item("text", now() + 30);
  cache({item});
  ASSERT_EQ(transfer_state(*item.transfer_id)[0], "completed");
  // Moves the clock exactly onto the item's expiry, so the row still exists in the table but no
  // longer counts when read.
  advance(30);
  EXPECT_EQ(cached(item.id), std::nullopt);

  auto seen = watch();
  // Deleting does not depend on the row being readable: the expired row is removed and the watcher
  // is told.
  auto deleted = run(coordinator().delete_server_item(item.id));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(cached_row(item.id).empty());
  // The local copy was not found through the cache, so it stays as it was.
  EXPECT_EQ(transfer_state(*item.transfer_id)[0], "completed");
  EXPECT_TRUE(wait_for([&] { return seen->load() == 1; }));
}

TEST_F(ServerItemsTest, DeletingAnItemRetiresItsServerCopyButNotALanCopy) {
  const Item by_server = relayed_item("text");
  cache({by_server});
  // A copy received over the LAN, tied below to a cached item by its transfer id. Being a file,
  // that item does not try to register a copy of its own.
  const TransferManifest lan_copy = received_text("over the lan");
  Item by_lan = relayed_item("file");
  by_lan.transfer_id = lan_copy.transfer_id;
  cache({by_lan});

  auto seen = watch();
  ASSERT_TRUE(run(coordinator().delete_server_item(by_server.id)));
  ASSERT_TRUE(run(coordinator().delete_server_item(by_lan.id)));
  // The cached row leads to the local copy, but the copy's route decides: one that came by the
  // server ends with the server's item, one that came by the LAN lives on.
  EXPECT_EQ(transfer_state(*by_server.transfer_id)[0], "deleted");
  EXPECT_EQ(transfer_state(lan_copy.transfer_id)[0], "completed");
  EXPECT_TRUE(cached_row(by_server.id).empty());
  EXPECT_TRUE(cached_row(by_lan.id).empty());
  EXPECT_TRUE(wait_for([&] { return seen->load() >= 1; }));

  // An id that was never cached is deleted all the same.
  EXPECT_TRUE(run(coordinator().delete_server_item("never-cached")));
}

TEST_F(ServerItemsTest, AServerCopyPinnedForASaveStaysWhenTheServerDropsTheItem) {
  const Item item = relayed_item("text");
  cache({item});
  // Sets the pinned state directly in the store's table, together with the save request that goes
  // with it.
  transfers_sql("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
                {db::Value(std::string("6f1c3c1e-7a0b-4c2d-9e55-0a1b2c3d4e5f")),
                 db::Value(*item.transfer_id)});
  ASSERT_TRUE(run(coordinator().delete_server_item(item.id)));
  // Its save task still has to send it; only the cached relayed row goes.
  EXPECT_EQ(transfer_state(*item.transfer_id)[0], "pinned");
  EXPECT_TRUE(cached_row(item.id).empty());
}

TEST_F(ServerItemsTest, AStoredTextThatIsNoItemFailsTheReadAndTheDeletion) {
  // The JSON breaks off after the key. The expiry lies ahead, so the row is not passed over as
  // expired and the text really gets parsed.
  control_sql("INSERT INTO server_items(id,transfer_id,raw,expires_at) VALUES(?,NULL,?,?)",
              {db::Value("broken"), db::Value("{\"id\":"), db::Value(now() + 100)});
  auto read = run(coordinator().cached_server_item("broken"));
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().text().empty());
  auto deleted = run(coordinator().delete_server_item("broken"));
  ASSERT_FALSE(deleted);
  // Deletion reads the row first to find its transfer, so it fails with the same error as the read
  // and leaves the row in place.
  EXPECT_EQ(deleted.error().text(), read.error().text());
  EXPECT_EQ(cached_row("broken").size(), 1u);
}

TEST_F(ServerItemsTest, OnlyItemsWhoseLocalTransferLivesStayVisibleInTheirOrder) {
  Item no_transfer = relayed_item("file");
  no_transfer.transfer_id.reset();
  no_transfer.expires_at = now() - 100;  // not looked at without a transfer
  Item permanent = relayed_item("file");
  permanent.expires_at.reset();
  // This item ends this very second and is dropped. The next one has no local transfer at all, and
  // that is no reason to hide it.
  const Item expired = relayed_item("file", now());
  const Item unknown = relayed_item("file", now() + 50);

  const TransferManifest saved_copy = received_text("kept for good");
  // A transfer marked as saved is finished here, so the relayed item that still refers to it must
  // disappear from the list.
  ASSERT_TRUE(run(coordinator().temporary().mark_transfer_saved(saved_copy.transfer_id)));
  Item saved = relayed_item("file");
  saved.transfer_id = saved_copy.transfer_id;

  // Local copy expires at now + 600, earlier than the item.
  const TransferManifest early_copy = received_text("soon gone");
  Item lowered = relayed_item("file", now() + 3600);
  lowered.transfer_id = early_copy.transfer_id;

  // Local copy still arriving: no expiry yet, the item's stays.
  const TransferManifest arriving = text_manifest("still arriving");
  ASSERT_TRUE(run(coordinator().temporary().register_transfer(arriving)));
  Item pending = relayed_item("file", now() + 60);
  pending.transfer_id = arriving.transfer_id;

  const std::vector<Item> out =
      visible({no_transfer, permanent, expired, unknown, saved, lowered, pending});
  // Of seven items, the expired and the saved one go. The item with the shorter-lived copy drops
  // from 3600 to 600 seconds, and the rest pass unchanged in their original order.
  Item lowered_expected = lowered;
  lowered_expected.expires_at = now() + 600;
  EXPECT_EQ(out, (std::vector<Item>{no_transfer, permanent, unknown, lowered_expected, pending}));
}

TEST_F(ServerItemsTest, ALocalTransferThatExpiresLaterLeavesTheItemsExpiry) {
  const TransferManifest copy = received_text("lives long");
  // The item ends after 100 seconds and its copy after 600. The earlier time wins, so the copy can
  // shorten an item's expiry but not extend it.
  Item item = relayed_item("file", now() + 100);
  item.transfer_id = copy.transfer_id;
  EXPECT_EQ(visible({item}), (std::vector<Item>{item}));

  // Deleted locally: no longer shown.
  ASSERT_TRUE(run(coordinator().temporary().mark_transfer_deleted(copy.transfer_id)));
  EXPECT_TRUE(visible({item}).empty());
}

}  // namespace
}  // namespace vessly::test

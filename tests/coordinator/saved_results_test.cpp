/*
 * Tests storing the server's permanent form of a transferred item. Such a save writes the item's
 * JSON to `saved_results`, marks a local copy as saved and removes the cached relayed row, and it
 * reports whether anything changed. The later tests hold the coordinator's lock from a background
 * coroutine to show that a save waits for it, and break a table to show what a failed save leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

constexpr const char* kSelectSaved = "SELECT raw,created_at FROM saved_results WHERE transfer_id=?";

class SavedResultsTest : public CoordinatorTest {
 public:
  // The server's permanent form of an item relayed for `transfer_id`.
  Item saved_item(const std::string& transfer_id, const std::string& title = "kept") {
    // Starts from a relayed item, which has an expiry, and clears it below. An item without an
    // expiry is what the store accepts as permanent.
    Item item = relayed_item("text");
    item.title = title;
    item.transfer_id = transfer_id;
    item.expires_at.reset();
    return item;
  }
  // Returns whether the save changed anything. A failed call also gives false, but the expectation
  // has already failed the test by then.
  bool store(const Item& item, bool notify) {
    auto r = run(coordinator().store_saved_result(item, notify));
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
  Rows saved(const std::string& t) { return control(kSelectSaved, {db::Value(t)}); }
};

TEST_F(SavedResultsTest, AnItemThatStillExpiresIsRefusedAndOneWithoutTransferChangesNothing) {
  Item temporary = relayed_item("text");
  auto refused = run(coordinator().store_saved_result(temporary, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTextTemporaryItemNotSaved);

  Item untracked = saved_item(new_uuid_v4());
  // With no transfer id there is no key to store the item under. The call succeeds, reports no
  // change and writes no row.
  untracked.transfer_id.reset();
  auto nothing = run(coordinator().store_saved_result(untracked, true));
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(control("SELECT COUNT(*) FROM saved_results"), (Rows{{"0"}}));
}

TEST_F(SavedResultsTest, SavingStoresTheTextRetiresTheLocalCopyAndDropsTheCachedOne) {
  const TransferManifest local = received_text("worth keeping");
  // A file is used because caching one makes no local copy, so the text received above remains the
  // single local copy of this transfer.
  Item relayed = relayed_item("file");
  relayed.transfer_id = local.transfer_id;
  ASSERT_TRUE(run(coordinator().cache_server_item({relayed})));

  auto seen = watch();
  const Item item = saved_item(local.transfer_id);
  EXPECT_TRUE(store(item, true));
  EXPECT_EQ(saved(local.transfer_id), (Rows{{write_item_json(item), std::to_string(kStart)}}));
  EXPECT_EQ(transfer_state(local.transfer_id)[0], "saved");
  EXPECT_EQ(control("SELECT COUNT(*) FROM server_items WHERE transfer_id=?",
                    {db::Value(local.transfer_id)}),
            (Rows{{"0"}}));
  // Three tables are touched but the watcher is told once.
  EXPECT_TRUE(wait_for([&] { return seen->load() == 1; }));
}

TEST_F(SavedResultsTest, AnUnchangedTextKeepsItsTimeAndReportsNoChange) {
  const std::string t = new_uuid_v4();
  const Item item = saved_item(t);
  EXPECT_TRUE(store(item, false));

  auto seen = watch();
  // The clock moves so that a rewritten row would show: an unchanged text must still carry
  // `kStart`, not `kStart + 100`.
  advance(100);
  EXPECT_FALSE(store(item, true));
  EXPECT_EQ(saved(t), (Rows{{write_item_json(item), std::to_string(kStart)}}));
  // A missing event cannot be waited for, so the test lets background work finish before it checks
  // that the count is still 0.
  settle();
  EXPECT_EQ(seen->load(), 0);

  // A changed text replaces the row with the clock of now.
  const Item renamed = saved_item(t, "renamed");
  // This save does change the row, but it is called without notification, so the watcher must stay
  // at 0.
  EXPECT_TRUE(store(renamed, false));
  EXPECT_EQ(saved(t), (Rows{{write_item_json(renamed), std::to_string(kStart + 100)}}));
  settle();
  EXPECT_EQ(seen->load(), 0);
}

TEST_F(SavedResultsTest, ARetiredLocalCopyAloneCountsAsAChange) {
  const std::string t = new_uuid_v4();
  const Item item = saved_item(t);
  EXPECT_TRUE(store(item, false));
  // A local copy of the same transfer turns up afterwards; the stored text is unchanged.
  const TransferManifest m = text_manifest("late copy", t);
  ASSERT_TRUE(run(coordinator().temporary().register_transfer(m)));
  ASSERT_TRUE(run(coordinator().temporary().complete_transfer_via(t, "lan", now() + 600)));
  auto seen = watch();
  // The JSON is the same as before, so the true result comes from retiring the late copy. The
  // repeat below finds neither a new text nor a live copy and returns false.
  EXPECT_TRUE(store(item, true));
  EXPECT_EQ(transfer_state(t)[0], "saved");
  EXPECT_TRUE(wait_for([&] { return seen->load() == 1; }));
  EXPECT_FALSE(store(item, true));
}

// Holds the coordinator's lock until told to let go.
awaitable<void> hold_lock(std::shared_ptr<Coordinator> c, std::shared_ptr<std::atomic<bool>> held,
                          CancellationToken release) {
  // The guard lives in the coroutine frame across the wait below, and that keeps the lock taken.
  // It is released when the body ends, just after `held` is cleared.
  auto guard = co_await c->lock();
  held->store(true);
  co_await release.cancelled();
  held->store(false);
}

// `done` stays 0 while the save is waiting, then becomes 1 for success or -1 for an error, so a
// failure cannot be mistaken for waiting.
awaitable<void> store_in_background(std::shared_ptr<Coordinator> c, Item item,
                                    std::shared_ptr<std::atomic<int>> done) {
  auto r = co_await c->store_saved_result(std::move(item), false);
  done->store(r ? 1 : -1);
}

// Finishes once the lock can be taken, and gives it back on return. If an earlier call had kept
// the lock, this would not complete.
awaitable<bool> lock_and_release(std::shared_ptr<Coordinator> c) {
  auto held = co_await c->lock();
  co_return static_cast<bool>(held);
}

awaitable<void> release_on_runtime(CancellationToken token) {
  token.cancel();
  co_return;
}

TEST_F(SavedResultsTest, SavingWaitsForTheCoordinatorLockWithoutHoldingTheStoreLock) {
  const TransferManifest local = received_text("contended");
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<int>>(0);
  CancellationToken release;
  spawn(rt_.executor(), hold_lock(coordinator_, held, release));
  // The save must not start until the lock is really taken, or it could finish before there is
  // anything to wait for.
  ASSERT_TRUE(wait_for([&] { return held->load(); }));

  spawn(rt_.executor(), store_in_background(coordinator_, saved_item(local.transfer_id), done));
  // Gives the save time to reach the lock, so that 0 means it is waiting and not that it has yet
  // to run.
  settle();
  EXPECT_EQ(done->load(), 0);
  // The store is free meanwhile: its own operations run.
  auto receipt = run(coordinator().temporary().get_transfer_receipt(local.transfer_id));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->status, "completed");
  EXPECT_EQ(done->load(), 0);

  run(release_on_runtime(release));
  ASSERT_TRUE(wait_for([&] { return done->load() != 0; }));
  EXPECT_EQ(done->load(), 1);
  EXPECT_EQ(transfer_state(local.transfer_id)[0], "saved");
}

TEST_F(SavedResultsTest, ADatabaseFailureEndsTheSaveAndReleasesTheLock) {
  const TransferManifest local = received_text("stays");
  // Removing the cached row comes after storing the text and retiring the local copy, so breaking
  // this table makes the save fail at that later step.
  control_sql("DROP TABLE server_items");
  auto r = run(coordinator().store_saved_result(saved_item(local.transfer_id), true));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("server_items"), std::string::npos) << r.error().text();
  // The steps before the failure stay done.
  EXPECT_EQ(saved(local.transfer_id).size(), 1u);
  EXPECT_EQ(transfer_state(local.transfer_id)[0], "saved");
  EXPECT_TRUE(run(lock_and_release(coordinator_)));
}

}  // namespace
}  // namespace vessly::test

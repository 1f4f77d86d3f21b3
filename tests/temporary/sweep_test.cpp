/*
 * Checks what time does to stored transfers: which rows turn into tombstones, which vanish, and
 * which payload files go with them. Most tests build rows through the store at kStart, move the
 * fixture's clock to an exact boundary, run the sweep, and then read the raw row and the
 * directory. The store also remembers the highest time it has used in local_clock, so the order of
 * clock moves and operations matters: an operation at a later time affects how an earlier one is
 * judged afterwards. Small coroutines take the lock themselves to reach calls that exist only on
 * the held lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/temporary/temporary_store.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

// Returns the time the store works with after its guard has compared the clock with last_seen,
// which can differ from the clock the test has set.
awaitable<Result<std::int64_t>> effective_time(TemporaryStore& store) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  co_return co_await held->check_local_clock();
}

// A completed text with the given expiry.
TransferManifest completed_text(StoreTest& t, const std::string& text, std::int64_t expires_at,
                                TemporaryStore& store) {
  // No chunk is sent, since a text travels inside its manifest. Completion goes through
  // complete_transfer_via because that call takes an explicit expiry.
  TransferManifest m = text_manifest(text);
  auto registered = t.run(store.register_transfer(m));
  EXPECT_TRUE(registered);
  auto done = t.run(store.complete_transfer_via(m.transfer_id, "server", expires_at));
  EXPECT_TRUE(done) << done.error().text();
  return m;
}

// ---- clock guard ----

TEST_F(StoreTest, TheEffectiveTimeNeverFallsWithinFiveSeconds) {
  // The call on the next line makes kStart + 100 the highest time seen. The text expires one
  // second later, so it is still alive at that time.
  set_now(kStart + 100);
  ASSERT_EQ(run(effective_time(store())).value(), kStart + 100);
  const TransferManifest m = completed_text(*this, "soon", kStart + 101, store());
  // 3 lies inside the tolerance and 5 on its edge: clocks of kStart + 97 and kStart + 95 must both
  // give kStart + 100. The next test steps back by 10, which is beyond it.
  for (const std::int64_t behind : {3, 5}) {
    set_now(kStart + 100 - behind);
    EXPECT_EQ(run(effective_time(store())).value(), kStart + 100) << behind;
    // A step back taken for a clock jump would have expired this row.
    EXPECT_EQ(row(m.transfer_id)->status, "completed") << behind;
  }
  // The time used stays the highest seen: a registration records it, not the clock.
  const TransferManifest later = text_manifest("later");
  must_register(later);
  EXPECT_EQ(row(later.transfer_id)->created_at, kStart + 100);
  EXPECT_EQ(scalar("SELECT last_seen FROM local_clock"), kStart + 100);
}

TEST_F(StoreTest, AClockJumpBackEndsEveryCompletedTransferButPinnedOnes) {
  set_now(kStart + 1000);
  const TransferManifest a = completed_text(*this, "a", kStart + 5000, store());
  const TransferManifest b = completed_text(*this, "b", kStart + 9000, store());
  const TransferManifest pinned = completed_text(*this, "p", kStart + 5000, store());
  // The pinned row keeps its expiry of kStart + 5000, so what spares it below is the pin and not a
  // missing expiry.
  sql("UPDATE transfers SET status='pinned',save_request='s' WHERE id=?", {pinned.transfer_id});
  const TransferManifest pending = text_manifest("pending");
  must_register(pending);

  // Ten seconds back is past the tolerance. At kStart + 990 the expiries of a and b are still 4010
  // and 8010 seconds away, so only the jump can end them.
  set_now(kStart + 990);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  for (const auto& m : {a, b}) {
    auto r = row(m.transfer_id);
    EXPECT_EQ(r->status, "expired");
    EXPECT_EQ(r->retired_at, kStart + 990);
  }
  EXPECT_EQ(row(pinned.transfer_id)->status, "pinned");
  EXPECT_EQ(row(pinned.transfer_id)->expires_at, kStart + 5000);
  EXPECT_EQ(row(pending.transfer_id)->status, "pending");
  // After a jump the store adopts the lower time: tombstones are stamped with it and last_seen
  // moves back too. Had last_seen stayed at kStart + 1000, the following operations would see the
  // same jump again.
  EXPECT_EQ(scalar("SELECT last_seen FROM local_clock"), kStart + 990);
}

TEST_F(StoreTest, ATransferExpiresWhenItsExpiryEqualsTheEffectiveTime) {
  const TransferManifest m = completed_text(*this, "x", kStart + 10, store());
  // Completed at kStart without an expiry, so it gets the default lifetime, which the last part of
  // this test relies on.
  const TransferManifest file = completed_file(pattern_bytes(1000));
  // One second before the expiry the row must survive; at kStart + 10 the two times are equal and
  // it must go.
  set_now(kStart + 9);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_EQ(row(m.transfer_id)->status, "completed");
  set_now(kStart + 10);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  const auto expired = row(m.transfer_id);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_FALSE(expired->manifest);
  EXPECT_EQ(expired->offset, 0);
  // The tombstone is what lets the store answer EXPIRED here instead of reporting an unknown id.
  auto load = run(store().get_temporary_transfer(m.transfer_id));
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().is("EXPIRED"));

  set_now(kStart + store_limits::kDefaultLifetimeSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_EQ(row(file.transfer_id)->status, "expired");
  EXPECT_FALSE(std::filesystem::exists(data_of(file.transfer_id)));
}

TEST_F(StoreTest, WithoutItsClockRowEveryOperationFails) {
  // Neither of the operations below recreates the row; they fail, as there is no last_seen to
  // judge the clock by.
  sql("DELETE FROM local_clock");
  auto r = run(store().register_transfer(text_manifest("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local_clock has no row");
  EXPECT_FALSE(run(store().sweep_temporary_store()));
}

// ---- removal of rows ----

TEST_F(StoreTest, TombstonesStayForExactlyOneDay) {
  const TransferManifest old_one = text_manifest("old");
  const TransferManifest young = text_manifest("young");
  must_register(old_one);
  must_register(young);
  ASSERT_TRUE(run(store().mark_transfer_deleted(old_one.transfer_id)));
  advance(1);
  ASSERT_TRUE(run(store().mark_transfer_deleted(young.transfer_id)));
  // The older tombstone is now exactly kRetentionSeconds old and goes; the younger one is a second
  // short of that and stays.
  set_now(kStart + store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_FALSE(row(old_one.transfer_id));
  EXPECT_TRUE(row(young.transfer_id));
}

TEST_F(StoreTest, AStalledIncomingTransferGoesADayAfterItsLastChunkWithoutATombstone) {
  const std::string content = pattern_bytes(1000);
  // Both manifests describe the same content but get fresh ids, so they are separate transfers.
  const TransferManifest stalled = file_manifest_for(content);
  const TransferManifest moving = file_manifest_for(content);
  must_register(stalled);
  must_register(moving);
  advance(100);
  ASSERT_TRUE(run(store().append_chunk(moving.transfer_id, 0, content.substr(0, 10))));
  // The stalled transfer never got a chunk, so its age counts from registration and has just
  // reached the limit. The other one was last touched at kStart + 100 and has 100 seconds left.
  set_now(kStart + store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  // No row at all, where an expired completed transfer would have left a tombstone.
  EXPECT_FALSE(row(stalled.transfer_id));
  EXPECT_FALSE(std::filesystem::exists(part_of(stalled.transfer_id)));
  EXPECT_EQ(row(moving.transfer_id)->status, "pending");
  EXPECT_TRUE(std::filesystem::exists(part_of(moving.transfer_id)));

  // Outgoing rows are never swept.
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
      "('pending','outgoing')",
      {moving.transfer_id});
  advance(10 * store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_EQ(row(moving.transfer_id)->status, "outgoing");
}

TEST_F(StoreTest, TheSweepRunsWhenTheStoreOpens) {
  const TransferManifest m = completed_text(*this, "x", kStart + 10, store());
  // The store is dropped before the clock moves, so the old one cannot act on the new time. No
  // sweep is called after reopening, so the expiry must come from the opening itself.
  store_.reset();
  set_now(kStart + 20);
  reopen();
  EXPECT_EQ(row(m.transfer_id)->status, "expired");
}

// ---- orphan files ----

TEST_F(StoreTest, OrphanPayloadFilesAreDeletedAndEverythingElseStays) {
  // Its .part file has a matching row, which makes it the counterpart to the orphans below.
  const TransferManifest kept = receive_file(pattern_bytes(100));
  const std::string uuid = "5f0c3e1a-7b2d-4c8e-9a61-0d2b3c4e5f60";
  const std::string upper = "5F0C3E1A-7B2D-4C8E-9A61-0D2B3C4E5F61";
  // A name counts as a payload when its stem reads as a UUID in one of several spellings and it
  // ends in .part or .data. The UUIDs differ in their last digit, so no two spellings stand for
  // the same id.
  const std::vector<std::string> deleted = {
      uuid + ".part",
      uuid + ".data",
      upper + ".part",  // ids are stored in lower case, so no row matches
      "{5f0c3e1a-7b2d-4c8e-9a61-0d2b3c4e5f62}.data",
      "5f0c3e1a7b2d4c8e9a610d2b3c4e5f63.part",
      "urn:uuid:5f0c3e1a-7b2d-4c8e-9a61-0d2b3c4e5f64.data",
  };
  // Each name misses one condition: another or no extension, a last extension of .tmp after .part,
  // or a stem that is no full UUID. The last stem is not valid UTF-8, which the scan must pass
  // over without failing.
  const std::vector<std::string> kept_files = {
      uuid + ".tmp",
      uuid + ".partial",
      uuid,
      uuid + ".part.tmp",
      "notes.part",
      "5f0c3e1a-7b2d-4c8e-9a61.part",
      std::string("\xff\xfe") + ".part",
  };
  for (const auto& name : deleted) write_file(payloads() / name, "x");
  for (const auto& name : kept_files) write_file(payloads() / name, "x");
  // These names would qualify as orphans, so only the entry type protects them: a sweep may unlink
  // regular files, not directories or symbolic links.
  std::filesystem::create_directory(payloads() / (new_uuid_v4() + ".part"));
  std::filesystem::create_directory(payloads() / (new_uuid_v4() + ".data"));
  write_file(box_ / "outside", "x");
  std::filesystem::create_symlink(box_ / "outside", payloads() / (new_uuid_v4() + ".data"));

  ASSERT_TRUE(run(store().sweep_temporary_store()));
  for (const auto& name : deleted) {
    EXPECT_FALSE(std::filesystem::exists(payloads() / name)) << name;
  }
  for (const auto& name : kept_files) {
    EXPECT_TRUE(std::filesystem::exists(payloads() / name)) << name;
  }
  std::size_t dirs = 0;
  std::size_t links = 0;
  for (const auto& entry : std::filesystem::directory_iterator(payloads())) {
    // Links are tested first because is_directory follows them, and a link to a directory would be
    // counted as one.
    if (entry.is_symlink()) {
      ++links;
    } else if (entry.is_directory()) {
      ++dirs;
    }
  }
  EXPECT_EQ(dirs, 2u);
  EXPECT_EQ(links, 1u);
  EXPECT_TRUE(std::filesystem::exists(box_ / "outside"));
  EXPECT_TRUE(std::filesystem::exists(part_of(kept.transfer_id)));
}

// ---- files that cannot be removed ----

// A payload name taken by a non-empty directory cannot be unlinked, whoever runs the test.
void block_removal(const std::filesystem::path& payload) {
  // The file has to go first, since a directory cannot be created over it. Permission bits would
  // not do instead, because they do not hold back root.
  std::filesystem::remove(payload);
  std::filesystem::create_directory(payload);
  write_file(payload / "inside", "x");
}

TEST_F(StoreTest, AFileThatCannotBeRemovedDoesNotStopTheSweep) {
  const TransferManifest expiring = completed_file(pattern_bytes(1000));
  block_removal(data_of(expiring.transfer_id));
  // All bytes have arrived but the transfer was never completed, so it is still pending and ages
  // as a stalled one.
  const TransferManifest stalled = receive_file(pattern_bytes(1000, 2));
  block_removal(part_of(stalled.transfer_id));

  // Both rows are due at this time, and neither blocked file may keep the sweep from handling the
  // other row.
  set_now(kStart + store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  // The expired row became its tombstone; the stalled one stays until its file can go.
  EXPECT_EQ(row(expiring.transfer_id)->status, "expired");
  EXPECT_EQ(row(stalled.transfer_id)->status, "pending");
  // Other operations go on.
  const TransferManifest next = text_manifest("next");
  EXPECT_EQ(must_register(next).status, "pending");
  EXPECT_TRUE(run(store().get_transfer_receipt(next.transfer_id)));

  // Asked about that very transfer, a retirement reports the file.
  for (const auto& id : {expiring.transfer_id, stalled.transfer_id}) {
    // For the first id the row is already a tombstone, yet the call still tries to remove the
    // payload and must not claim success. On Linux, error 21 is EISDIR, the answer to unlinking a
    // directory.
    auto deleted = run(store().mark_transfer_deleted(id));
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().text().find("(os error 21)"), std::string::npos)
        << deleted.error().text();
    auto saved = run(store().mark_transfer_saved(id));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().text().find("(os error"), std::string::npos);
  }

  // Once the files can go, the next sweeps finish the work.
  std::filesystem::remove_all(data_of(expiring.transfer_id));
  std::filesystem::remove_all(part_of(stalled.transfer_id));
  // The tombstone was made at kStart + kRetentionSeconds, so it needs one more full period before
  // its row may go. The stalled row was overdue already and waited only for its file.
  advance(store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_FALSE(row(expiring.transfer_id));
  EXPECT_FALSE(row(stalled.transfer_id));
}

// ---- retirement and removal through the lock ----

awaitable<Result<bool>> retire_then_remove(TemporaryStore& store, std::string id) {
  // One lock covers both calls, so no other operation that takes it can put a file back in
  // between, and the result of the removal depends on the retirement alone.
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  auto retired = co_await held->retire_transfer(id, "deleted");
  if (!retired) co_return retired.error();
  co_return co_await held->remove_payload(id);
}

TEST_F(StoreTest, RetiringAnIdWithoutARowDeletesItsPayloadFiles) {
  const std::string id = new_uuid_v4();
  write_file(part_of(id), "x");
  write_file(data_of(id), "y");
  auto r = run(retire_then_remove(store(), id));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);  // the retirement already removed both
  EXPECT_FALSE(std::filesystem::exists(part_of(id)));
  EXPECT_FALSE(std::filesystem::exists(data_of(id)));
  // Retiring an unknown id cleans up its files but does not invent a tombstone for it.
  EXPECT_FALSE(row(id));
}

awaitable<Result<void>> retire_as(TemporaryStore& store, std::string id, std::string status) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  co_return co_await held->retire_transfer(std::move(id), std::move(status));
}

TEST_F(StoreTest, RetiringRefusesAStatusThatIsNotATombstone) {
  const TransferManifest m = completed_file(pattern_bytes(100));
  // These are statuses of live transfers plus the empty string. The refusal must come before any
  // change, which the row and the .data file prove after the loop.
  for (const char* status : {"completed", "pending", "pinned", ""}) {
    auto r = run(retire_as(store(), m.transfer_id, status));
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().is("INVALID_INPUT"));
  }
  EXPECT_EQ(row(m.transfer_id)->status, "completed");
  EXPECT_TRUE(std::filesystem::exists(data_of(m.transfer_id)));
  // The same call with a tombstone status succeeds, although the transfer's own expiry has not
  // been reached.
  ASSERT_TRUE(run(retire_as(store(), m.transfer_id, "expired")));
  EXPECT_EQ(row(m.transfer_id)->status, "expired");
}

// Needs no row for the id: the test below works on bare files in payloads.
awaitable<Result<bool>> remove_only(TemporaryStore& store, std::string id) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  co_return co_await held->remove_payload(std::move(id));
}

TEST_F(StoreTest, RemovingPayloadsSaysWhetherAFileWentAndStopsAtTheFirstFailure) {
  const std::string id = new_uuid_v4();
  write_file(data_of(id), "y");
  // True means that a file was removed. The repeated call finds nothing, which is a success with
  // false and not an error.
  EXPECT_TRUE(run(remove_only(store(), id)).value());
  EXPECT_FALSE(run(remove_only(store(), id)).value());

  // With .part blocked and .data an ordinary file, the surviving .data shows that .part is tried
  // first and that its failure ends the call.
  block_removal(part_of(id));
  write_file(data_of(id), "y");
  EXPECT_FALSE(run(remove_only(store(), id)));
  EXPECT_TRUE(std::filesystem::exists(data_of(id)));
}

}  // namespace
}  // namespace vessly::test

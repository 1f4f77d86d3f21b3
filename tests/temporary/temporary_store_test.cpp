/*
 * Checks the temporary transfer store from the outside, by driving its operations and then looking
 * at three places: the returned result, the raw database row and the files in the payloads folder.
 * A transfer is registered as pending, optionally receives chunks, is completed with a route and
 * an expiry, and ends as a tombstone, a row whose manifest is NULL. The tests set the clock
 * themselves, so expiry and retention are hit to the exact second. Some states, such as pinned and
 * outgoing, are written with direct SQL, which must keep the columns consistent by hand. The lock
 * tests run coroutines on the fixture's runtime.
 */
#include "core/temporary/temporary_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

// The canonical spelling: 36 characters, lowercase, with four hyphens and nothing around it. No
// test registers a transfer under it.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// ---- opening ----

TEST_F(StoreTest, OpeningCreatesPayloadsAndTheClockRowAndReopeningKeepsRows) {
  EXPECT_TRUE(std::filesystem::is_directory(payloads()));
  EXPECT_TRUE(std::filesystem::exists(root() / "temporary.db"));
  // The first sweep at open stored the first effective time: the clock itself.
  EXPECT_EQ(scalar("SELECT last_seen FROM local_clock WHERE id=1"), kStart);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_clock"), 1);

  const TransferManifest m = text_manifest("hello");
  must_register(m);
  // The transfer was registered before this, so a pending receipt afterwards can only come from
  // the row on disk.
  reopen();
  auto r = run(store().get_transfer_receipt(m.transfer_id));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "pending");
}

TEST_F(StoreTest, OpeningFailsWhenThePayloadsDirectoryCannotBeMade) {
  // The fixture's own store is let go first, since this test opens one itself at another path.
  store_.reset();
  write_file(box_ / "blocked", "a file where a directory should be");
  // "blocked" is a regular file, so no directory can be made beneath it, whatever rights the test
  // runs with. The error must carry the system's text; the number is left open.
  auto r = rt_.block_on(open_temporary_store(box_ / "blocked" / "temporary",
                                             [] { return std::int64_t{1}; }, blocking_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error"), std::string::npos) << r.error().text();
}

// ---- payload paths ----

TEST(PayloadDir, AcceptsOnlyCanonicalIds) {
  const std::filesystem::path root = "/data/temporary";
  auto ok = payload_dir(root, kId, "part");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "payloads" / (std::string(kId) + ".part"));
  EXPECT_EQ(*payload_dir(root, kId, "data"), root / "payloads" / (std::string(kId) + ".data"));

  // Most entries are other spellings or near misses of a valid id: uppercase, no hyphens, braces,
  // a URN prefix, one character short. Accepting several spellings would let one transfer have
  // several file names. The entry with a NUL passes its length, 6, because a plain C string would
  // end at the NUL and lose the "/../x" behind it.
  const std::vector<std::string> refused = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "",
      "../x",
      "a/b",
      "67e55044-10b1-426f-9247-bb680e5fe0c",
      std::string(kId) + std::string("\0/../x", 6),
      std::string(5000, 'a'),
  };
  for (const auto& id : refused) {
    auto r = payload_dir(root, id, "part");
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is("INVALID_INPUT")) << id;
  }
  // The extension is joined into the same name, so it must not leave the folder either.
  const std::vector<std::string> refused_extensions = {
      "", ".", "..", "part/../../x", "/etc", "data\\x", std::string("part\0x", 6), "p a",
  };
  for (const auto& extension : refused_extensions) {
    auto r = payload_dir(root, kId, extension);
    ASSERT_FALSE(r) << extension;
    EXPECT_TRUE(r.error().is("INVALID_INPUT")) << extension;
  }
}

// ---- registration ----

TEST_F(StoreTest, RegisteringATextWritesAPendingRowAndNoFile) {
  const TransferManifest m = text_manifest("hello world");
  const Receipt receipt = must_register(m);
  // The four receipt fields compared here are the id, the status, the offset reached and an empty
  // optional.
  EXPECT_EQ(receipt, (Receipt{m.transfer_id, "pending", 0, std::nullopt}));
  auto stored = row(m.transfer_id);
  ASSERT_TRUE(stored);
  // The row holds exactly what the manifest writer produces, so the column can be compared as text
  // with a fresh serialisation.
  EXPECT_EQ(stored->manifest, write_transfer_manifest(m));
  EXPECT_EQ(stored->created_at, kStart);
  EXPECT_EQ(stored->route, "lan");
  EXPECT_EQ(stored->incoming, 1);
  EXPECT_TRUE(std::filesystem::is_empty(payloads()));
}

TEST_F(StoreTest, RegisteringAFileCreatesAnEmptyPartFileTruncatingAnOldOne) {
  const TransferManifest m = file_manifest(10, std::string(64, 'a'));
  // Stale bytes are planted before registration. If they were kept, the part file would be 9 bytes
  // long while the receipt's offset said 0, and appended chunks would land behind them.
  write_file(part_of(m.transfer_id), "left over");
  must_register(m);
  ASSERT_TRUE(std::filesystem::exists(part_of(m.transfer_id)));
  // The manifest declares 10 bytes, but the part file is not sized in advance: its length is the
  // number of bytes received.
  EXPECT_EQ(std::filesystem::file_size(part_of(m.transfer_id)), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_of(m.transfer_id)));
}

TEST_F(StoreTest, RegisteringTheSameManifestAgainAnswersWithTheOffsetSoFar) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content.substr(0, 300))));
  const auto before = row(m.transfer_id);
  // The clock moves so that a rewritten row would show: created_at would become 50 seconds later
  // than in the first look.
  advance(50);
  const Receipt again = must_register(m);
  EXPECT_EQ(again, (Receipt{m.transfer_id, "pending", 300, std::nullopt}));
  const auto after = row(m.transfer_id);
  EXPECT_EQ(after->created_at, before->created_at);
  // Registering again must not truncate the part file as a first registration does. The 300 bytes
  // already received have to stay, because the sender resumes from the offset in the receipt.
  EXPECT_EQ(std::filesystem::file_size(part_of(m.transfer_id)), 300u);
}

TEST_F(StoreTest, RegisteringADifferentManifestUnderAKnownIdConflicts) {
  const TransferManifest m = text_manifest("hello");
  must_register(m);
  const std::vector<std::function<void(TransferManifest&)>> changes = {
      [](TransferManifest& x) { x.title = "another title"; },
      [](TransferManifest& x) { x.mime = "text/plain"; },
  };
  for (const auto& change : changes) {
    // Each change starts from a fresh copy of the original, so one differing field alone has to be
    // enough for the conflict.
    TransferManifest other = m;
    change(other);
    auto r = run(store().register_transfer(other));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("CONFLICT"));
  }
  EXPECT_EQ(row(m.transfer_id)->manifest, write_transfer_manifest(m));
}

TEST_F(StoreTest, AnInvalidManifestIsRefusedWithoutWaitingForTheLock) {
  TransferManifest bad = text_manifest("hello");
  bad.transfer_id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // Held by another holder the whole time: a refusal before the lock still comes back.
  auto result = run([](TemporaryStore& s, TransferManifest m) -> awaitable<Result<Receipt>> {
    auto held = co_await s.lock();
    if (!held) co_return held.error();
    // `held` stays alive across this await. If registration took the lock before checking the
    // manifest, it would wait for a lock that this same coroutine gives up only after the call
    // returns, and the test would hang.
    co_return co_await s.register_transfer(std::move(m));
  }(store(), bad));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is("INVALID_INPUT"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers"), 0);
}

TEST_F(StoreTest, QuotaCountsActiveTransfers) {
  // 99 active transfers (one of them retired, so it no longer counts): the 100th is accepted,
  // the 101st refused.
  for (int i = 0; i < 99; ++i) must_register(text_manifest("t" + std::to_string(i)));
  const TransferManifest retired = text_manifest("retired");
  must_register(retired);
  // Retiring it brings the active count from 100 back to 99. If tombstones still counted, the next
  // registration would be the one refused.
  ASSERT_TRUE(run(store().mark_transfer_deleted(retired.transfer_id)));
  const TransferManifest hundredth = text_manifest("hundredth");
  must_register(hundredth);
  auto refused = run(store().register_transfer(text_manifest("one too many")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is("TEMPORARY_QUOTA"));
  // The table has 101 rows by now; the condition leaves out the tombstone, whose manifest is NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers WHERE manifest IS NOT NULL"), 100);
}

TEST_F(StoreTest, QuotaCountsDeclaredBytesIncludingTheNewTransfer) {
  // 999,999,000 bytes declared by five file transfers.
  for (int i = 0; i < 4; ++i) must_register(file_manifest(200'000'000, std::string(64, 'a')));
  must_register(file_manifest(199'999'000, std::string(64, 'a')));
  // 999,999,000 + 1,001 is 1,000,000,001, one byte over. The 1,000 bytes registered next reach
  // 1,000,000,000 exactly and are accepted, so the limit itself is allowed. No chunk was ever
  // sent: the declared sizes count, not the bytes on disk.
  auto too_big = run(store().register_transfer(file_manifest(1'001, std::string(64, 'a'))));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is("TEMPORARY_QUOTA"));
  const TransferManifest fits = file_manifest(1'000, std::string(64, 'a'));
  must_register(fits);
  EXPECT_TRUE(std::filesystem::exists(part_of(fits.transfer_id)));
  // A refused registration leaves no file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(payloads()),
                          std::filesystem::directory_iterator()),
            6);
}

TEST_F(StoreTest, ATombstoneAnswersRegistrationUntilADayAfterItsRetirement) {
  for (const char* status : {"expired", "deleted", "saved"}) {
    const TransferManifest m = text_manifest(std::string("hello ") + status);
    must_register(m);
    // Read anew in each round, because the round before has left the clock a whole retention
    // period later.
    const std::int64_t retired_at = now();
    // Written directly so that all three retired statuses go through the same steps. Clearing the
    // manifest along with the status is what makes the row a tombstone.
    sql("UPDATE transfers SET status=?,manifest=NULL,offset=0,retired_at=? WHERE id=?",
        {std::string(status), retired_at, m.transfer_id});
    advance(3 * 3600);
    const Receipt tombstone = must_register(m);
    // The old status comes back as a normal receipt, not as an error, so a sender that retries
    // learns what became of the transfer.
    EXPECT_EQ(tombstone, (Receipt{m.transfer_id, status, 0, std::nullopt}));
    EXPECT_FALSE(row(m.transfer_id)->manifest);
    // Set from the retirement time, not from the three hours already passed. It lands on the exact
    // second at which retention ends, so the boundary itself already counts as over.
    set_now(retired_at + store_limits::kRetentionSeconds);
    const Receipt fresh = must_register(m);
    EXPECT_EQ(fresh.status, "pending") << status;
    EXPECT_EQ(row(m.transfer_id)->manifest, write_transfer_manifest(m));
  }
}

TEST_F(StoreTest, AFailingSweepFailsTheOperationBeforeItsWork) {
  // A text transfer needs no payload file of its own, so with the folder gone the error has to
  // come from the sweep that runs first. Error 2 is "no such file or directory".
  std::filesystem::remove_all(payloads());
  auto r = run(store().register_transfer(text_manifest("hello")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error 2)"), std::string::npos) << r.error().text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers"), 0);
}

// ---- reading ----

TEST_F(StoreTest, LoadingRefusesEveryStatusButCompletedAndPinned) {
  const TransferManifest pending = text_manifest("pending");
  const TransferManifest outgoing = text_manifest("outgoing");
  const TransferManifest deleted = text_manifest("deleted");
  for (const auto& m : {pending, outgoing, deleted}) must_register(m);
  // Registration gives an incoming pending row, so the outgoing state is made by hand, with the
  // incoming flag cleared to match.
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
      "('pending','outgoing')",
      {outgoing.transfer_id});
  ASSERT_TRUE(run(store().mark_transfer_deleted(deleted.transfer_id)));

  // An outgoing transfer is refused with the same code as a deleted one. Only an id without a row
  // gives NOT_FOUND, which keeps a tombstone apart from a transfer that was never known.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pending.transfer_id, "INCOMPLETE"},
      {outgoing.transfer_id, "EXPIRED"},
      {deleted.transfer_id, "EXPIRED"},
      {new_uuid_v4(), "NOT_FOUND"},
  };
  for (const auto& [id, code] : cases) {
    auto r = run(store().get_temporary_transfer(id));
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(r.error().is(code)) << r.error().text();
  }
}

TEST_F(StoreTest, LoadingACompletedOrPinnedTransfer) {
  const TransferManifest file = completed_file(pattern_bytes(5000));
  const TransferManifest text = text_manifest("note to self");
  must_register(text);
  ASSERT_TRUE(run(store().complete_transfer_via(text.transfer_id, "server", kStart + 900)));

  auto loaded = run(store().get_temporary_transfer(file.transfer_id));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->manifest, file);
  // The clock has not moved since the start, so the lifetime counts from kStart. The text transfer
  // was given its expiry explicitly instead, 900 seconds.
  EXPECT_EQ(loaded->expires_at, kStart + store_limits::kDefaultLifetimeSeconds);
  EXPECT_FALSE(loaded->pinned);
  EXPECT_EQ(loaded->route, "lan");
  EXPECT_TRUE(loaded->incoming);
  EXPECT_EQ(loaded->path, data_of(file.transfer_id));

  sql("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
      {std::string("save-1"), text.transfer_id});
  auto pinned = run(store().get_temporary_transfer(text.transfer_id));
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_TRUE(pinned->pinned);
  EXPECT_EQ(pinned->route, "server");
  EXPECT_EQ(pinned->expires_at, kStart + 900);
  // Only a transfer with a payload file has a path; the text travels inside the manifest.
  EXPECT_FALSE(pinned->path);
}

TEST_F(StoreTest, AnUnreadableStoredManifestPassesItsReadErrorUp) {
  const TransferManifest m = text_manifest("hello");
  must_register(m);
  ASSERT_TRUE(run(store().complete_transfer_via(m.transfer_id, "lan", kStart + 900)));
  // This is valid JSON with a number where a string id belongs, so it gets past the parser and
  // fails when the fields are read.
  sql("UPDATE transfers SET manifest='{\"transfer_id\":1}' WHERE id=?", {m.transfer_id});
  auto r = run(store().get_temporary_transfer(m.transfer_id));
  ASSERT_FALSE(r);
  // Callers tell the store's own refusals apart by code word. A read error has text only, so it
  // cannot be mistaken for one of them.
  EXPECT_TRUE(r.error().code_word().empty());
  EXPECT_FALSE(r.error().text().empty());
}

TEST_F(StoreTest, ReceivedLanTransfersAreIncomingCompletedOrPinnedOverTheLan) {
  const TransferManifest lan = text_manifest("lan");
  const TransferManifest pinned = text_manifest("pinned");
  const TransferManifest server = text_manifest("server");
  const TransferManifest outgoing = text_manifest("outgoing");
  const TransferManifest pending = text_manifest("pending");
  for (const auto& m : {lan, pinned, server, outgoing, pending}) must_register(m);
  ASSERT_TRUE(run(complete_locally(store(), lan.transfer_id)));
  ASSERT_TRUE(run(complete_locally(store(), pinned.transfer_id)));
  sql("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
      {std::string("s"), pinned.transfer_id});
  ASSERT_TRUE(run(store().complete_transfer_via(server.transfer_id, "server", kStart + 60)));
  // This has to run before the completion below, since the condition matches only pending or
  // outgoing rows. Afterwards the row is completed over the LAN and is kept out of the list by its
  // incoming flag alone.
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
      "('pending','outgoing')",
      {outgoing.transfer_id});
  ASSERT_TRUE(run(store().complete_transfer_via(outgoing.transfer_id, "lan", kStart + 60)));

  auto ids = run(store().received_lan_transfer_ids());
  ASSERT_TRUE(ids) << ids.error().text();
  // Ids are compared as a set: both sides are sorted, so the test does not depend on the order of
  // the query.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> expected = {lan.transfer_id, pinned.transfer_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*ids, expected);
}

// ---- pins, saves and deletions ----

TEST_F(StoreTest, PinnedTransfersAndUnpinning) {
  const TransferManifest a = text_manifest("a");
  const TransferManifest b = text_manifest("b");
  for (const auto& m : {a, b}) {
    must_register(m);
    ASSERT_TRUE(run(store().complete_transfer_via(m.transfer_id, "server", kStart + 60)));
  }
  sql("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
      {std::string("save-a"), a.transfer_id});

  auto pinned = run(store().pinned_transfers());
  ASSERT_TRUE(pinned) << pinned.error().text();
  // The other transfer is completed but not pinned, so a single entry shows that the list filters
  // by status.
  ASSERT_EQ(pinned->size(), 1u);
  EXPECT_EQ((*pinned)[0].save_request, "save-a");
  EXPECT_EQ((*pinned)[0].transfer_id, a.transfer_id);
  EXPECT_EQ((*pinned)[0].transfer.manifest, a);
  EXPECT_TRUE((*pinned)[0].transfer.pinned);

  // An unknown save request changes nothing.
  ASSERT_TRUE(run(store().unpin_save_request("save-unknown")));
  EXPECT_EQ(row(a.transfer_id)->status, "pinned");

  // A pinned transfer outlives its expiry; unpinned, the closing sweep expires it.
  set_now(kStart + 120);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_EQ(row(a.transfer_id)->status, "pinned");
  EXPECT_EQ(row(b.transfer_id)->status, "expired");
  ASSERT_TRUE(run(store().unpin_save_request("save-a")));
  const auto unpinned = row(a.transfer_id);
  EXPECT_EQ(unpinned->status, "expired");
  EXPECT_FALSE(unpinned->save_request);
}

TEST_F(StoreTest, APinnedTransferThatFailsToLoadFailsTheList) {
  const TransferManifest a = text_manifest("a");
  must_register(a);
  ASSERT_TRUE(run(store().complete_transfer_via(a.transfer_id, "server", kStart + 60)));
  // One unreadable manifest fails the whole call. The list is not returned with that entry
  // skipped, so a caller never takes a shortened list for the full one.
  sql("UPDATE transfers SET status='pinned',save_request='s',manifest='not json' WHERE id=?",
      {a.transfer_id});
  auto pinned = run(store().pinned_transfers());
  EXPECT_FALSE(pinned);
}

TEST_F(StoreTest, MarkingSavedRetiresOrOnlyRemovesFiles) {
  // No row and no files: false, no row appears.
  const std::string missing = new_uuid_v4();
  // The result has two layers: `none` says whether the operation ran without error, `*none`
  // whether it retired a row or removed a file.
  auto none = run(store().mark_transfer_saved(missing));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(row(missing));

  // No row but a leftover payload file: removed, true (this operation runs no sweep).
  write_file(data_of(missing), "x");
  auto leftover = run(store().mark_transfer_saved(missing));
  ASSERT_TRUE(leftover);
  EXPECT_TRUE(*leftover);
  EXPECT_FALSE(std::filesystem::exists(data_of(missing)));

  // A completed file: a "saved" tombstone and no payload.
  const TransferManifest file = completed_file(pattern_bytes(3000));
  advance(10);
  auto saved = run(store().mark_transfer_saved(file.transfer_id));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  auto tomb = row(file.transfer_id);
  EXPECT_EQ(tomb->status, "saved");
  EXPECT_FALSE(tomb->manifest);
  EXPECT_EQ(tomb->offset, 0);
  EXPECT_EQ(tomb->retired_at, kStart + 10);
  EXPECT_FALSE(std::filesystem::exists(data_of(file.transfer_id)));

  // Already saved: only the files; the tombstone keeps its time.
  advance(10);
  auto again = run(store().mark_transfer_saved(file.transfer_id));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The clock stands at kStart + 20 here, so an unchanged kStart + 10 proves that the row was not
  // written again. A later time would have prolonged the tombstone's retention.
  EXPECT_EQ(row(file.transfer_id)->retired_at, kStart + 10);

  // An expired tombstone becomes "saved" with a new retirement time.
  const TransferManifest text = text_manifest("t");
  must_register(text);
  // Expiry is one second ahead and the clock then moves by exactly one, so the sweep must expire a
  // transfer whose expiry equals the current time.
  ASSERT_TRUE(run(store().complete_transfer_via(text.transfer_id, "server", now() + 1)));
  advance(1);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  ASSERT_EQ(row(text.transfer_id)->status, "expired");
  advance(100);
  ASSERT_TRUE(run(store().mark_transfer_saved(text.transfer_id)));
  EXPECT_EQ(row(text.transfer_id)->status, "saved");
  EXPECT_EQ(row(text.transfer_id)->retired_at, now());
}

TEST_F(StoreTest, DeletingRetiresAnyStatusAndAMissingRowIsNoError) {
  const TransferManifest pending = receive_file(pattern_bytes(100));
  // A half-received transfer would not normally be pinned; the odd mix shows that deletion looks
  // at neither the status nor the save request.
  sql("UPDATE transfers SET status='pinned',save_request='s' WHERE id=?", {pending.transfer_id});
  ASSERT_TRUE(run(store().mark_transfer_deleted(pending.transfer_id)));
  auto tomb = row(pending.transfer_id);
  EXPECT_EQ(tomb->status, "deleted");
  EXPECT_FALSE(tomb->save_request);
  EXPECT_FALSE(tomb->manifest);
  EXPECT_FALSE(std::filesystem::exists(part_of(pending.transfer_id)));

  const std::string missing = new_uuid_v4();
  EXPECT_TRUE(run(store().mark_transfer_deleted(missing)));
  EXPECT_FALSE(row(missing));
}

// ---- the lock ----

awaitable<void> hold_lock(TemporaryStore& store, std::vector<std::string>& log, bool& release) {
  auto held = co_await store.lock();
  log.push_back("held");
  while (!release) {
    auto r = co_await held->check_local_clock();
    if (!r) break;
  }
  // Logged while `held` is still in scope. The lock is given back only when the coroutine's locals
  // are destroyed, so a waiting operation cannot log ahead of this entry.
  log.push_back("released");
}

// The id is taken by value because the coroutine is spawned detached and outlives the call
// expression. The store and the log are references, so the caller has to keep both alive until the
// entry is written.
awaitable<void> receipt_after(TemporaryStore& store, std::string id, std::vector<std::string>& log) {
  auto r = co_await store.get_transfer_receipt(std::move(id));
  log.push_back(r ? "receipt" : r.error().text());
}

TEST_F(StoreTest, OperationsWaitForAHolderOfTheLock) {
  const TransferManifest m = text_manifest("hello");
  must_register(m);
  std::vector<std::string> log;
  bool release = false;
  boost::asio::co_spawn(rt_.executor(), hold_lock(store(), log, release), boost::asio::detached);
  // The second coroutine may start only once the lock is surely held; otherwise it could get the
  // lock first and the order in the log would be chance.
  ASSERT_TRUE(wait_for([&] { return run([](std::vector<std::string>& l) -> awaitable<bool> {
                                  co_return !l.empty();
                                }(log)); }));
  boost::asio::co_spawn(rt_.executor(), receipt_after(store(), m.transfer_id, log),
                        boost::asio::detached);
  // Gives the receipt request time to reach the lock. If it did not wait there, "receipt" would be
  // logged before "released" and the final comparison would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag is set inside a coroutine given to run, just as the log is read, instead of being
  // touched from the test's own thread while the holder polls it.
  run([](bool& r) -> awaitable<void> {
    r = true;
    co_return;
  }(release));
  // Waiting for all three entries also keeps `log` and `release` alive for as long as the detached
  // coroutines use them.
  ASSERT_TRUE(wait_for([&] { return run([](std::vector<std::string>& l) -> awaitable<std::size_t> {
                                  co_return l.size();
                                }(log)) == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"held", "released", "receipt"}));
}

TEST_F(StoreTest, ACancelledLockWaitFailsWithCancelled) {
  auto r = run([](TemporaryStore& s) -> awaitable<Result<Receipt>> {
    auto held = co_await s.lock();
    if (!held) co_return held.error();
    CancellationToken token;
    // Cancelled before the call, while this coroutine itself holds the lock. The wait could never
    // end by getting the lock, so cancellation is the only way out. The id has no row, so reaching
    // the lookup would not give CANCELLED either.
    token.cancel();
    co_return co_await s.get_transfer_receipt(kId, token);
  }(store()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
}

}  // namespace
}  // namespace vessly::test

/*
 * Checks how a transfer becomes completed, through complete_locally or through
 * complete_transfer_via with a route and expiry given by the caller. For a file, the offset must
 * equal the declared size, the payload must have that length and the right digest, and the part
 * file then becomes the data file. A refused completion leaves the row pending so that it can be
 * tried again, while a settled row simply answers its receipt. Several tests rearrange rows or
 * files by hand to reach states that lie between those steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/temporary/temporary_store.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

TEST_F(StoreTest, ALanCompletionChecksThePayloadMovesItAndExpiresInTenMinutes) {
  const std::string content = pattern_bytes(2'500'000);
  const TransferManifest m = receive_file(content, 1'000'000);
  advance(7);
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(r) << r.error().text();
  // The expiry counts from the completion, not from the registration: the clock stands at kStart +
  // 7, and ten minutes are 600 seconds.
  EXPECT_EQ(*r, (Receipt{m.transfer_id, "completed", 2'500'000, kStart + 7 + 600}));
  EXPECT_FALSE(std::filesystem::exists(part_of(m.transfer_id)));
  EXPECT_EQ(read_file(data_of(m.transfer_id)), content);
  EXPECT_EQ(row(m.transfer_id)->route, "lan");
}

TEST_F(StoreTest, ACoordinatorCompletionNamesTheRouteAndTheExpiry) {
  const TransferManifest m = receive_file(pattern_bytes(1000));
  // Here the caller supplies the expiry as an absolute time, and it is stored as given instead of
  // the 600 seconds of a local completion.
  auto r = run(store().complete_transfer_via(m.transfer_id, "server", kStart + 86'000));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->expires_at, kStart + 86'000);
  EXPECT_EQ(row(m.transfer_id)->route, "server");
}

TEST_F(StoreTest, CompletingATextNeedsNoPayloadAndTouchesNoFile) {
  const TransferManifest m = text_manifest("seven b");
  must_register(m);
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(r) << r.error().text();
  // No chunk was appended, yet the receipt reports 7, the length of the text in the manifest.
  EXPECT_EQ(*r, (Receipt{m.transfer_id, "completed", 7, kStart + 600}));
  EXPECT_TRUE(std::filesystem::is_empty(payloads()));
}

TEST_F(StoreTest, CompletingTwiceAnswersTheFirstReceiptUnchanged) {
  const TransferManifest m = receive_file(pattern_bytes(1000));
  auto first = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(first);
  // Moving the clock makes a recomputed expiry visible: it would be kStart + 660, while the first
  // receipt says kStart + 600.
  advance(60);
  auto second = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  // A repeat with another route and expiry is answered as well, but neither value replaces what
  // the first completion stored.
  auto via = run(store().complete_transfer_via(m.transfer_id, "server", kStart + 5000));
  ASSERT_TRUE(via);
  EXPECT_EQ(*via, *first);
  EXPECT_EQ(row(m.transfer_id)->route, "lan");
}

TEST_F(StoreTest, ARouteOtherThanServerOrLanIsRefusedBeforeAnythingElse) {
  const TransferManifest m = receive_file(pattern_bytes(100));
  // The route is matched exactly, so a different case, a trailing space and an empty string are
  // all refused.
  for (const char* route : {"LAN", "", "Server", "lan ", "relay"}) {
    // The unknown id must give INVALID_INPUT too, not NOT_FOUND, which shows that the route is
    // checked before the row is looked up.
    for (const std::string& id : {m.transfer_id, new_uuid_v4()}) {
      auto r = run(store().complete_transfer_via(id, route, kStart + 100));
      ASSERT_FALSE(r) << route;
      EXPECT_TRUE(r.error().is("INVALID_INPUT")) << route << ": " << r.error().text();
    }
  }
  EXPECT_EQ(row(m.transfer_id)->status, "pending");
  EXPECT_TRUE(std::filesystem::exists(part_of(m.transfer_id)));
}

TEST_F(StoreTest, AnUpperCaseDigestNeverCompletesAndTheStalledRowIsSweptAfterADay) {
  const std::string content = pattern_bytes(1000);
  TransferManifest m = file_manifest_for(content);
  // The digest keeps its value and changes only its spelling, so the mismatch below shows that
  // digests are compared as text. The lambda takes an unsigned char because toupper is undefined
  // for negative values.
  std::transform(m.sha256.begin(), m.sha256.end(), m.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content)));
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("DIGEST_MISMATCH"));
  auto stored = row(m.transfer_id);
  EXPECT_EQ(stored->status, "pending");
  EXPECT_EQ(stored->offset, 1000);
  // A mismatch neither deletes nor moves the payload.
  EXPECT_EQ(read_file(part_of(m.transfer_id)), content);
  EXPECT_FALSE(std::filesystem::exists(data_of(m.transfer_id)));

  // The last chunk arrived at kStart, so the row is now exactly as old as the retention time, and
  // the sweep already removes it at that age.
  advance(store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  EXPECT_FALSE(row(m.transfer_id));
  EXPECT_FALSE(std::filesystem::exists(part_of(m.transfer_id)));
}

TEST_F(StoreTest, AWrongDigestIsADigestMismatch) {
  const std::string content = pattern_bytes(1000);
  // The size is right and only the digest is wrong, so the completion passes the length checks and
  // fails at the hash.
  TransferManifest m = file_manifest(1000, sha256_hex("something else"));
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content)));
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("DIGEST_MISMATCH"));
}

TEST_F(StoreTest, AnEmptyFileCompletesWithTheDigestOfEmptyInput) {
  // An empty file needs no chunk: its offset of 0 already equals its size.
  const TransferManifest m = file_manifest_for("");
  must_register(m);
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->offset, 0);
  // file_size throws when the file is missing, so this also shows that an empty data file was put
  // in place.
  EXPECT_EQ(std::filesystem::file_size(data_of(m.transfer_id)), 0u);
}

TEST_F(StoreTest, AnIncompletePayloadLeavesRowAndFileAsTheyWere) {
  const std::string content = pattern_bytes(1000);
  // Offset short of the size: refused before any file is opened (here there is none).
  const TransferManifest short_offset = file_manifest_for(content);
  must_register(short_offset);
  // One byte short, 999 of 1000.
  ASSERT_TRUE(run(store().append_chunk(short_offset.transfer_id, 0, content.substr(0, 999))));
  std::filesystem::remove(part_of(short_offset.transfer_id));
  auto a = run(complete_locally(store(), short_offset.transfer_id));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is("INCOMPLETE")) << a.error().text();

  // The offset says whole, the part file is one byte longer.
  const TransferManifest longer = receive_file(content);
  // The row still counts 1000 bytes while the file holds 1001, so the file's own length must be
  // compared as well as the row's offset.
  write_file(part_of(longer.transfer_id), content + "!");
  auto b = run(complete_locally(store(), longer.transfer_id));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is("INCOMPLETE"));
  EXPECT_EQ(row(longer.transfer_id)->status, "pending");
  EXPECT_EQ(read_file(part_of(longer.transfer_id)), content + "!");
}

TEST_F(StoreTest, ACompletionRepeatedAfterItsRenameHashesTheDataFile) {
  const std::string content = pattern_bytes(3000);
  const TransferManifest m = receive_file(content);
  // This is the state left when a completion stops between its rename and its row update: the row
  // is pending, the part file is gone and the data file is there. Repeating the completion must
  // finish the job.
  std::filesystem::rename(part_of(m.transfer_id), data_of(m.transfer_id));
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(read_file(data_of(m.transfer_id)), content);
}

TEST_F(StoreTest, APayloadWithNeitherFileFailsWithTheFileSystemError) {
  const TransferManifest m = receive_file(pattern_bytes(300));
  std::filesystem::remove(part_of(m.transfer_id));
  auto r = run(complete_locally(store(), m.transfer_id));
  ASSERT_FALSE(r);
  // An empty code word marks a plain file system failure, unlike the INCOMPLETE given when the
  // payload has the wrong length.
  EXPECT_TRUE(r.error().code_word().empty());
  EXPECT_NE(r.error().text().find("(os error 2)"), std::string::npos) << r.error().text();
  EXPECT_EQ(row(m.transfer_id)->status, "pending");
}

TEST_F(StoreTest, AnOutgoingTransferCompletesFromItsStagedPart) {
  const std::string content = pattern_bytes(4000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
      "('pending','outgoing')",
      {m.transfer_id});
  // append_chunk refuses outgoing rows with CONFLICT, so the payload and the offset that counts it
  // are put in place by hand.
  write_file(part_of(m.transfer_id), content);
  // The offset has to equal the declared 4000, or the completion would be refused as INCOMPLETE.
  sql("UPDATE transfers SET offset=? WHERE id=? AND status='outgoing'",
      {std::int64_t{4000}, m.transfer_id});
  auto r = run(store().complete_transfer_via(m.transfer_id, "lan", kStart + 1234));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Receipt{m.transfer_id, "completed", 4000, kStart + 1234}));
  EXPECT_EQ(row(m.transfer_id)->incoming, 0);
}

TEST_F(StoreTest, SettledRowsAnswerTheirReceiptUnchanged) {
  const TransferManifest pinned = text_manifest("pinned");
  must_register(pinned);
  ASSERT_TRUE(run(store().complete_transfer_via(pinned.transfer_id, "server", kStart + 50)));
  // Pinning is written straight to the table, keeping the offset and expiry of the earlier
  // completion.
  sql("UPDATE transfers SET status='pinned',save_request='s' WHERE id=?", {pinned.transfer_id});
  auto p = run(complete_locally(store(), pinned.transfer_id));
  ASSERT_TRUE(p);
  // The local completion would have set kStart + 600; the stored kStart + 50 shows that a pinned
  // row is only read.
  EXPECT_EQ(*p, (Receipt{pinned.transfer_id, "pinned", 6, kStart + 50}));

  const TransferManifest deleted = receive_file(pattern_bytes(100));
  ASSERT_TRUE(run(store().mark_transfer_deleted(deleted.transfer_id)));
  auto d = run(complete_locally(store(), deleted.transfer_id));
  ASSERT_TRUE(d);
  // A deleted transfer reports offset 0 although 100 bytes had arrived, and it has no expiry.
  EXPECT_EQ(*d, (Receipt{deleted.transfer_id, "deleted", 0, std::nullopt}));

  auto missing = run(complete_locally(store(), new_uuid_v4()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("NOT_FOUND"));
}

}  // namespace
}  // namespace vessly::test

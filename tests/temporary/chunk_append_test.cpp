/*
 * Feeds chunks to append_chunk and then compares the returned offset or error, the transfer's row
 * and the bytes of its part file. A manifest is registered first, because a chunk for an id
 * without a row is refused. An accepted chunk starts exactly at the offset the row holds, and the
 * value returned is the offset to pass with the next chunk. Later tests alter the part file
 * directly to show how the store treats a file and a row that disagree, and the last one sends two
 * chunks for one offset at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>

#include "core/temporary/temporary_store.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

TEST_F(StoreTest, ChunksAppendAtTheStoredOffsetAndRenewTheCreationTime) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);

  advance(30);
  auto first = run(store().append_chunk(m.transfer_id, 0, content.substr(0, 400)));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 400);
  // The creation time follows the clock at the latest accepted chunk, not at registration: 30
  // after the first chunk, 60 after the second.
  EXPECT_EQ(row(m.transfer_id)->created_at, kStart + 30);

  advance(30);
  // The remaining 600 bytes start at 400, so the new offset is 400 + 600 = 1000.
  auto second = run(store().append_chunk(m.transfer_id, 400, content.substr(400)));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, 1000);
  const auto stored = row(m.transfer_id);
  EXPECT_EQ(stored->offset, 1000);
  EXPECT_EQ(stored->created_at, kStart + 60);
  // Holding every declared byte does not complete a transfer; the row stays pending until a
  // separate completion call.
  EXPECT_EQ(stored->status, "pending");
  EXPECT_EQ(read_file(part_of(m.transfer_id)), content);
}

TEST_F(StoreTest, AnEmptyChunkKeepsTheOffsetAndRenewsTheCreationTime) {
  const std::string content = pattern_bytes(10);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content.substr(0, 4))));
  advance(100);
  // An empty chunk must still name the stored offset. It adds nothing, 4 + 0 = 4, but counts as
  // activity and so moves the creation time.
  auto r = run(store().append_chunk(m.transfer_id, 4, ""));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(row(m.transfer_id)->created_at, kStart + 100);
}

TEST_F(StoreTest, AChunkOfTheLargestSizeIsAcceptedAndOneByteMoreIsTooLarge) {
  // The declared size is larger than either chunk, so the refusal below can only come from the
  // chunk limit and not from running past the end of the file.
  const std::string content = pattern_bytes(1'500'000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  auto too_large = run(store().append_chunk(m.transfer_id, 0, content.substr(0, 1'000'001)));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is("TOO_LARGE"));
  // Offset 0 is valid again because the refused chunk did not advance the row.
  auto largest = run(store().append_chunk(m.transfer_id, 0, content.substr(0, 1'000'000)));
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_EQ(*largest, 1'000'000);
}

TEST_F(StoreTest, RefusedChunksChangeNothing) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest file = file_manifest_for(content);
  must_register(file);
  // With 300 bytes stored, the cases can lie behind, ahead of or exactly at the stored offset.
  ASSERT_TRUE(run(store().append_chunk(file.transfer_id, 0, content.substr(0, 300))));
  const TransferManifest text = text_manifest("hello");
  must_register(text);
  const TransferManifest completed = completed_file(pattern_bytes(50, 7));
  const TransferManifest outgoing = file_manifest_for(content);
  must_register(outgoing);
  // Registration leaves a row pending, so the outgoing state is set directly in the table.
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
      "('pending','outgoing')",
      {outgoing.transfer_id});

  struct Case {
    // Printed with a failure to tell which entry of the loop broke.
    const char* what;
    std::string id;
    std::int64_t offset;
    std::string bytes;
    const char* code;
  };
  // Some entries break two rules at once and so fix the order of the checks. The oversized chunk
  // names an unknown id yet gets TOO_LARGE, so size comes before the row lookup. The text refuses
  // offset 5 with CONFLICT but offset 0 with INVALID_INPUT, so offset comes before kind. For the
  // file, 301 leaves a gap of one byte, and 300 + 701 = 1001 is one past the declared 1000.
  const std::vector<Case> cases = {
      {"no row", new_uuid_v4(), 0, "abc", "NOT_FOUND"},
      {"too large before anything else", new_uuid_v4(), 0, std::string(1'000'001, 'x'), "TOO_LARGE"},
      {"text at offset 0", text.transfer_id, 0, "abc", "INVALID_INPUT"},
      {"text at offset 5: the offset is checked first", text.transfer_id, 5, "abc", "CONFLICT"},
      {"negative offset", file.transfer_id, -1, "abc", "CONFLICT"},
      {"behind the stored offset", file.transfer_id, 0, "abc", "CONFLICT"},
      {"ahead of the stored offset", file.transfer_id, 301, "abc", "CONFLICT"},
      {"past the declared size", file.transfer_id, 300, std::string(701, 'x'), "INVALID_INPUT"},
      {"completed transfer", completed.transfer_id, 50, "abc", "CONFLICT"},
      {"outgoing transfer", outgoing.transfer_id, 0, "abc", "CONFLICT"},
  };
  for (const auto& c : cases) {
    // This is empty for the unknown ids, and comparing presence afterwards shows that a refused
    // chunk does not create a row.
    const auto before = row(c.id);
    auto r = run(store().append_chunk(c.id, c.offset, c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(c.code)) << c.what << ": " << r.error().text();
    const auto after = row(c.id);
    ASSERT_EQ(before.has_value(), after.has_value()) << c.what;
    if (before) {
      EXPECT_EQ(after->offset, before->offset) << c.what;
      EXPECT_EQ(after->status, before->status) << c.what;
    }
  }
  // The row alone would not reveal bytes written before a refusal, so the file's length is checked
  // too.
  EXPECT_EQ(std::filesystem::file_size(part_of(file.transfer_id)), 300u);
}

TEST_F(StoreTest, AMissingPartFileFailsWithTheFileSystemErrorAndKeepsTheOffset) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content.substr(0, 300))));
  std::filesystem::remove(part_of(m.transfer_id));
  auto r = run(store().append_chunk(m.transfer_id, 300, content.substr(300, 100)));
  ASSERT_FALSE(r);
  // A file system failure carries no code word, only text; on Linux, error 2 is "no such file or
  // directory".
  EXPECT_TRUE(r.error().code_word().empty());
  EXPECT_NE(r.error().text().find("(os error 2)"), std::string::npos) << r.error().text();
  EXPECT_EQ(row(m.transfer_id)->offset, 300);
  // The append must not create the file anew: writing at 300 in a fresh file would leave the first
  // 300 bytes as a hole.
  EXPECT_FALSE(std::filesystem::exists(part_of(m.transfer_id)));
}

TEST_F(StoreTest, APartFileShorterThanTheStoredOffsetConflicts) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content.substr(0, 300))));
  // The row counts 300 bytes and the file now holds 100, so writing at 300 would leave bytes 100
  // to 299 without content.
  std::filesystem::resize_file(part_of(m.transfer_id), 100);
  auto r = run(store().append_chunk(m.transfer_id, 300, content.substr(300, 100)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CONFLICT"));
  EXPECT_EQ(row(m.transfer_id)->offset, 300);
  EXPECT_EQ(std::filesystem::file_size(part_of(m.transfer_id)), 100u);
}

TEST_F(StoreTest, UncountedBytesPastTheStoredOffsetAreWrittenOver) {
  // A chunk written but never counted (its update did not happen) leaves bytes past the
  // stored offset; the next chunk at the stored offset writes over them.
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content.substr(0, 300))));
  {
    // The file is now 800 bytes long, 300 good and 500 stray. The next chunk covers 300 to 999 and
    // so replaces every stray byte.
    std::string garbage = content.substr(0, 300) + std::string(500, '!');
    write_file(part_of(m.transfer_id), garbage);
  }
  auto r = run(store().append_chunk(m.transfer_id, 300, content.substr(300)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(part_of(m.transfer_id)), content);
  // Completion checks the digest, which confirms that nothing stray survived.
  auto done = run(complete_locally(store(), m.transfer_id));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
}

// The id and bytes are taken by value because this coroutine runs detached and outlives its
// caller's variables. The store and the outcomes are references and must outlive it.
awaitable<void> append_into(TemporaryStore& store, std::string id, std::string bytes,
                            std::vector<std::string>& outcomes) {
  auto r = co_await store.append_chunk(std::move(id), 0, std::move(bytes));
  outcomes.push_back(r ? std::to_string(*r) : code_of(r.error()));
}

TEST_F(StoreTest, TwoChunksAtTheSameOffsetAtOnceOneIsStoredTheOtherConflicts) {
  const std::string content = pattern_bytes(2000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  std::vector<std::string> outcomes;
  // The values are passed as parameters, not captured: parameters are kept in the coroutine's
  // frame, while captures live in the lambda object.
  run([](TemporaryStore& s, std::string id, std::string bytes,
         std::vector<std::string>& out) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // A detached spawn does not wait, so run returns while both appends may still be under way.
    boost::asio::co_spawn(ex, append_into(s, id, bytes, out), boost::asio::detached);
    boost::asio::co_spawn(ex, append_into(s, id, bytes, out), boost::asio::detached);
    co_return;
  }(store(), m.transfer_id, content.substr(0, 1000), outcomes));
  // Polls until both outcomes are in. The size is read inside a coroutine, so the vector is
  // reached through the runtime that fills it and not straight from the test thread.
  ASSERT_TRUE(wait_for([&] {
    return run([](std::vector<std::string>& o) -> awaitable<std::size_t> { co_return o.size(); }(
               outcomes)) == 2;
  }));
  // Either append may win, so sorting makes the comparison independent of the order; digits sort
  // before letters.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1000", "CONFLICT"}));
  EXPECT_EQ(std::filesystem::file_size(part_of(m.transfer_id)), 1000u);
}

}  // namespace
}  // namespace vessly::test

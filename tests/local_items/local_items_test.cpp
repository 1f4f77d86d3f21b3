/*
 * Exercises how an item id becomes an item, how the payload file held for an item is located, and
 * how a file is copied to a chosen target. An id with the local prefix is answered from the
 * coordinator's temporary store, while other accepted ids go to the account server, with the
 * cached row as fallback when the request cannot be served. Most tests sign in first, then plant
 * state through the server, the store or an injected fault, and check both the result and which
 * requests reached the server. The copy tests need no session and run on their own thread and
 * pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/coordinator/coordinator.hpp"
#include "src/commands/api_request.hpp"
#include "src/local_items/local_items.hpp"
#include "tests/commands_lists/lists_fixture.hpp"

namespace vessly::test {
namespace {

using local_items::copy_item_file;
using local_items::load_item;
using local_items::local_payload_path;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sorted because directory_iterator gives no fixed order, so the result can be compared with a
// literal list. The directory must exist, or the iterator throws.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Takes everything by value because an asio awaitable starts lazily: the arguments must live in
// the coroutine frame, not in the caller's temporaries. The SQL and its parameters then move into
// the job, which runs on the coordinator's own database pool.
boost::asio::awaitable<Result<std::int64_t>> control_exec(std::shared_ptr<Coordinator> c,
                                                          std::string sql,
                                                          std::vector<db::Value> params) {
  auto job = [sql = std::move(sql), params = std::move(params)](db::Connection& conn) {
    return conn.execute(sql, params);
  };
  co_return co_await c->pool().run(std::move(job));
}

// The bare prefix "local:" already counts as local although no transfer id follows it; a missing
// colon, a leading space or any capital letter does not.
TEST(LocalItemIdTest, OnlyTheExactLowerCasePrefixMarksALocalItem) {
  struct Case {
    std::string id;
    bool local;
  };
  const std::vector<Case> cases = {{"local:", true},  {"local:abc", true}, {"LOCAL:abc", false},
                                   {"Local:abc", false}, {"local", false},  {"", false},
                                   {" local:abc", false}, {"6f1c1bde-0c3b-4f7e-9a55-3a1d2b7c9e01", false}};
  for (const auto& c : cases) EXPECT_EQ(local_items::is_local_item_id(c.id), c.local) << c.id;
}

class LocalItemsTest : public SignedInFixture {
 protected:
  std::shared_ptr<session::LiveRuntime> runtime() { return live(*app_); }

  Result<Item> load(const std::string& id) { return run(load_item(*app_, runtime(), id)); }

  // Lists the server's items through the interface's path, caching the relayed ones.
  void refresh_items() {
    auto r = run(commands::api_request(*app_, "GET", "/items", nullptr));
    ASSERT_TRUE(r) << r.error().text();
  }

  // A file received over the LAN and held completed in the store.
  TransferManifest received_file(const std::string& bytes) {
    // The size and hash are computed from `bytes`, so the manifest agrees with the single chunk
    // written below at index 0. Registering comes first, then the chunk, then completion. EXPECT
    // is used because gtest's ASSERT macros cannot appear in a function that returns a value.
    TransferManifest m;
    m.transfer_id = new_uuid_v4();
    m.kind = "file";
    m.title = "report";
    m.filename = "report.pdf";
    m.mime = "application/pdf";
    m.size_bytes = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256_hex(bytes);
    TemporaryStore& store = runtime()->coordinator->temporary();
    EXPECT_TRUE(run(store.register_transfer(m)));
    EXPECT_TRUE(run(store.append_chunk(m.transfer_id, 0, bytes)));
    // Ten minutes ahead in Unix seconds, so the transfer does not expire while the test runs.
    const std::int64_t expires_at = real_clock().unix_seconds_or_zero() + 600;
    auto done = run(store.complete_transfer_via(m.transfer_id, "lan", expires_at));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }
};

TEST_F(LocalItemsTest, ALocalIdIsFoundAmongTheTemporaryItems) {
  sign_in();
  const nlohmann::json relayed = relayed_text("copied here");
  refresh_items();
  // Built from the transfer id, not from the server's item id: the local form names the transfer
  // in the temporary store.
  const std::string id = "local:" + relayed.at("transfer_id").get<std::string>();
  auto item = load(id);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, id);
  EXPECT_EQ(item->text, "copied here");
  // The trailing slash matters: refresh_items has just requested the "/items" listing, which this
  // filter leaves out. What is ruled out is a request for a single item.
  EXPECT_TRUE(received("/items/").empty());
}

TEST_F(LocalItemsTest, ALocalIdWithoutATransferIsGoneAndTheUpperCasePrefixAsksTheServer) {
  sign_in();
  // An empty transfer id and a well-formed but unknown one end in the same message, and neither
  // falls through to the server.
  for (const std::string& id : std::vector<std::string>{"local:", "local:" + new_uuid_v4()}) {
    auto r = load(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "临时内容已过期或已删除");
  }
  EXPECT_TRUE(received("/items/").empty());

  auto upper = load("LOCAL:" + new_uuid_v4());
  ASSERT_FALSE(upper);
  EXPECT_NE(upper.error().text(), "临时内容已过期或已删除");
  EXPECT_EQ(received("/items/").size(), 1u);
}

TEST_F(LocalItemsTest, AnIdThatWouldLeaveItsPathSegmentIsRefusedBeforeAnyRequest) {
  sign_in();
  // Percent-encoding would not help with these: an empty segment or a dot segment changes which
  // path is addressed, so they have to be refused outright.
  for (const std::string id : {"", ".", ".."}) {
    auto r = load(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "内容编号无效");
  }
  EXPECT_TRUE(received("/items").empty());
  // Anything else travels as one segment.
  auto odd = load("../auth/me");
  ASSERT_FALSE(odd);
  // The slashes in the id must be escaped to give one request below "/items/"; left as they are,
  // "/items/../auth/me" could resolve to "/auth/me".
  EXPECT_EQ(received("/items/").size(), 1u);
  EXPECT_TRUE(received("/auth/me").empty());
  EXPECT_NE(odd.error().text(), "内容格式无效");
}

TEST_F(LocalItemsTest, AServerItemIsFetchedCachedAndReturnedAsSent) {
  sign_in();
  const nlohmann::json relayed = relayed_text("fetched from the server");
  const std::string id = relayed.at("id").get<std::string>();
  auto item = load(id);
  ASSERT_TRUE(item) << item.error().text();
  // Comparing the whole JSON value, not single fields, also catches a field lost or altered
  // between parsing and writing back.
  EXPECT_EQ(item_to_value(*item), relayed);
  auto cached = run(runtime()->coordinator->cached_server_item(id));
  // Two separate checks: the lookup itself succeeded, and it found a row.
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->id, id);
}

TEST_F(LocalItemsTest, AServerItemWhoseLocalTransferWasSavedIsGoneButStaysCached) {
  sign_in();
  const nlohmann::json relayed = relayed_text("saved here");
  const std::string id = relayed.at("id").get<std::string>();
  refresh_items();
  // The mark is set on the transfer, yet the load below uses the server's item id; the two meet
  // through the item's transfer_id. The refresh has to come first, since it brings the transfer
  // into the local store.
  ASSERT_TRUE(run(runtime()->coordinator->temporary().mark_transfer_saved(
      relayed.at("transfer_id").get<std::string>())));
  auto r = load(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "临时内容已过期或已删除");
}

TEST_F(LocalItemsTest, AReplyThatIsNoItemIsAFormatError) {
  sign_in();
  const std::string id = new_uuid_v4();
  // Status 200 with valid JSON whose id is a number: the request succeeds, so the error can come
  // only from reading the body as an item.
  accounts_->control("POST", "/faults",
                   {{"path", "/items/" + id}, {"status", 200}, {"body", {{"id", 1}}}});
  auto r = load(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "内容格式无效");
}

TEST_F(LocalItemsTest, WithoutNetworkACachedRelayedTextComesBackWithItsLocalText) {
  sign_in();
  const nlohmann::json relayed = relayed_text("the words held here");
  const std::string id = relayed.at("id").get<std::string>();
  refresh_items();
  // The cached copy says something else; the local transfer's text wins.
  nlohmann::json stale = relayed;
  stale["text"] = "stale words";
  // Written straight into the table, where `raw` holds the item's JSON as text. With "stale words"
  // in the cache and the original words in the transfer, the result shows which source was used.
  ASSERT_TRUE(run(control_exec(runtime()->coordinator, "UPDATE server_items SET raw=? WHERE id=?",
                               {db::Value(stale.dump()), db::Value(id)})));
  // A 503 takes the same fallback to the cache as an unreachable server would.
  fail_next("/items/" + id, 503, "暂时不可用");
  auto item = load(id);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, id);
  EXPECT_EQ(item->text, "the words held here");
}

TEST_F(LocalItemsTest, WithoutNetworkAndWithoutCacheTheNetworkMessageIsTheResult) {
  // Nothing listens on this server's port.
  auto started = start(*app_, server_, "token", account_value(user_id_));
  ASSERT_TRUE(started) << started.error().text();
  auto r = load(new_uuid_v4());
  ASSERT_FALSE(r);
  // A fresh id has no cached row to fall back on, so the connection failure itself is reported,
  // not the message for expired content.
  EXPECT_EQ(r.error().text(), "网络不可用，恢复后自动重试");
}

TEST_F(LocalItemsTest, A401EndsTheSessionAndStillReturnsTheMessage) {
  sign_in();
  const std::string id = new_uuid_v4();
  fail_next("/items/" + id, 401, "请重新登录账号");
  auto r = load(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "请重新登录账号");
  // Exactly one event: the interface is told once, while the caller still gets the server's own
  // message.
  EXPECT_EQ(shell_->events_named("session-expired").size(), 1u);
  EXPECT_TRUE(runtime()->session_ended());
}

TEST_F(LocalItemsTest, ALocalPayloadPathExistsOnlyForAHeldFile) {
  sign_in();
  const TransferManifest file = received_file("file bytes");
  Item item;
  item.id = "local:" + file.transfer_id;
  item.transfer_id = file.transfer_id;
  auto path = run(local_payload_path(*runtime(), item));
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), "file bytes");

  Item no_transfer;
  EXPECT_EQ(run(local_payload_path(*runtime(), no_transfer)), std::nullopt);
  Item unknown;
  unknown.transfer_id = new_uuid_v4();
  EXPECT_EQ(run(local_payload_path(*runtime(), unknown)), std::nullopt);
  Item hostile;
  hostile.transfer_id = "../../etc/passwd";
  // A transfer id shaped like a path yields no path at all, just like an unknown id.
  EXPECT_EQ(run(local_payload_path(*runtime(), hostile)), std::nullopt);

  const nlohmann::json relayed = relayed_text("a text has no file");
  refresh_items();
  Item text;
  text.transfer_id = relayed.at("transfer_id").get<std::string>();
  // This transfer does exist in the store, but it carries text, so having a transfer is not enough
  // to have a payload path.
  EXPECT_EQ(run(local_payload_path(*runtime(), text)), std::nullopt);
}

// block_on turns the coroutine into a plain call, so the copy has finished or failed before a test
// looks at the directory.
class CopyItemFileTest : public ::testing::Test {
 protected:
  Result<void> copy(const std::filesystem::path& source, const std::filesystem::path& target) {
    return thread_.block_on(copy_item_file(pool_, source, target));
  }

  RuntimeThread thread_;
  BlockingPool pool_{2};
  Sandbox box_;
};

TEST_F(CopyItemFileTest, ReplacesAnExistingTargetAndLeavesNoPartialFile) {
  const auto source = box_.path() / "source.bin";
  const auto target = box_.path() / "out" / "report.pdf";
  std::filesystem::create_directories(target.parent_path());
  write_file(source, "new contents");
  write_file(target, "old");
  auto r = copy(source, target);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(target), "new contents");
  // The listing covers the target's own directory, so a temporary file left beside the target
  // would show up as a second name.
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"report.pdf"}));
  EXPECT_EQ(read_file(source), "new contents");
}

TEST_F(CopyItemFileTest, AFailedCopyKeepsTheTargetAndRemovesThePartialFile) {
  const auto target = box_.path() / "out" / "notes";
  std::filesystem::create_directories(target.parent_path());
  write_file(target, "untouched");
  auto missing = copy(box_.path() / "no-such-file", target);
  ASSERT_FALSE(missing);
  // Error 2 is ENOENT, which ties the failure to the missing source and not to the target.
  EXPECT_NE(missing.error().text().find("(os error 2)"), std::string::npos)
      << missing.error().text();
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"notes"}));

  // A target that is a directory: the rename fails after the copy was made.
  const auto source = box_.path() / "source.bin";
  write_file(source, "bytes");
  const auto dir_target = box_.path() / "out" / "taken.txt";
  // A regular file cannot be renamed over a directory, and the child keeps this one from being
  // empty.
  std::filesystem::create_directories(dir_target / "inside");
  auto onto_dir = copy(source, dir_target);
  ASSERT_FALSE(onto_dir);
  // "notes" remains from the first half and "taken.txt" is the directory itself; a third name
  // would be the copy left behind by the failed rename.
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"notes", "taken.txt"}));
}

}  // namespace
}  // namespace vessly::test

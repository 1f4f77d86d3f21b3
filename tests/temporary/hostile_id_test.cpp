// Transfer ids from a peer or the server reach the store as they were sent. Whatever they
// hold, no store operation may form a path from them: every file outside `payloads/` (and
// every file inside it that is not the store's own) must stay exactly as it was.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/temporary/temporary_store.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Every entry under `dir` (symbolic links not followed) with its type and contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = std::filesystem::relative(it->path(), dir).string();
    // The database files change with every operation (the clock row); they are not payloads.
    if (it->path().filename().string().rfind("temporary.db", 0) == 0) continue;
    const auto status = it->symlink_status();
    if (std::filesystem::is_symlink(status)) {
      entries[name] = "link -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (std::filesystem::is_directory(status)) {
      entries[name] = "dir";
    } else {
      entries[name] = "file " + read_file(it->path());
    }
  }
  return entries;
}

class HostileIdTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    // Where a careless join of "payloads/" + id + ".part" would land.
    for (const char* name : {"x.part", "x.data", "canary"}) {
      write_file(root() / name, std::string("canary in temporary: ") + name);
      write_file(root().parent_path() / name, std::string("canary in account: ") + name);
      write_file(box_ / name, std::string("canary in sandbox: ") + name);
    }
    write_file(box_ / "abs.part", "canary for an absolute id");
    std::filesystem::create_directories(payloads() / "a");
    write_file(payloads() / "a" / "b.part", "canary in a payload sub-directory");
    write_file(payloads() / "a" / "b.data", "canary in a payload sub-directory");
    std::filesystem::create_directories(root() / "payloads.part");
    write_file(root() / "payloads.part" / "inside", "canary beside payloads");
  }

  std::vector<std::string> hostile_ids() const {
    const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
    return {
        "../x",
        "../../x",
        "../../../x",
        "..",
        ".",
        "",
        "a/b",
        "a/../../x",
        "/etc/passwd",
        (box_ / "abs").string(),
        upper,
        std::string("{") + kCanonical + "}",
        std::string("urn:uuid:") + kCanonical,
        "67e5504410b1426f9247bb680e5fe0c8",
        std::string(kCanonical) + "/../../x",
        std::string(kCanonical) + std::string("\0/../../x", 9),
        std::string(kCanonical).substr(0, 35) + "/",
        std::string(kCanonical).substr(0, 35) + "\n",
        std::string(100'000, 'a'),
        std::string(4096, '.') + "/x",
    };
  }

  // Every entry point that takes a transfer id; returns what each answered.
  std::vector<std::string> drive(const std::string& id) {
    std::vector<std::string> answers;
    auto note = [&](const char* what, const auto& result) {
      answers.push_back(std::string(what) + ": " + (result ? "ok" : code_of(result.error())));
    };
    {
      TransferManifest file = file_manifest(10, sha256_hex("0123456789"), id);
      auto r = run(store().register_transfer(file));
      note("register file", r);
      auto t = run(store().register_transfer(text_manifest("hello", id)));
      note("register text", t);
    }
    {
      auto r = run(store().get_transfer_receipt(id));
      note("receipt", r);
    }
    {
      auto r = run(store().get_temporary_transfer(id));
      note("load", r);
    }
    {
      auto r = run(store().append_chunk(id, 0, "0123456789"));
      note("chunk", r);
    }
    {
      auto r = run(store().append_chunk(id, 10, ""));
      note("chunk at size", r);
    }
    {
      auto r = run(complete_locally(store(), id));
      note("complete", r);
    }
    {
      auto r = run(store().complete_transfer_via(id, "server", now() + 100));
      note("complete via", r);
    }
    {
      auto r = run(store().mark_transfer_saved(id));
      note("saved", r);
    }
    {
      auto r = run(store().mark_transfer_deleted(id));
      note("deleted", r);
    }
    {
      auto r = run(store().unpin_save_request(id));
      note("unpin", r);
    }
    {
      auto r = run(locked_calls(store(), id));
      note("locked calls", r);
    }
    {
      auto r = payload_dir(root(), id, "part");
      note("payload_dir", r);
    }
    return answers;
  }

  static awaitable<Result<void>> locked_calls(TemporaryStore& store, std::string id) {
    auto held = co_await store.lock();
    if (!held) co_return held.error();
    auto receipt = co_await held->read_transfer_receipt(id);
    auto load = co_await held->load_transfer(id);
    auto complete = co_await held->complete_transfer(id, std::nullopt, std::nullopt);
    auto removed = co_await held->remove_payload(id);
    auto retired = co_await held->retire_transfer(id, "deleted");
    if (removed || retired) co_return Error("a payload operation accepted a hostile id");
    (void)receipt;
    (void)load;
    (void)complete;
    co_return Result<void>();
  }

  // Rows under hostile ids, as if written by something other than the store's checks: a
  // stalled incoming file whose offset says whole, a completed file, one past its expiry, and a
  // tombstone.
  void insert_rows(const std::string& id, const std::string& status, std::int64_t offset,
                   std::optional<std::int64_t> expires_at) {
    const TransferManifest m = file_manifest(10, sha256_hex("0123456789"), id);
    const bool tombstone = status == "deleted";
    std::vector<db::Value> params;
    params.emplace_back(id);
    if (tombstone) {
      params.emplace_back(std::monostate());
    } else {
      params.emplace_back(write_transfer_manifest(m));
    }
    params.emplace_back(status);
    params.emplace_back(offset);
    if (expires_at) {
      params.emplace_back(*expires_at);
    } else {
      params.emplace_back(std::monostate());
    }
    if (tombstone) {
      params.emplace_back(now());
    } else {
      params.emplace_back(std::monostate());
    }
    params.emplace_back(now());
    sql("INSERT INTO transfers(id,manifest,status,offset,expires_at,retired_at,created_at) "
        "VALUES(?,?,?,?,?,?,?)",
        std::move(params));
  }
};

TEST_F(HostileIdTest, NoEntryPointTouchesAFileForAnIdThatIsNotCanonical) {
  const auto before = snapshot(box_.path());
  for (const auto& id : hostile_ids()) {
    for (const auto& answer : drive(id)) {
      // Registration, loading, paths and payload work refuse the id; reads find no row.
      const bool expected = answer.ends_with(": INVALID_INPUT") || answer.ends_with(": NOT_FOUND") ||
                            answer == "unpin: ok" || answer == "locked calls: ok";
      EXPECT_TRUE(expected) << "id of " << id.size() << " bytes: " << answer;
    }
  }
  EXPECT_EQ(snapshot(box_.path()), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers"), 0);
}

TEST_F(HostileIdTest, RowsUnderHostileIdsNeverLeadToAFileAndDoNotStopTheStore) {
  const auto ids = hostile_ids();
  // Several rows per id cannot share the key: spread the statuses over the ids.
  const std::vector<std::string> statuses = {"pending", "completed", "completed", "deleted"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& status = statuses[i % statuses.size()];
    const std::int64_t offset = status == "deleted" ? 0 : 10;
    std::optional<std::int64_t> expiry;
    if (status == "completed") expiry = i % 4 == 1 ? now() + 1000 : now() + 5;
    insert_rows(ids[i], status, offset, expiry);
  }
  const auto before = snapshot(box_.path());

  for (const auto& id : ids) {
    for (const auto& answer : drive(id)) {
      // Nothing that writes, removes or names a payload may succeed (a settled row may still
      // answer a completion with its receipt, and a read with its row); "locked calls" fails
      // by itself when a payload removal or retirement accepted the id.
      if (answer.rfind("locked calls", 0) == 0) {
        EXPECT_EQ(answer, "locked calls: ok");
      }
      for (const char* needs_path : {"chunk:", "chunk at size:", "saved:", "deleted:",
                                     "payload_dir:", "register file:", "register text:"}) {
        if (answer.rfind(needs_path, 0) == 0) {
          EXPECT_FALSE(answer.ends_with(": ok")) << "id of " << id.size() << " bytes: " << answer;
        }
      }
    }
  }
  EXPECT_EQ(snapshot(box_.path()), before);

  // Expiry, tombstones and stalled rows are swept past without error, and the store goes on.
  advance(3 * store_limits::kRetentionSeconds);
  ASSERT_TRUE(run(store().sweep_temporary_store()));
  const TransferManifest fine = receive_file(pattern_bytes(500));
  auto done = run(complete_locally(store(), fine.transfer_id));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  ASSERT_TRUE(run(store().mark_transfer_deleted(fine.transfer_id)));

  EXPECT_EQ(snapshot(box_.path()), before);
}

}  // namespace
}  // namespace vessly::test

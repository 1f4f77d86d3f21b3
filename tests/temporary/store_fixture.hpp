/*
 * Lets a gtest body call the store's coroutines as if they were plain functions: StoreTest hands
 * each one to its runtime thread and blocks until the result is there, so a test's steps happen
 * strictly in the order written. Free coroutines reach below the store's own operations by taking
 * its lock, building a job that owns its arguments, and running it on the pool of the held lock.
 * The fixture and the store's clock share one atomic counter that starts at kStart and moves only
 * when a test moves it, so expected times can be exact.
 */
#pragma once

// A temporary store in a sandbox, driven from the test thread: a runtime thread, a blocking
// pool, a settable clock, manifests with real digests, and a look at the raw rows through the
// store's own lock and connection.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/db/sqlite.hpp"
#include "core/temporary/temporary_store.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

using boost::asio::awaitable;

// The raw columns of one `transfers` row.
struct TransferRow {
  // Empty for a tombstone: expiry clears the manifest and sets the offset back to 0, while status
  // and retired_at stay readable.
  std::optional<std::string> manifest;
  std::string status;
  std::int64_t offset = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> retired_at;
  std::int64_t created_at = 0;
  std::optional<std::string> save_request;
  std::string route;
  std::int64_t incoming = 0;
};

// The column order is a contract with row_job, which reads the columns by index; a column added in
// the middle shifts the ones after it.
inline constexpr const char* kSelectRow =
    "SELECT manifest,status,offset,expires_at,retired_at,created_at,save_request,route,incoming "
    "FROM transfers WHERE id=?";

// The job owns the statement and its parameters because it runs later, on the pool, and must not
// refer to the arguments of whoever built it.
inline auto execute_job(std::string sql, std::vector<db::Value> params) {
  return [sql = std::move(sql), params = std::move(params)](db::Connection& c) {
    return c.execute(sql, params);
  };
}

// No matching row is a success holding nullopt; only a failed query becomes an error. Callers can
// therefore tell "the row is gone" from "the read failed".
inline auto row_job(std::string id) {
  return [id = std::move(id)](db::Connection& c) -> Result<std::optional<TransferRow>> {
    std::optional<TransferRow> found;
    auto r = c.query(kSelectRow, {db::Value(id)}, [&](db::Statement& s) {
      TransferRow row;
      row.manifest = s.column_optional_text(0);
      row.status = s.column_text(1);
      row.offset = s.column_int64(2);
      row.expires_at = s.column_optional_int64(3);
      row.retired_at = s.column_optional_int64(4);
      row.created_at = s.column_int64(5);
      row.save_request = s.column_optional_text(6);
      row.route = s.column_text(7);
      row.incoming = s.column_int64(8);
      found = std::move(row);
    });
    if (!r) return r.error();
    return found;
  };
}

// Yields the first column of the last row read, or -1 when the query gives no row, so -1 is a poor
// value to expect from a real count or time.
inline auto scalar_job(std::string sql) {
  return [sql = std::move(sql)](db::Connection& c) -> Result<std::int64_t> {
    std::int64_t value = -1;
    auto r = c.query(sql, {}, [&](db::Statement& s) { value = s.column_int64(0); });
    if (!r) return r.error();
    return value;
  };
}

// A statement of the test's own under the store lock, as the coordinator runs its own.
inline awaitable<Result<std::int64_t>> execute_locked(TemporaryStore& store, std::string sql,
                                                      std::vector<db::Value> params) {
  // The held lock is a local of the coroutine, so it is released only after the awaited job has
  // finished. Nothing else that takes the lock can run between the two.
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  auto job = execute_job(std::move(sql), std::move(params));
  co_return co_await held->pool().run(std::move(job));
}

// The id is taken by value so that it lives in the coroutine frame across suspensions; the store
// is a reference and must outlive the task.
inline awaitable<Result<std::optional<TransferRow>>> read_row(TemporaryStore& store,
                                                              std::string id) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  auto job = row_job(std::move(id));
  co_return co_await held->pool().run(std::move(job));
}

inline awaitable<Result<std::int64_t>> read_scalar(TemporaryStore& store, std::string sql) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  auto job = scalar_job(std::move(sql));
  co_return co_await held->pool().run(std::move(job));
}

// The LAN completion: the lock held around complete_transfer without expiry or route.
inline awaitable<Result<Receipt>> complete_locally(TemporaryStore& store, std::string id) {
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  co_return co_await held->complete_transfer(std::move(id), std::nullopt, std::nullopt);
}

// The size counts bytes, not characters, and the digest is that of the same bytes: "hello" gives
// size 5. File name and MIME type stay unset.
inline TransferManifest text_manifest(const std::string& text, std::string id = new_uuid_v4()) {
  TransferManifest m;
  m.transfer_id = std::move(id);
  m.kind = "text";
  m.title = "note";
  m.text = text;
  m.size_bytes = static_cast<std::int64_t>(text.size());
  m.sha256 = sha256_hex(text);
  return m;
}

// Size and digest are taken as given and not compared, so a test may describe content that it
// never sends.
inline TransferManifest file_manifest(std::int64_t size, std::string sha256,
                                      std::string id = new_uuid_v4()) {
  TransferManifest m;
  m.transfer_id = std::move(id);
  m.kind = "file";
  m.title = "report";
  m.filename = "report.pdf";
  m.mime = "application/pdf";
  m.size_bytes = size;
  m.sha256 = std::move(sha256);
  return m;
}

inline TransferManifest file_manifest_for(const std::string& content,
                                          std::string id = new_uuid_v4()) {
  return file_manifest(static_cast<std::int64_t>(content.size()), sha256_hex(content),
                       std::move(id));
}

// A linear congruential generator modulo 2^32, so equal arguments give equal bytes and a shorter
// result is a prefix of a longer one with the same seed. The top byte is used because the low bits
// of such a generator repeat after short periods.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Falls back to the message for errors without a code word, so a failure that carries no code
// still shows up in a test's output.
inline std::string code_of(const Error& e) { return e.code_word().empty() ? e.text() : e.code_word(); }

class StoreTest : public ::testing::Test {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;

  StoreTest() : now_(std::make_shared<std::atomic<std::int64_t>>(kStart)) {}

  void SetUp() override { reopen(); }

  // The old store is let go before the new one opens on the same directory. The clock is not
  // reset, so a reopened store sees the time the test has reached. When opening fails store_ stays
  // null; during SetUp, gtest then skips the test body.
  void reopen() {
    store_.reset();
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }

  Result<std::shared_ptr<TemporaryStore>> open() {
    // The clock captures the shared pointer, not `this`, so it stays valid for as long as the
    // store keeps it. The counter is atomic because the store may read it on another thread.
    auto now = now_;
    UnixSecondsClock clock = [now] { return now->load(); };
    return rt_.block_on(open_temporary_store(root(), std::move(clock), blocking_));
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Two levels below the sandbox, so a path that climbs out of payloads by a few steps still lands
  // inside the sandbox: payloads()/"../../x" is box_/"account"/"x".
  std::filesystem::path root() const { return box_ / "account" / "temporary"; }
  std::filesystem::path payloads() const { return root() / "payloads"; }
  std::filesystem::path part_of(const std::string& id) const { return payloads() / (id + ".part"); }
  std::filesystem::path data_of(const std::string& id) const { return payloads() / (id + ".data"); }

  void set_now(std::int64_t t) { now_->store(t); }
  void advance(std::int64_t seconds) { now_->fetch_add(seconds); }
  std::int64_t now() const { return now_->load(); }

  TemporaryStore& store() { return *store_; }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // caller goes on with an empty receipt.
  Receipt must_register(const TransferManifest& m) {
    auto r = run(store_->register_transfer(m));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Receipt{};
  }

  // Registers a file transfer and stores all of `content` in chunks of `chunk` bytes.
  TransferManifest receive_file(const std::string& content, std::size_t chunk = 400'000) {
    TransferManifest m = file_manifest_for(content);
    must_register(m);
    std::int64_t offset = 0;
    // The next offset is the one the store answers, not a sum kept here. With the default chunk,
    // 1,000,000 bytes go as 400,000, 400,000 and 200,000; empty content is registered and sends no
    // chunk.
    while (offset < static_cast<std::int64_t>(content.size())) {
      const std::string slice = content.substr(static_cast<std::size_t>(offset), chunk);
      auto r = run(store_->append_chunk(m.transfer_id, offset, slice));
      EXPECT_TRUE(r) << r.error().text();
      if (!r) break;
      offset = *r;
    }
    return m;
  }

  // A received file, completed over the LAN.
  TransferManifest completed_file(const std::string& content) {
    TransferManifest m = receive_file(content);
    auto r = run(complete_locally(*store_, m.transfer_id));
    EXPECT_TRUE(r) << r.error().text();
    return m;
  }

  // A failed read also returns nullopt, but it has already failed the test by then.
  std::optional<TransferRow> row(const std::string& id) {
    auto r = run(read_row(*store_, id));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  // The ASSERT leaves only this helper; the calling test records the failure and goes on.
  void sql(std::string statement, std::vector<db::Value> params = {}) {
    auto r = run(execute_locked(*store_, std::move(statement), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }

  std::int64_t scalar(std::string statement) {
    auto r = run(read_scalar(*store_, std::move(statement)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : -1;
  }

  // Members are destroyed in reverse order: the fixture drops its store first, then the clock, the
  // pool and the runtime, and the sandbox directory last. Moving store_ up would leave it alive
  // after the pool and runtime it was opened with.
  Sandbox box_;
  RuntimeThread rt_;
  BlockingPool blocking_{2};
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::shared_ptr<TemporaryStore> store_;
};

}  // namespace vessly::test

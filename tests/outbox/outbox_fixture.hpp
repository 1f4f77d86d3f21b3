/*
 * Gives outbox tests a fixture whose plain, blocking methods hide the coroutines underneath.
 * Sending and reading both go through run(), which blocks the test thread until the runtime thread
 * has finished the coroutine. Row access is built in three layers: a job that works on a
 * connection, a coroutine that runs it on the outbox's pool, and a fixture method that reports
 * errors to the test. Since the rows are read with plain SQL, tests see what was stored and not
 * what the outbox says about it.
 */
#pragma once

// An outbox in a sandbox, driven from the test thread: a runtime thread, a blocking pool, a
// manual clock, and a look at the raw `tasks` rows through the outbox's own pool.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/outbox.hpp"
#include "tests/support/on_runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::outbox::test {

using boost::asio::awaitable;

// The manual clock starts here, so stored times can be predicted: five seconds later, created_at
// is 1,700,000,005.
inline constexpr std::int64_t kStartSeconds = 1'700'000'000;

// Every column of one `tasks` row.
struct RawTask {
  std::string id;
  std::string kind;
  // An optional field is empty for SQL NULL, which lets a test tell NULL from an empty string.
  std::optional<std::string> text;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::int64_t size_bytes = 0;
  std::string title;
  std::string state;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  // Kept as the stored integer, 0 or 1 in these tests, not turned into a bool.
  std::int64_t temporary = 0;
  std::optional<std::string> transfer_id;
  std::optional<std::string> sha256;
};

inline auto raw_task_job(std::string id) {
  // The job owns its id, because it runs later on the pool, when the caller's string may be gone.
  return [id = std::move(id)](db::Connection& c) -> Result<std::optional<RawTask>> {
    std::optional<RawTask> found;
    auto r = c.query(
        "SELECT id,kind,text,filename,mime,size_bytes,title,state,error,created_at,temporary,"
        "transfer_id,sha256 FROM tasks WHERE id=?",
        {db::Value(id)}, [&](db::Statement& s) {
          // Column numbers follow the order of the SELECT list above, so a new column has to be
          // added in both places. A missing row leaves found empty, and that is a success, not an
          // error.
          RawTask t;
          t.id = s.column_text(0);
          t.kind = s.column_text(1);
          t.text = s.column_optional_text(2);
          t.filename = s.column_optional_text(3);
          t.mime = s.column_optional_text(4);
          t.size_bytes = s.column_int64(5);
          t.title = s.column_text(6);
          t.state = s.column_text(7);
          t.error = s.column_optional_text(8);
          t.created_at = s.column_int64(9);
          t.temporary = s.column_int64(10);
          t.transfer_id = s.column_optional_text(11);
          t.sha256 = s.column_optional_text(12);
          found = std::move(t);
        });
    if (!r) return r.error();
    return found;
  };
}

inline auto exec_job(std::string sql, std::vector<db::Value> params) {
  return [sql = std::move(sql), params = std::move(params)](db::Connection& c) -> Result<void> {
    // Without parameters the statement goes through exec, as the CREATE TRIGGER and DROP TABLE of
    // the tests do; otherwise the values are bound and execute's own result is dropped.
    if (params.empty()) return c.exec(sql);
    auto r = c.execute(sql, params);
    if (!r) return r.error();
    return {};
  };
}

inline auto scalar_job(std::string sql) {
  return [sql = std::move(sql)](db::Connection& c) -> Result<std::int64_t> {
    // Stays -1 when the query returns no row; with several rows the last one wins.
    std::int64_t value = -1;
    auto r = c.query(sql, {}, [&](db::Statement& s) { value = s.column_int64(0); });
    if (!r) return r.error();
    return value;
  };
}

inline awaitable<Result<std::optional<RawTask>>> read_raw(std::shared_ptr<db::Pool> pool,
                                                          std::string id) {
  // The pool pointer is taken by value, so the coroutine's frame keeps the pool alive until the
  // job is done.
  auto job = raw_task_job(std::move(id));
  co_return co_await pool->run(std::move(job));
}

inline awaitable<Result<void>> run_sql(std::shared_ptr<db::Pool> pool, std::string sql,
                                       std::vector<db::Value> params) {
  auto job = exec_job(std::move(sql), std::move(params));
  co_return co_await pool->run(std::move(job));
}

inline awaitable<Result<std::int64_t>> read_scalar(std::shared_ptr<db::Pool> pool,
                                                   std::string sql) {
  auto job = scalar_job(std::move(sql));
  co_return co_await pool->run(std::move(job));
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    // Opens on the account folder inside the sandbox. The new outbox replaces the old one only
    // after it has opened, so a failed open leaves outbox_ as it was.
    auto opened = rt_.block_on(open_outbox(account(), api::ServerSession(), clock_, blocking_));
    ASSERT_TRUE(opened) << opened.error().text();
    outbox_.emplace(std::move(*opened));
  }

  Outbox& outbox() { return *outbox_; }
  std::filesystem::path account() const { return box_ / "account"; }
  std::filesystem::path pending_dir() const { return account() / "pending"; }
  std::filesystem::path pending(const std::string& id) const { return pending_dir() / id; }
  std::size_t pending_files() const {
    std::size_t n = 0;
    // Counts every entry, so a leftover under any name shows up. This iterator throws if the
    // folder is missing.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(pending_dir())) {
      ++n;
    }
    return n;
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  template <class F>
  auto on_runtime(F f) {
    // Runs a plain function on the runtime thread and hands back its result, for state that
    // belongs to that thread, such as the notifier.
    return rt_.block_on(vessly::test::call_on_runtime(std::move(f)));
  }

  Result<std::string> send_text(std::string text) {
    return run(new_outbox_task(outbox(), TaskContent::text(std::move(text))));
  }
  Result<std::string> send_file(const std::filesystem::path& path,
                                std::string mime = "application/octet-stream") {
    return run(new_outbox_task(outbox(), TaskContent::file(path, std::move(mime))));
  }
  std::string must_send_text(std::string text) {
    auto r = send_text(std::move(text));
    // The error text is evaluated only when the check fails, so it is never read from a successful
    // result. The empty string returned then matches no task id.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::string();
  }
  // A file of `bytes` under the sandbox's `chosen` folder.
  std::filesystem::path chosen_file(const std::string& name, std::string_view bytes) {
    const auto dir = box_ / "chosen";
    std::filesystem::create_directories(dir);
    vessly::test::write_file(dir / name, bytes);
    return dir / name;
  }

  std::optional<RawTask> raw(const std::string& id) {
    auto r = run(read_raw(outbox().pool_handle(), id));
    EXPECT_TRUE(r) << r.error().text();
    // Empty both for a missing row and for a failed read, but a failed read has also marked the
    // test as failed.
    return r ? *r : std::nullopt;
  }
  void sql(std::string statement, std::vector<db::Value> params = {}) {
    auto r = run(run_sql(outbox().pool_handle(), std::move(statement), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }
  std::int64_t scalar(std::string statement) {
    auto r = run(read_scalar(outbox().pool_handle(), std::move(statement)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : -1;
  }
  // The manual clock is moved on the runtime thread, where its sleepers live.
  void set_time(std::int64_t unix_seconds) {
    on_runtime([&] { clock_.set_system_time(system_time_from_unix_seconds(unix_seconds)); });
  }
  void set_state(const std::string& id, std::string_view state) {
    // Writes the column directly, so a test can put a task into any state without going through
    // the outbox.
    sql("UPDATE tasks SET state=? WHERE id=?", {db::Value(std::string(state)), db::Value(id)});
  }

  // Destruction runs upwards: the outbox goes first, then the runtime thread, the blocking pool
  // and the clock it was given, and the sandbox with the files last.
  vessly::test::Sandbox box_;
  ManualClock clock_{system_time_from_unix_seconds(kStartSeconds)};
  BlockingPool blocking_{2};
  RuntimeThread rt_;
  std::optional<Outbox> outbox_;
};

}  // namespace vessly::outbox::test

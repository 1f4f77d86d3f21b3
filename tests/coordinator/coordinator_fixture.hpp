#pragma once

// A coordinator of one account in a sandbox, driven from the test thread: a runtime thread, a
// blocking pool, a settable clock, raw looks at both databases, outgoing transfers as a send
// leaves them, and a watch on the change notification.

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
#include "core/base/async/cancellation.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

using boost::asio::awaitable;

inline constexpr const char* kUserId = "6f1c1bde-0c3b-4f7e-9a55-3a1d2b7c9e01";

// Every row a statement gives, each column as text ("NULL" for NULL).
using Rows = std::vector<std::vector<std::string>>;

inline auto rows_job(std::string sql, std::vector<db::Value> params) {
  return [sql = std::move(sql), params = std::move(params)](db::Connection& c) -> Result<Rows> {
    Rows rows;
    auto r = c.query(sql, params, [&](db::Statement& s) {
      std::vector<std::string> row;
      for (int i = 0; i < s.column_count(); ++i) {
        row.push_back(s.column_is_null(i) ? std::string("NULL") : s.column_text(i));
      }
      rows.push_back(std::move(row));
    });
    if (!r) return r.error();
    return rows;
  };
}

inline auto exec_job(std::string sql, std::vector<db::Value> params) {
  return [sql = std::move(sql), params = std::move(params)](db::Connection& c) {
    return c.execute(sql, params);
  };
}

inline awaitable<Result<Rows>> control_rows(std::shared_ptr<Coordinator> c, std::string sql,
                                            std::vector<db::Value> params) {
  auto job = rows_job(std::move(sql), std::move(params));
  co_return co_await c->pool().run(std::move(job));
}

inline awaitable<Result<std::int64_t>> control_exec(std::shared_ptr<Coordinator> c, std::string sql,
                                                    std::vector<db::Value> params) {
  auto job = exec_job(std::move(sql), std::move(params));
  co_return co_await c->pool().run(std::move(job));
}

// Statements on `transfers` under the store lock, as the coordinator's own run.
inline awaitable<Result<Rows>> store_rows(std::shared_ptr<Coordinator> c, std::string sql,
                                          std::vector<db::Value> params) {
  auto held = co_await c->temporary().lock();
  if (!held) co_return held.error();
  auto job = rows_job(std::move(sql), std::move(params));
  co_return co_await held->pool().run(std::move(job));
}

inline awaitable<Result<std::int64_t>> store_exec(std::shared_ptr<Coordinator> c, std::string sql,
                                                  std::vector<db::Value> params) {
  auto held = co_await c->temporary().lock();
  if (!held) co_return held.error();
  auto job = exec_job(std::move(sql), std::move(params));
  co_return co_await held->pool().run(std::move(job));
}

// Counts the change notifications it sees from the moment it starts waiting.
struct ChangeWatch {
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  CancellationToken stop;
};

inline awaitable<void> watch_changes(Notifier changed, std::shared_ptr<std::atomic<int>> seen,
                                     CancellationToken stop) {
  while (true) {
    auto woken = co_await changed.wait(stop);
    if (!woken) co_return;
    seen->fetch_add(1);
  }
}

// Waits until `notifier` has at least `n` waiters (so that a watch started before is armed).
inline awaitable<std::size_t> waiters_of(Notifier notifier) { co_return notifier.waiting(); }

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

inline TransferManifest file_manifest(const std::string& bytes) {
  TransferManifest m;
  m.transfer_id = new_uuid_v4();
  m.kind = "file";
  m.title = "report.bin";
  m.filename = "report.bin";
  m.mime = "application/octet-stream";
  m.size_bytes = static_cast<std::int64_t>(bytes.size());
  m.sha256 = sha256_hex(bytes);
  return m;
}

inline std::string code_of(const Error& e) {
  return e.code_word().empty() ? e.text() : e.code_word();
}

// Raw looks into a coordinator's two databases (rows of `transfer-control.db` and of the
// store's `temporary.db`) and watches of its change notification, for a fixture that has
// `run(task)`, `executor()` and `coordinator_handle()`.
template <class Fixture>
class DatabaseLooks {
 public:
  Rows control(std::string sql, std::vector<db::Value> params = {}) {
    auto r =
        self().run(control_rows(self().coordinator_handle(), std::move(sql), std::move(params)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Rows();
  }
  void control_sql(std::string sql, std::vector<db::Value> params = {}) {
    auto r =
        self().run(control_exec(self().coordinator_handle(), std::move(sql), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }
  Rows transfers(std::string sql, std::vector<db::Value> params = {}) {
    auto r = self().run(store_rows(self().coordinator_handle(), std::move(sql), std::move(params)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Rows();
  }
  void transfers_sql(std::string sql, std::vector<db::Value> params = {}) {
    auto r = self().run(store_exec(self().coordinator_handle(), std::move(sql), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }

  // Lets the runtime run what was woken so far: a few round trips through its queue.
  void settle() {
    for (int i = 0; i < 5; ++i) self().run(waiters_of(self().coordinator_handle()->changed()));
  }

  // Starts counting change notifications; the watch is waiting when this returns.
  std::shared_ptr<std::atomic<int>> watch() {
    const Notifier changed = self().coordinator_handle()->changed();
    ChangeWatch w;
    const std::size_t before = self().run(waiters_of(changed));
    spawn(self().executor(), watch_changes(changed, w.seen, w.stop));
    EXPECT_TRUE(wait_for([&] { return self().run(waiters_of(changed)) > before; }));
    watches_.push_back(w);
    return w.seen;
  }

  // Ends the watches started; the fixture's tear-down calls it while its runtime runs.
  void stop_watches() {
    for (auto& watch : watches_) {
      CancellationToken stop = watch.stop;
      self().run(cancel_on_runtime(stop));
    }
    watches_.clear();
  }

  static awaitable<void> cancel_on_runtime(CancellationToken token) {
    token.cancel();
    co_return;
  }

 private:
  Fixture& self() { return static_cast<Fixture&>(*this); }
  std::vector<ChangeWatch> watches_;
};

class CoordinatorTest : public ::testing::Test, public DatabaseLooks<CoordinatorTest> {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;

  CoordinatorTest() : now_(std::make_shared<std::atomic<std::int64_t>>(kStart)) {}

  void SetUp() override {
    auto opened = open(account_dir(), kUserId);
    ASSERT_TRUE(opened) << opened.error().text();
    coordinator_ = std::move(*opened);
  }

  void TearDown() override { stop_watches(); }

  Result<std::shared_ptr<Coordinator>> open(const std::filesystem::path& dir,
                                            const std::string& user_id) {
    auto now = now_;
    UnixSecondsClock clock = [now] { return now->load(); };
    api::ServerSession session;
    session.base = "http://127.0.0.1:9";
    return rt_.block_on(open_coordinator(dir, user_id, session, std::move(clock), blocking_));
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::filesystem::path account_dir() const { return box_ / "data" / "account"; }

  void advance(std::int64_t seconds) { now_->fetch_add(seconds); }
  std::int64_t now() const { return now_->load(); }

  Coordinator& coordinator() { return *coordinator_; }

  const std::shared_ptr<Coordinator>& coordinator_handle() const { return coordinator_; }
  auto executor() { return rt_.executor(); }

  // The status, route and expiry of a `transfers` row; empty without a row.
  std::vector<std::string> transfer_state(const std::string& id) {
    Rows rows =
        transfers("SELECT status,route,expires_at FROM transfers WHERE id=?", {db::Value(id)});
    return rows.empty() ? std::vector<std::string>() : rows.front();
  }

  // A text this device is sending: registered and marked outgoing as a delivery leaves it.
  TransferManifest outgoing_text(const std::string& text = "hello there") {
    TransferManifest m = text_manifest(text);
    auto r = run(coordinator_->temporary().register_transfer(m));
    EXPECT_TRUE(r) << r.error().text();
    transfers_sql(
        "UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
        "('pending','outgoing')",
        {db::Value(m.transfer_id)});
    return m;
  }

  // A text received from a peer over the LAN and completed there.
  TransferManifest received_text(const std::string& text = "from a peer") {
    TransferManifest m = text_manifest(text);
    auto r = run(coordinator_->temporary().register_transfer(m));
    EXPECT_TRUE(r) << r.error().text();
    auto done =
        run(coordinator_->temporary().complete_transfer_via(m.transfer_id, "lan", now() + 600));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }

  Item relayed_item(std::string kind = "text", std::optional<std::int64_t> expires_at = {}) {
    Item item;
    item.id = new_uuid_v4();
    item.kind = std::move(kind);
    item.title = "relayed";
    if (item.kind == "text") {
      item.text = "relayed words";
      item.size_bytes = 13;
    } else {
      item.blob_id = new_uuid_v4();
      item.filename = "photo.bin";
      item.size_bytes = 4096;
    }
    item.version = 1;
    item.created_at = now() - 5;
    item.updated_at = now() - 5;
    item.transfer_id = new_uuid_v4();
    item.expires_at = expires_at ? *expires_at : now() + 3600;
    return item;
  }

  Sandbox box_;
  BlockingPool blocking_{2};
  RuntimeThread rt_;
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::shared_ptr<Coordinator> coordinator_;
};

}  // namespace vessly::test

/*
 * Lets plain, blocking test bodies drive coroutine code: `run` passes a task to the runtime and
 * returns its result, and the free functions before the class own the arguments such a task needs.
 * `open` builds the session, then the coordinator, then the outbox, and last attaches the
 * coordinator to the outbox, so that a sent or cancelled task can reach its transfer. Both share
 * one blocking pool and one account directory but read different clocks. `TearDown` stops the
 * outbox before the members are destroyed.
 */
#pragma once

// One signed-in account's coordinator and outbox in a sandbox, talking to the local account
// server (one per suite, a fresh account per test): a runtime thread, a blocking pool, a
// settable coordinator clock, raw looks at `transfer-control.db`, `temporary.db` and
// `outbox.db`, and helpers that make local transfers in the states a save meets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/outbox.hpp"
#include "core/records/item.hpp"
#include "core/saves/permanent_saves.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

inline awaitable<void> attach_coordinator(outbox::Outbox outbox,
                                          std::shared_ptr<Coordinator> coordinator) {
  co_await outbox.coordinator().attach(std::move(coordinator));
}

// Runs the query through the outbox's own pool, so it looks at the database the outbox has open
// and needs an outbox that `open` has set.
inline awaitable<Result<Rows>> outbox_rows(outbox::Outbox outbox, std::string sql,
                                           std::vector<db::Value> params) {
  auto job = rows_job(std::move(sql), std::move(params));
  co_return co_await outbox.pool().run(std::move(job));
}

inline awaitable<Result<std::int64_t>> outbox_exec(outbox::Outbox outbox, std::string sql,
                                                   std::vector<db::Value> params) {
  auto job = exec_job(std::move(sql), std::move(params));
  co_return co_await outbox.pool().run(std::move(job));
}

// `request_save` takes the coordinator by reference, so the shared pointer held in this frame
// keeps it alive across every suspension. The three wrappers below do the same.
inline awaitable<Result<SaveResult>> request_save_on(std::shared_ptr<Coordinator> coordinator,
                                                     outbox::Outbox outbox, std::string id) {
  co_return co_await request_save(*coordinator, outbox, std::move(id));
}

inline awaitable<Result<void>> resume_saves_on(std::shared_ptr<Coordinator> coordinator,
                                               outbox::Outbox outbox) {
  co_return co_await resume_saves(*coordinator, outbox);
}

// Takes no outbox, unlike the two above: confirming works from the request id of a stored save
// control and queues no task.
inline awaitable<Result<SaveResult>> confirm_on(std::shared_ptr<Coordinator> coordinator,
                                                std::string request_id) {
  co_return co_await confirm_server_save(*coordinator, std::move(request_id));
}

inline awaitable<Result<std::vector<SaveControl>>> unconfirmed_on(
    std::shared_ptr<Coordinator> coordinator) {
  co_return co_await list_unconfirmed_saves(*coordinator);
}

// The base is given this class as its template argument, so its helpers can call members here,
// such as `run`, without virtual functions.
class SavesTest : public ::testing::Test, public DatabaseLooks<SavesTest> {
 public:
  // The pointer is static and belongs to the class, so suites that name this class through an
  // alias share it. Each suite creates its server before its first test and clears the pointer
  // after its last.
  static void SetUpTestSuite() { server_ = new AccountServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Starting at real time keeps `now()` on the same scale as expiries set by the server, which
  // `record_control` mixes with its own.
  SavesTest()
      : now_(std::make_shared<std::atomic<std::int64_t>>(real_clock().unix_seconds_or_zero())) {}

  void SetUp() override {
    // Static, so the count goes on across tests: "saver1", then "saver2". A name used twice would
    // meet the account an earlier test left on the shared server.
    static int accounts = 0;
    username_ = "saver" + std::to_string(++accounts);
    const nlohmann::json user = server_->create_user(username_, "correct horse battery");
    user_id_ = user.at("id").get<std::string>();
    token_ = server_->session_token(username_);
    // The server outlives a test, so a fault injected earlier and not used up could otherwise hit
    // a request of this one. It is cleared before `open`, ahead of the test's own requests.
    server_->control("DELETE", "/faults");
    open(server_->base_url());
  }

  void TearDown() override {
    // The handle is empty if `open` failed before setting it, and `TearDown` runs even then. Tests
    // that sign out have already stopped the same outbox, so this may be a second stop.
    if (outbox_) run(outbox::stop_outbox(outbox_));
    stop_watches();
  }

  // Opens the account's coordinator and outbox with a session on `base`.
  void open(const std::string& base) {
    // Each result is asserted before it is dereferenced. A failure returns from `open` only, but
    // as it is fatal, GoogleTest skips the test body when `SetUp` made the call.
    auto session = api::validate_server_url(base, token_);
    ASSERT_TRUE(session) << session.error().text();
    // The clock captures a copy of the shared pointer, not `this`, so the counter lives as long as
    // the coordinator's clock does, and `set_now` takes effect at its next reading.
    auto now = now_;
    UnixSecondsClock clock = [now] { return now->load(); };
    auto coordinator =
        run(open_coordinator(account_dir(), user_id_, *session, std::move(clock), blocking_));
    ASSERT_TRUE(coordinator) << coordinator.error().text();
    coordinator_ = std::move(*coordinator);
    // The outbox gets the manual clock instead, which `set_now` does not touch: moving the
    // coordinator's time past an expiry leaves the outbox's time as it was.
    auto outbox = run(outbox::open_outbox(account_dir(), *session, clock_, blocking_));
    ASSERT_TRUE(outbox) << outbox.error().text();
    outbox_ = std::move(*outbox);
    run(attach_coordinator(outbox_, coordinator_));
  }

  // Blocks the test thread until the task has finished, so the steps of a test run strictly one
  // after another.
  template <class T>
  T run(awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::filesystem::path account_dir() const { return box_ / "data" / "account"; }
  std::int64_t now() const { return now_->load(); }
  void set_now(std::int64_t seconds) { now_->store(seconds); }

  // ---- Raw looks ----

  const std::shared_ptr<Coordinator>& coordinator_handle() const { return coordinator_; }
  auto executor() { return rt_.executor(); }
  // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded and
  // yields no rows. A check for an empty table may then pass, but the test is already marked as
  // failed.
  Rows tasks(std::string sql, std::vector<db::Value> params = {}) {
    auto r = run(outbox_rows(outbox_, std::move(sql), std::move(params)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Rows();
  }
  void tasks_sql(std::string sql, std::vector<db::Value> params = {}) {
    auto r = run(outbox_exec(outbox_, std::move(sql), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }

  // The status and save request of a `transfers` row; empty without a row.
  std::vector<std::string> transfer_state(const std::string& id) {
    // Index 0 is the status and index 1 the request, with an SQL null shown as the text "NULL".
    Rows rows = transfers("SELECT status,save_request FROM transfers WHERE id=?", {db::Value(id)});
    return rows.empty() ? std::vector<std::string>() : rows.front();
  }
  // The state and error of a `save_controls` row; empty without a row.
  std::vector<std::string> control_state(const std::string& request_id) {
    // Index 0 is the state and index 1 the error, in the order of the SELECT.
    Rows rows = control("SELECT state,error FROM save_controls WHERE request_id=?",
                        {db::Value(request_id)});
    return rows.empty() ? std::vector<std::string>() : rows.front();
  }

  // ---- Local transfers ----

  std::filesystem::path payload(const std::string& id, const char* extension = "data") const {
    // For id "a" this is `temporary/payloads/a.data` under the account directory. Tests use it to
    // damage the file or to see that it has gone.
    return account_dir() / "temporary" / "payloads" / (id + "." + extension);
  }

  // A text received over the LAN and completed, expiring in ten minutes.
  TransferManifest received_text(const std::string& text = "keep this note") {
    TransferManifest m = text_manifest(text);
    auto r = run(coordinator_->temporary().register_transfer(m));
    EXPECT_TRUE(r) << r.error().text();
    // No chunk is appended for a text, since its content is already in the manifest. The expiry is
    // an absolute time: received at 1000, the transfer expires at 1600.
    auto done =
        run(coordinator_->temporary().complete_transfer_via(m.transfer_id, "lan", now() + 600));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }

  // Size and hash are computed from the same bytes that `received_file` appends, so they agree
  // when the transfer is completed. Each call makes a new id, so equal bytes still give separate
  // transfers.
  static TransferManifest file_manifest(const std::string& bytes) {
    TransferManifest m;
    m.transfer_id = new_uuid_v4();
    m.kind = "file";
    m.title = "report.bin";
    m.filename = "report.bin";
    m.mime = "application/x-report";
    m.size_bytes = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256_hex(bytes);
    return m;
  }

  // A file received over the LAN: registered and, unless `complete` is false, its bytes
  // appended and the transfer completed.
  TransferManifest received_file(const std::string& bytes, bool complete = true) {
    TransferManifest m = file_manifest(bytes);
    auto r = run(coordinator_->temporary().register_transfer(m));
    EXPECT_TRUE(r) << r.error().text();
    if (!complete) return m;
    // The whole content goes in as one chunk at offset 0, and must be there before the transfer is
    // completed.
    auto appended = run(coordinator_->temporary().append_chunk(m.transfer_id, 0, bytes));
    EXPECT_TRUE(appended) << appended.error().text();
    auto done =
        run(coordinator_->temporary().complete_transfer_via(m.transfer_id, "lan", now() + 600));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }

  Result<SaveResult> save(const std::string& id) {
    return run(request_save_on(coordinator_, outbox_, id));
  }
  Result<void> resume() { return run(resume_saves_on(coordinator_, outbox_)); }
  Result<SaveResult> confirm(const std::string& request_id) {
    return run(confirm_on(coordinator_, request_id));
  }

  // ---- Relayed items on the server ----

  // A temporary text item of this account on the server, created as another device would.
  Item server_text(const std::string& text = "relayed words") {
    // Both ids are fresh on each call, so two calls with the same text ask for two separate items.
    nlohmann::json body = {{"client_request_id", new_uuid_v4()},
                           {"temporary", true},
                           {"text", text},
                           {"title", "relayed"},
                           {"transfer_id", new_uuid_v4()}};
    HttpReply reply = server_->api("POST", "/items", token_, body);
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << reply.body;
    auto item = item_from_value(reply.json());
    EXPECT_TRUE(item) << item.error().text() << " in " << reply.body;
    // On a parse failure the caller gets a blank item, with the failure already recorded.
    return item ? *item : Item();
  }

  // Records a save control as the save command does.
  std::string record_control(const Item& item, std::optional<std::int64_t> expires_at = {}) {
    const std::string request_id = new_uuid_v4();
    std::vector<db::Value> params;
    params.emplace_back(request_id);
    params.emplace_back(item.id);
    // An item without a transfer binds an SQL null through `std::monostate`. The parameter is
    // still added, because the values must match the placeholders in number and order.
    if (item.transfer_id) {
      params.emplace_back(*item.transfer_id);
    } else {
      params.emplace_back(std::monostate());
    }
    // An expiry passed by the caller wins, then the item's own, then ten minutes from now. Passing
    // `now() - 1` thus gives a control already past its time whatever the item says.
    params.emplace_back(expires_at ? *expires_at : item.expires_at.value_or(now() + 600));
    // On a conflict with a unique key nothing is inserted and no error is raised; the id returned
    // then has no row, and `control_state` gives an empty vector for it.
    control_sql(
        "INSERT OR IGNORE INTO save_controls(request_id,item_id,transfer_id,expires_at,state) "
        "VALUES(?,?,?,?,'unconfirmed')",
        std::move(params));
    return request_id;
  }

  // The requests the server received for `path` (under /api/v1), as "METHOD path".
  std::vector<std::string> requests_to(const std::string& path_prefix) {
    std::vector<std::string> seen;
    const nlohmann::json log = server_->control("GET", "/requests");
    for (const auto& entry : log) {
      const std::string path = entry.at("path").get<std::string>();
      // A match at position 0 means "starts with", so "/items" also finds "/api/v1/items/7". The
      // entries returned keep the full path, as in "POST /api/v1/items".
      if (path.rfind("/api/v1" + path_prefix, 0) == 0) {
        seen.push_back(entry.at("method").get<std::string>() + " " + path);
      }
    }
    return seen;
  }

  // Makes the next request of `method` to `path` (under /api/v1) answer `status` with `body`.
  void inject(const std::string& method, const std::string& path, int status,
              const nlohmann::json& body = nullptr) {
    nlohmann::json fault = {{"method", method}, {"path", path}, {"status", status}};
    // The key is left out when no body is given, so the server is not told to answer with a
    // literal null.
    if (!body.is_null()) fault["body"] = body;
    server_->control("POST", "/faults", fault);
  }

  static AccountServer* server_;

  // Members are destroyed in reverse order: the outbox and coordinator handles go first, while the
  // runtime and the blocking pool still exist, and the sandbox with the database files goes last.
  // Keep new members that use these below them.
  Sandbox box_;
  BlockingPool blocking_{2};
  ManualClock clock_{system_time_from_unix_seconds(real_clock().unix_seconds_or_zero())};
  RuntimeThread rt_;
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::string username_;
  std::string user_id_;
  std::string token_;
  std::shared_ptr<Coordinator> coordinator_;
  outbox::Outbox outbox_;
};

// `inline` lets several test sources include this header without defining the pointer more than
// once.
inline AccountServer* SavesTest::server_ = nullptr;

}  // namespace vessly::test

// The signed-in runtime without an account server: the gate's answers, the order in which a
// start opens the account's files, the repair of interrupted temporary sends, the LAN step
// (suspension marker, device key, the two tasks), the stop, and the reaction to an expired
// session.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/paths.hpp"
#include "src/app/preview_cache.hpp"
#include "src/lan/identity_files.hpp"
#include "src/session/saved_login.hpp"
#include "src/session/session_expiry.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using session::LiveRuntime;

// --- Statements run through a pool, from the test ---------------------------------------------

auto execute_job(std::string sql, std::vector<db::Value> params) {
  // The job takes over the statement and its parameters, so it still has them when the pool runs
  // it, whatever became of the strings it was made from.
  return [sql = std::move(sql), params = std::move(params)](db::Connection& conn) {
    return conn.execute(sql, params);
  };
}

// Takes the statement and parameters by value because the coroutine may suspend before they are
// used. The pool is only referenced, so the caller keeps its owner alive until the result is
// there.
awaitable<Result<std::int64_t>> execute(db::Pool& pool, std::string sql,
                                        std::vector<db::Value> params = {}) {
  auto job = execute_job(std::move(sql), std::move(params));
  co_return co_await pool.run(std::move(job));
}

// The first column of every row, as text (NULL as nothing).
auto column_job(std::string sql, std::vector<db::Value> params) {
  // Gives one entry per row, so an empty list means no row matched, while an entry without a value
  // means a row whose first column is NULL. A failed query gives its error and no partial list.
  return [sql = std::move(sql), params = std::move(params)](
             db::Connection& conn) -> Result<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> values;
    auto read = conn.query(sql, params, [&values](db::Statement& row) {
      values.push_back(row.column_optional_text(0));
    });
    if (!read) return read.error();
    return values;
  };
}

// The counterpart of execute for reading. Numbers arrive as text too, which is why a flag column
// is compared with "1" and not with 1.
awaitable<Result<std::vector<std::optional<std::string>>>> column(
    db::Pool& pool, std::string sql, std::vector<db::Value> params = {}) {
  auto job = column_job(std::move(sql), std::move(params));
  co_return co_await pool.run(std::move(job));
}

// Builds the parameter list for a statement with a single placeholder.
std::vector<db::Value> params_of(std::string a) {
  std::vector<db::Value> values;
  values.emplace_back(std::move(a));
  return values;
}

// Runs one statement on a file of the account directory outside any runtime.
void execute_on_file(const fs::path& file, const std::string& batch) {
  db::ConnectionOptions options;
  options.path = file;
  auto conn = db::Connection::open(options);
  // The assertions need a helper that returns void, and a failing one leaves only this helper: the
  // calling test is marked as failed but goes on.
  ASSERT_TRUE(conn) << conn.error().text();
  auto done = (*conn)->exec(batch);
  ASSERT_TRUE(done) << done.error().text();
}

// The column names of a table in table order, taken from field 1 of each table_info row. A file
// that cannot be opened gives an empty list, so a caller looking for a column fails at its own
// check. The table name is pasted into the statement, so pass a plain literal.
std::vector<std::string> columns_of(const fs::path& file, const std::string& table) {
  db::ConnectionOptions options;
  options.path = file;
  auto conn = db::Connection::open(options);
  std::vector<std::string> names;
  if (!conn) return names;
  (void)(*conn)->query("PRAGMA table_info(" + table + ")", {},
                       [&names](db::Statement& row) { names.push_back(row.column_text(1)); });
  return names;
}

// Size and digest are computed from the same bytes that are stored as text, so the manifest agrees
// with itself: "hello" gives a size of 5 and the SHA-256 of those five bytes. The title repeats
// the text.
TransferManifest text_manifest(const std::string& id, const std::string& text) {
  TransferManifest manifest;
  manifest.transfer_id = id;
  manifest.kind = "text";
  manifest.title = text;
  manifest.text = text;
  manifest.size_bytes = static_cast<std::int64_t>(text.size());
  manifest.sha256 = sha256_hex(text);
  return manifest;
}

// A text transfer this device is sending: registered, then turned into an outgoing row.
awaitable<Result<void>> make_outgoing_text(std::shared_ptr<Coordinator> coordinator,
                                           std::string id) {
  // Registering creates the row that the update below then turns round, so the order matters:
  // without it the update would match nothing.
  Result<Receipt> registered =
      co_await coordinator->temporary().register_transfer(text_manifest(id, "hello"));
  if (!registered) co_return registered.error();
  // The pool of the temporary store is reached through its lock. The locked store lives until the
  // coroutine returns, so the update below runs while it is held.
  Result<LockedStore> locked = co_await coordinator->temporary().lock();
  if (!locked) co_return locked.error();
  Result<std::int64_t> changed = co_await execute(
      locked->pool(), "UPDATE transfers SET status='outgoing',incoming=0 WHERE id=?",
      params_of(id));
  if (!changed) co_return changed.error();
  co_return Result<void>();
}

// A completed text transfer received over the LAN.
awaitable<Result<void>> receive_lan_text(std::shared_ptr<Coordinator> coordinator, std::string id,
                                         std::int64_t expires_at) {
  // Registration has to come first, since completing refers to the transfer by the id registered
  // here. The route "lan" is what makes it a LAN arrival, and expires_at is an absolute time,
  // which the callers derive from the coordinator's own clock.
  Result<Receipt> registered =
      co_await coordinator->temporary().register_transfer(text_manifest(id, "from a peer"));
  if (!registered) co_return registered.error();
  Result<Receipt> completed =
      co_await coordinator->temporary().complete_transfer_via(id, "lan", expires_at);
  if (!completed) co_return completed.error();
  co_return Result<void>();
}

// A coroutine so that tests can hand it to run and have the notification made on the runtime
// thread. The coordinator is held by value and so stays alive until the call is done.
awaitable<void> notify_lan_received(std::shared_ptr<Coordinator> coordinator) {
  coordinator->lan_received().notify();
  co_return;
}

// Builds the content of an identity file in which only the session fingerprint matters to the
// tests. The enrollment fields hold filler, and an empty fingerprint stands for an identity that
// does not say which session it belongs to.
std::string identity_text(const std::string& fingerprint) {
  lan::PublicIdentity identity;
  identity.enrollment.instance_id = new_uuid_v4();
  identity.enrollment.ca_pem = "ca";
  identity.enrollment.certificate_pem = "certificate";
  identity.enrollment.expires_at = 1'900'000'000;
  identity.suspended = true;
  identity.session_fingerprint = fingerprint;
  return lan::write_public_identity(identity);
}

// Adds the paths that the default sandbox runtime uses and a recorder for its LAN task. Tests that
// make runtimes under a root of their own must build the account path from that root instead of
// using these helpers.
class SessionRuntimeTest : public SessionFixture {
 protected:
  fs::path data_dir() const { return sandbox_ / "data"; }
  // The directory name is derived from the server text exactly as given together with the user id,
  // so a different spelling of the same server leads to a different directory.
  fs::path account_dir(const std::string& server, const std::string& user_id) const {
    return data_dir() / app::account_fingerprint(server, user_id);
  }
  fs::path account_dir() const { return account_dir(server_, user_id_); }
  fs::path preview_dir() const { return sandbox_ / "cache" / "preview"; }

  // Records nothing until a test passes its seams() to make_runtime. It has to be owned by a
  // shared_ptr because seams() hands the task a shared reference to the recorder.
  std::shared_ptr<RecordingLanTasks> lan_tasks_ = std::make_shared<RecordingLanTasks>();
};

// --- The gate ---------------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, GateAnswersSignInFirstThenTheRuntimeThenSessionEndedThenSignInFirst) {
  // Walks one runtime through its whole life and checks that the gate tells three states apart: an
  // empty slot, a running session, and a runtime that is still in its slot although its session
  // has ended.
  auto app = make_runtime();
  Result<std::shared_ptr<LiveRuntime>> before = run(session::current_runtime(*app));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "请先登录");

  ASSERT_TRUE(start(*app, server_, "token-1", account_value(user_id_)));
  Result<std::shared_ptr<LiveRuntime>> running = run(session::current_runtime(*app));
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ((*running)->session().token, "token-1");
  EXPECT_EQ((*running)->session_info.server, server_);

  // The session ends without a stop (what the expiry handling does): the runtime stays.
  run(outbox::stop_outbox((*running)->outbox));
  Result<std::shared_ptr<LiveRuntime>> ended = run(session::current_runtime(*app));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "登录已失效，请重新登录");
  // The slot still holds the very same object, so the refusal above comes from the ended session
  // and not from a missing runtime.
  EXPECT_EQ(live(*app), *running);

  // Only the stop empties the slot, which brings back the first answer in place of the one about
  // an expired login.
  stop(*app);
  Result<std::shared_ptr<LiveRuntime>> after = run(session::current_runtime(*app));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "请先登录");
  EXPECT_EQ(live(*app), nullptr);
}

TEST_F(SessionRuntimeTest, StartRefusesAccountValuesWithoutATextIdAndCreatesNothing) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  // Covers objects with a missing, numeric or null id, and values that are no object at all: a
  // bare string, null and an array. The array and the bare string even contain a valid id, yet
  // they get the same refusal as the rest.
  const nlohmann::json refused[] = {
      nlohmann::json::object(),
      {{"id", 5}},
      {{"id", nullptr}},
      {{"username", "alice"}},
      nlohmann::json(user_id_),
      nlohmann::json(nullptr),
      nlohmann::json::array({user_id_}),
  };
  for (const auto& user : refused) {
    // Names the value in any failure message, since the same assertions run for every entry of the
    // list.
    SCOPED_TRACE(user.dump());
    Result<session::SessionInfo> started = start(*app, server_, "t", user);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "账号信息无效");
  }

  // A text id that is no UUID reaches the coordinator's check, which comes before any
  // directory.
  Result<session::SessionInfo> not_uuid = start(*app, server_, "t", account_value("abc"));
  ASSERT_FALSE(not_uuid);
  EXPECT_EQ(not_uuid.error().text(), kTextUserIdNotUuid);

  // A refused address is checked before anything is opened.
  Result<session::SessionInfo> not_https =
      start(*app, "http://example.com", "t", account_value(user_id_));
  ASSERT_FALSE(not_https);
  EXPECT_EQ(not_https.error().text(), api::kTextHttpsRequired);

  // All refusals above share one runtime and sandbox, so a data directory left by any one of them
  // would show here. The same holds for the slot and for the count of LAN tasks.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_EQ(live(*app), nullptr);
  EXPECT_EQ(lan_tasks_->spawned(), 0u);
}

TEST_F(SessionRuntimeTest, ServerTextsThatDifferByATrailingSlashGetTwoAccountDirectories) {
  auto app = make_runtime();
  // Both texts reach the same server, but the account fingerprint is taken before the slash is
  // dropped, so the second start opens a fresh directory.
  const std::string with_slash = server_ + "/";
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  stop(*app);
  ASSERT_TRUE(start(*app, with_slash, "t", account_value(user_id_)));
  // The session's base has no "/", but the account is named by the text as given.
  EXPECT_EQ(live(*app)->session().base, server_);
  // The session information keeps the text with its slash, while requests use the base without it.
  // Code that looks for the account's files needs the former.
  EXPECT_EQ(live(*app)->session_info.server, with_slash);
  stop(*app);

  EXPECT_NE(account_dir(server_, user_id_), account_dir(with_slash, user_id_));
  EXPECT_TRUE(fs::exists(account_dir(server_, user_id_) / "outbox.db"));
  EXPECT_TRUE(fs::exists(account_dir(with_slash, user_id_) / "outbox.db"));
}

// --- Opening order ----------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, StartOpensTheAccountFilesInOrderAndStopsAtTheFirstThatFails) {
  // Each case puts a directory where a file must go (or a file where a directory must go)
  // and says what must exist afterwards and what must not.
  struct Case {
    // One obstacle and the traces the start may and may not leave. The expected opening order is
    // temporary store, transfer-control.db, pending, outbox.db, cache.db, and then the LAN step.
    std::string name;
    std::string obstacle;  // path under the account directory
    bool obstacle_is_file;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Read each case as a cut through that order. With a directory in place of outbox.db, for
  // example, the temporary store, transfer-control.db and pending already exist, but cache.db was
  // never reached. A new file in the start belongs in these lists at its place in the order.
  const Case cases[] = {
      {"temporary store", "temporary", true, {}, {"transfer-control.db", "pending", "cache.db"}},
      {"transfer-control.db",
       "transfer-control.db",
       false,
       {"temporary/temporary.db", "temporary/payloads"},
       {"pending", "outbox.db", "cache.db"}},
      {"outbox.db",
       "outbox.db",
       false,
       {"temporary/temporary.db", "transfer-control.db", "pending"},
       {"cache.db"}},
      {"cache.db", "cache.db", false, {"transfer-control.db", "outbox.db"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a root of its own, so files opened by an earlier case cannot satisfy or
    // spoil the checks of a later one.
    const fs::path root = sandbox_ / c.name;
    auto app = make_runtime(root, nullptr, lan_tasks_->seams());
    const fs::path dir = root / "data" / app::account_fingerprint(server_, user_id_);
    fs::create_directories(dir);
    if (c.obstacle_is_file) {
      write_file(dir / c.obstacle, "in the way");
    } else {
      // The inner directory keeps the obstacle from being empty, so a plain directory removal
      // could not clear it out of the way.
      fs::create_directories(dir / c.obstacle / "inside");
    }

    Result<session::SessionInfo> started = start(*app, server_, "t", account_value(user_id_));

    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().text().empty());
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(dir / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(dir / p)) << p;
    // The LAN step comes last: no installation id, no task, nothing published.
    EXPECT_FALSE(fs::exists(root / "data" / "installation-id"));
    EXPECT_EQ(live(*app), nullptr);
  }
  // The recorder is shared by the runtimes of all the cases, so one check after the loop covers
  // them together.
  EXPECT_EQ(lan_tasks_->spawned(), 0u);
}

// Places the reading of the installation id in the opening order: it comes after the last
// database, and its failure still fails the whole start.
TEST_F(SessionRuntimeTest, AnInvalidInstallationIdFailsTheStartAfterTheDatabasesWithoutATask) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  fs::create_directories(data_dir());
  write_file(data_dir() / "installation-id", "abc");

  Result<session::SessionInfo> started = start(*app, server_, "t", account_value(user_id_));

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), lan::kTextInstallationIdInvalid);
  // The last database exists, which shows that the start got that far before it refused the id.
  EXPECT_TRUE(fs::exists(account_dir() / "cache.db"));
  // The bad id is left as it was found. It is not replaced by a new one, which would silently give
  // this device another identity.
  EXPECT_EQ(read_file(data_dir() / "installation-id"), "abc");
  EXPECT_EQ(lan_tasks_->spawned(), 0u);
  EXPECT_EQ(live(*app), nullptr);
}

TEST_F(SessionRuntimeTest, StartCreatesEveryFileOfAnEmptyAccountDirectory) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  for (const char* p : {"temporary/temporary.db", "temporary/payloads", "transfer-control.db",
                        "pending", "outbox.db", "cache.db"}) {
    EXPECT_TRUE(fs::exists(account_dir() / p)) << p;
  }
  // The installation id lies in the data directory and not in the account directory, so it belongs
  // to the device and is shared by its accounts.
  EXPECT_TRUE(is_canonical_uuid(read_file(data_dir() / "installation-id")));
}

TEST_F(SessionRuntimeTest, AnOldOutboxIsMigratedBeforeItsTasksAreReconciled) {
  fs::create_directories(account_dir());
  const std::string old_task = new_uuid_v4();
  // The old table lacks the columns temporary, transfer_id and sha256, and its one row waits for a
  // login. Reconciling before the migration would run into the missing columns.
  execute_on_file(account_dir() / "outbox.db",
                  "CREATE TABLE tasks(id TEXT PRIMARY KEY,kind TEXT NOT NULL,text TEXT,filename "
                  "TEXT,mime TEXT,size_bytes INTEGER NOT NULL,title TEXT NOT NULL,state TEXT NOT "
                  "NULL DEFAULT 'pending',error TEXT,created_at INTEGER NOT NULL);"
                  "INSERT INTO tasks(id,kind,text,size_bytes,title,state,created_at) VALUES('" +
                      old_task + "','text','hi',0,'hi','needs_login',1);");
  auto app = make_runtime();

  Result<session::SessionInfo> started = start(*app, server_, "t", account_value(user_id_));

  ASSERT_TRUE(started) << started.error().text();
  auto task = run(outbox::get_task(live(*app)->outbox, old_task));
  ASSERT_TRUE(task && *task);
  // The start with a new sign-in has put the waiting task back in line. The migrated row counts as
  // an ordinary send, not a temporary one.
  EXPECT_EQ((*task)->state, "pending");
  EXPECT_FALSE((*task)->temporary);
  // The runtime is stopped before the file is opened from outside, so the columns are read from a
  // database that the session is done with.
  stop(*app);
  const auto columns = columns_of(account_dir() / "outbox.db", "tasks");
  for (const char* c : {"temporary", "transfer_id", "sha256"}) {
    EXPECT_NE(std::find(columns.begin(), columns.end(), c), columns.end()) << c;
  }
}

// --- Reconciliation ---------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, StartFinishesTemporarySendsWhoseDeliveryWasRecorded) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  auto first = live(*app);
  // An absolute time one hour ahead on the coordinator's clock. It is kept in a variable because
  // the receipt must show exactly this value after the restart.
  const std::int64_t expiry = first->coordinator->now() + 3600;

  // Delivered before the last exit: a delivery row, task still uploading.
  auto delivered = run(outbox::new_outbox_task(first->outbox, outbox::TaskContent::text("hello")));
  ASSERT_TRUE(delivered) << delivered.error().text();
  // The outbox task's id doubles as the transfer id, which is how the delivery recorded below can
  // be matched to the task at the next start.
  ASSERT_TRUE(run(make_outgoing_text(first->coordinator, *delivered)));
  ASSERT_TRUE(
      run(first->coordinator->record_peer_delivery(*delivered, "lan", new_uuid_v4(), expiry)));
  // Not delivered yet, and a row from before transfer ids existed.
  auto undelivered =
      run(outbox::new_outbox_task(first->outbox, outbox::TaskContent::text("later")));
  ASSERT_TRUE(undelivered);
  const std::string without_transfer = new_uuid_v4();
  // The statement names no transfer_id, so the row has none although it is marked as temporary.
  // Reconciliation has to pass over such a row without failing.
  ASSERT_TRUE(run(execute(first->outbox.pool(),
                          "INSERT INTO tasks(id,kind,text,size_bytes,title,created_at,temporary) "
                          "VALUES(?,'text','old',0,'old',1,1)",
                          params_of(without_transfer))));
  // Puts all three tasks into the state an exit in the middle of sending would leave. From here on
  // only the delivery row sets the first apart from the other two.
  ASSERT_TRUE(run(execute(first->outbox.pool(), "UPDATE tasks SET state='uploading'")));
  first.reset();
  stop(*app);

  // The last argument makes this a restore and not a new sign-in, as when the program is started
  // again with a saved login.
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_), true, false));
  auto second = live(*app);

  auto sent = run(outbox::get_task(second->outbox, *delivered));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->state, "sent");
  EXPECT_EQ((*sent)->title, "已发送");
  // Without a recorded delivery there is no proof that the peer got the content, so neither task
  // may be turned into a sent one.
  for (const std::string& id : {*undelivered, without_transfer}) {
    auto left = run(outbox::get_task(second->outbox, id));
    ASSERT_TRUE(left && *left);
    EXPECT_EQ((*left)->state, "uploading") << id;
  }
  // The local copy was retired by the delivery's expiry: completed by the LAN route.
  auto receipt = run(second->coordinator->temporary().get_transfer_receipt(*delivered));
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The row was outgoing before the restart. It is now completed and carries the recorded expiry,
  // not one counted from the time of the restart.
  EXPECT_EQ(receipt->status, "completed");
  EXPECT_EQ(receipt->expires_at, expiry);
  // The settled mark shows that this delivery has been dealt with, in the same start that finished
  // the task and the transfer.
  auto settled =
      run(column(second->coordinator->pool(), "SELECT settled FROM deliveries WHERE transfer_id=?",
                 params_of(*delivered)));
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front(), "1");
  // The outbox has its coordinator attached.
  auto attached = run(second->outbox.coordinator().read());
  EXPECT_EQ(attached.coordinator, second->coordinator);
}

// --- The LAN step -----------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, TheSuspensionMarkerIsLiftedByASignInOrByAnotherSessionsIdentity) {
  const std::string token = "the-token";
  const std::string same = lan::session_fingerprint(token);
  const std::string other = lan::session_fingerprint("another-token");
  struct Case {
    // The rule behind the table: a new sign-in lifts the marker whatever the identity says. A
    // restore lifts it only if a readable identity names a session other than the current one. An
    // absent or unreadable identity proves nothing, so the marker stays.
    std::string name;
    bool new_sign_in;
    std::optional<std::string> identity_file;  // content of lan-identity.json, if any
    bool marker_kept;
  };
  // In the last case the empty fingerprint differs from that of "the-token", so an identity of
  // unknown session is treated like one of another session and the marker goes.
  const Case cases[] = {
      {"sign-in without identity", true, std::nullopt, false},
      {"sign-in with this session's identity", true, identity_text(same), false},
      {"restore without identity", false, std::nullopt, true},
      {"restore with an unreadable identity", false, std::string("{not json"), true},
      {"restore with this session's identity", false, identity_text(same), true},
      {"restore with another session's identity", false, identity_text(other), false},
      {"restore with an identity of unknown session", false, identity_text(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sandbox_ / c.name;
    auto app = make_runtime(root, nullptr, lan_tasks_->seams());
    const fs::path dir = root / "data" / app::account_fingerprint(server_, user_id_);
    fs::create_directories(dir);
    write_file(dir / "lan-suspended", "login-required");
    if (c.identity_file) write_file(dir / "lan-identity.json", *c.identity_file);

    ASSERT_TRUE(start(*app, server_, token, account_value(user_id_), true, c.new_sign_in));

    EXPECT_EQ(fs::exists(dir / "lan-suspended"), c.marker_kept);
    // Each case adds one runtime and each start adds one record, so in the third case this waits
    // for three records. Only then is the last record the one of this case.
    ASSERT_TRUE(wait_for([&] { return lan_tasks_->records().size() == runtimes_.size(); }));
    const LanTaskRecord record = lan_tasks_->records().back();
    EXPECT_EQ(record.suspension_lifted, !c.marker_kept);
    EXPECT_EQ(record.session_fingerprint, same);
    stop(*app);
  }
}

TEST_F(SessionRuntimeTest, TheDeviceKeyIsMadeOnceStoredAndLoadedAtTheNextStart) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  // The name of the key's entry contains the account fingerprint, so each account on each server
  // text has a device key of its own.
  const std::string entry = "lan-key:" + app::account_fingerprint(server_, user_id_);

  auto first = start(*app, server_, "t", account_value(user_id_));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->warning, std::nullopt);
  ASSERT_TRUE(store_->peek(entry));
  stop(*app);
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  stop(*app);

  // The recording task adds its record even if the stop cancels it before the start signal, so two
  // starts give two records however quickly they were stopped. The wait is needed because the task
  // runs on the runtime thread.
  ASSERT_TRUE(wait_for([&] { return lan_tasks_->records().size() == 2; }));
  const auto records = lan_tasks_->records();
  EXPECT_EQ(records[0].key_state, lan::LanKeyState::newly_made);
  EXPECT_EQ(records[1].key_state, lan::LanKeyState::loaded);
  // Both starts must hand over the very key that is in the store. A second key would leave the
  // entry and the running task in disagreement.
  EXPECT_EQ(records[0].device_key, *store_->peek(entry));
  EXPECT_EQ(records[1].device_key, *store_->peek(entry));
  EXPECT_EQ(records[0].device_id, read_file(data_dir() / "installation-id"));
}

TEST_F(SessionRuntimeTest, AKeyTheStoreRefusesGivesTheLanWarningUnlessTheLoginWasNotSaved) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  // Only writing fails here. Reading still works and finds no key, so the start makes one and then
  // cannot save it.
  store_->set_failure(platform::CredentialOperation::write, Error("store refused"));

  auto remembered = start(*app, server_, "t", account_value(user_id_), true, false);
  ASSERT_TRUE(remembered) << remembered.error().text();
  EXPECT_TRUE(remembered->remembered);
  EXPECT_EQ(remembered->warning, "局域网身份未能保存，重启后需联网恢复");
  stop(*app);

  // Two warnings apply to this start, but there is room for one. The login that was not saved wins
  // over the key that was not saved, since it will require a new sign-in at the next launch
  // anyway.
  auto not_remembered = start(*app, server_, "t", account_value(user_id_), false, true);
  ASSERT_TRUE(not_remembered);
  EXPECT_FALSE(not_remembered->remembered);
  EXPECT_EQ(not_remembered->warning, "未能保存登录状态，下次启动需要重新登录");
  // The runtime keeps what the start returned.
  EXPECT_EQ(live(*app)->session_info, *not_remembered);

  // The session goes on with the new key all the same.
  ASSERT_TRUE(wait_for([&] { return lan_tasks_->records().size() == 2; }));
  EXPECT_EQ(lan_tasks_->records()[0].key_state, lan::LanKeyState::newly_made);
  EXPECT_FALSE(lan_tasks_->records()[0].device_key.empty());
}

TEST_F(SessionRuntimeTest, AStoreThatCannotBeReadMakesNoNewKeyAndStartsWithTheWarning) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  // A failed read does not show that there is no key. Making a new one could replace a key that is
  // merely out of reach, so the start must go on without any key and without writing.
  store_->set_failure(platform::CredentialOperation::read, Error("store locked"));

  auto started = start(*app, server_, "t", account_value(user_id_));

  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->warning, "局域网身份未能保存，重启后需联网恢复");
  EXPECT_EQ(store_->calls().writes, 0u);
  ASSERT_TRUE(wait_for([&] { return lan_tasks_->records().size() == 1; }));
  EXPECT_EQ(lan_tasks_->records()[0].key_state, lan::LanKeyState::store_failed);
  EXPECT_TRUE(lan_tasks_->records()[0].device_key.empty());
}

TEST_F(SessionRuntimeTest, LanTasksBeginOnlyOnceTheRuntimeIsPublishedAndEndWithTheStop) {
  auto app = make_runtime(sandbox_.path(), nullptr, lan_tasks_->seams());
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  auto running = live(*app);
  // The handles are copied out so that the tasks can still be watched after the runtime is
  // released and stopped.
  const TaskHandle runtime_task = running->lan.runtime_task;
  const TaskHandle notifier_task = running->lan.notifier_task;
  // Gives up the test's own reference, so it does not keep the runtime alive past the stop.
  running.reset();

  ASSERT_TRUE(wait_for([&] { return lan_tasks_->started() == 1; }));
  EXPECT_TRUE(lan_tasks_->records()[0].published_when_started);
  // Both tasks are meant to last as long as the session, so one that has already finished at this
  // point did not wait for the stop.
  EXPECT_FALSE(runtime_task.finished());
  EXPECT_FALSE(notifier_task.finished());

  stop(*app);
  EXPECT_TRUE(wait_for([&] { return runtime_task.finished() && notifier_task.finished(); }));
}

TEST_F(SessionRuntimeTest, TheNotifierAnnouncesEachNewLanTransferOnceWhileNotificationsAreOn) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  auto running = live(*app);
  const std::int64_t expiry = running->coordinator->now() + 600;
  // Give the notifier a moment to wait on the coordinator's notifier.
  auto wake_until = [&](std::size_t events) {
    // Each poll notifies again, so the loop does not depend on the notifier already waiting at the
    // first call. Several rounds may run before the count is seen, hence the comparison with at
    // least the wanted number.
    return wait_for([&] {
      run(notify_lan_received(running->coordinator));
      return shell_->events_named(app::kEventContentChanged).size() >= events;
    });
  };

  const std::string first = new_uuid_v4();
  ASSERT_TRUE(run(receive_lan_text(running->coordinator, first, expiry)));
  ASSERT_TRUE(wake_until(1));
  // The rounds above may have been more than one, so exactly one notification also shows that
  // later rounds do not repeat the transfer.
  ASSERT_TRUE(wait_for([&] { return shell_->notifications().size() == 1; }));
  EXPECT_EQ(shell_->notifications()[0].item_id, "local:" + first);
  EXPECT_EQ(shell_->notifications()[0].body, "收到一条局域网内容，点击查看");
  EXPECT_EQ(shell_->events_named(app::kEventContentChanged)[0].payload, nlohmann::json::object());

  // Off: counted as announced, never shown later.
  app::Settings quiet;
  quiet.notifications = false;
  run(app->replace_settings(quiet));
  const std::string second = new_uuid_v4();
  ASSERT_TRUE(run(receive_lan_text(running->coordinator, second, expiry)));
  // Counted before waking, so that the targets below are relative: with 3 events seen so far, the
  // waits are for 4 and 5 while notifications are off, then for 6 and 7 once they are on again.
  const std::size_t seen = shell_->events_named(app::kEventContentChanged).size();
  ASSERT_TRUE(wake_until(seen + 1));
  // The next cycle begins only after the one before it has ended.
  ASSERT_TRUE(wake_until(seen + 2));
  // Default settings turn notifications back on. The rounds that follow find the second transfer
  // still in the store, and the count of one at the end shows that it was already marked as
  // announced.
  run(app->replace_settings(app::Settings{}));
  ASSERT_TRUE(wake_until(seen + 3));
  ASSERT_TRUE(wake_until(seen + 4));
  EXPECT_EQ(shell_->notifications().size(), 1u);
}

// Reads the number of waiters from a coroutine, so that the look at the notifier happens on the
// runtime thread and not on the test's.
awaitable<std::size_t> notifier_waiters(std::shared_ptr<Coordinator> coordinator) {
  co_return coordinator->lan_received().waiting();
}

TEST_F(SessionRuntimeTest, AnArrivalReportedWhileTheNotifierIsBusyStartsItsNextRoundAtOnce) {
  // The arrival comes while the notifier tells the interface of the one before: nobody waits
  // on the coordinator's notifier at that moment.
  auto coordinator = std::make_shared<std::shared_ptr<Coordinator>>();
  // Limits the hook to one extra notification. Without it every round would cause the next and the
  // event count would never settle at 2.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  // The hook must be set before the runtime starts, when there is no coordinator yet. It therefore
  // captures a shared holder that is filled in after the start and before the first notification.
  shell_->on_emit = [coordinator, reported](std::string_view event) {
    if (event == app::kEventContentChanged && !reported->exchange(true)) {
      (*coordinator)->lan_received().notify();
    }
  };
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  *coordinator = live(*app)->coordinator;
  // Waits until the notifier is really waiting, so that the notification below starts the first
  // round and the one from the hook falls into that round.
  ASSERT_TRUE(wait_for([&] { return run(notifier_waiters(*coordinator)) == 1; }));

  run(notify_lan_received(*coordinator));
  // One event belongs to the notification made here and one to the hook's. If the arrival reported
  // during the round were lost, the count would stay at 1.
  ASSERT_TRUE(wait_for([&] { return shell_->events_named(app::kEventContentChanged).size() == 2; }))
      << shell_->events_named(app::kEventContentChanged).size();
}

TEST_F(SessionRuntimeTest, LanTransfersReceivedBeforeTheStartAreNeverAnnounced) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  auto running = live(*app);
  ASSERT_TRUE(run(
      receive_lan_text(running->coordinator, new_uuid_v4(), running->coordinator->now() + 600)));
  running.reset();
  stop(*app);

  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  running = live(*app);
  // An event proves that the new session's notifier has run a round, so the absence of
  // notifications is not just a notifier that has yet to wake.
  ASSERT_TRUE(wait_for([&] {
    run(notify_lan_received(running->coordinator));
    return !shell_->events_named(app::kEventContentChanged).empty();
  }));
  EXPECT_TRUE(shell_->notifications().empty());
}

// --- Stop -------------------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, AStopWithNobodySignedInStillClearsPreviewsAndPendingTexts) {
  auto app = make_runtime();
  fs::create_directories(preview_dir() / "kept-directory");
  // The two names begin with a number far ahead and one long past. A stop removes both, so it
  // clears previews without regard to that number, but leaves directories alone.
  write_file(preview_dir() / "9999999999-future.png", "x");
  write_file(preview_dir() / "1-past.png", "x");
  app->set_pending_item_id("item");
  app->set_pending_notice("notice");

  stop(*app);

  EXPECT_FALSE(fs::exists(preview_dir() / "9999999999-future.png"));
  EXPECT_FALSE(fs::exists(preview_dir() / "1-past.png"));
  EXPECT_TRUE(fs::exists(preview_dir() / "kept-directory"));
  // Taking returns nothing, so a text meant for one account cannot turn up after the next sign-in.
  EXPECT_EQ(app->take_pending_item_id(), std::nullopt);
  EXPECT_EQ(app->take_pending_notice(), std::nullopt);
}

TEST_F(SessionRuntimeTest, AStopEndsTheSessionOfCopiesStillHeld) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  // Stands for work that still holds the runtime when the user signs out. The stop cannot take the
  // object away from it, so the object itself has to say that it is over.
  auto held = live(*app);

  stop(*app);

  EXPECT_TRUE(held->session_ended());
  // The outbox refuses new tasks with the text for a signed-out account, which is not the text the
  // gate gives for an expired login.
  auto refused = run(outbox::new_outbox_task(held->outbox, outbox::TaskContent::text("late")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "账号已退出");
  EXPECT_TRUE(held->coordinator->token().is_cancelled());
  EXPECT_TRUE(held->lan.stop_flag->load());
}

// --- Session expiry ---------------------------------------------------------------------------

TEST_F(SessionRuntimeTest, AnExpiredSessionIsStoppedInItsSlotAndTheInterfaceIsTold) {
  auto app = make_runtime();
  // A saved login that must survive the expiry: the checks below find it unchanged although the
  // session has been stopped.
  store_->seed("active-session", "saved");
  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  auto running = live(*app);
  fs::create_directories(preview_dir());
  write_file(preview_dir() / "9999999999-preview.png", "x");

  run(session::handle_session_expired(*app, running));

  EXPECT_TRUE(running->session_ended());
  EXPECT_TRUE(running->lan.stop_flag->load());
  // Unlike a sign-out, an expiry leaves the runtime in its slot. That is what lets the gate answer
  // that the login expired and not that nobody has signed in.
  EXPECT_EQ(live(*app), running);
  // The marker is kept on disk, so the LAN suspension outlasts this process until a later start
  // decides whether to lift it.
  EXPECT_EQ(read_file(account_dir() / "lan-suspended"), "login-required");
  EXPECT_FALSE(fs::exists(preview_dir() / "9999999999-preview.png"));
  EXPECT_EQ(store_->peek("active-session"), "saved");
  const auto expired = shell_->events_named(app::kEventSessionExpired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, nlohmann::json({{"message", "登录已失效，请重新登录"}}));
  auto gate = run(session::current_runtime(*app));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text(), "登录已失效，请重新登录");

  // A second report of the same refusal repeats the stop steps harmlessly.
  run(session::handle_session_expired(*app, running));
  EXPECT_EQ(live(*app), running);
}

TEST_F(SessionRuntimeTest, AnExpiryReportedForAReplacedRuntimeDoesNothing) {
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server_, "old", account_value(user_id_)));
  auto old = live(*app);
  stop(*app);
  ASSERT_TRUE(start(*app, server_, "new", account_value(user_id_)));
  auto current = live(*app);
  // Clears any marker, so that finding one after the call could only mean that the outdated report
  // wrote it.
  fs::remove(account_dir() / "lan-suspended");

  // Both runtimes belong to the same account on the same server, so only comparing the reported
  // runtime with the one in the slot keeps a late report from ending the new session.
  run(session::handle_session_expired(*app, old));

  EXPECT_FALSE(current->session_ended());
  EXPECT_FALSE(fs::exists(account_dir() / "lan-suspended"));
  EXPECT_TRUE(shell_->events_named(app::kEventSessionExpired).empty());
  EXPECT_TRUE(run(session::current_runtime(*app)));
}

TEST_F(SessionRuntimeTest, ASessionIsCurrentOnlyWithTheSameAddressAndToken) {
  auto app = make_runtime();
  api::ServerSession session;
  session.base = server_;
  session.token = "t";
  // With nobody signed in there is nothing to compare with, and the answer is a plain no, not an
  // error.
  EXPECT_FALSE(run(session::session_is_current(*app, session)));

  ASSERT_TRUE(start(*app, server_, "t", account_value(user_id_)));
  EXPECT_TRUE(run(session::session_is_current(*app, session)));
  api::ServerSession other_token = session;
  other_token.token = "u";
  EXPECT_FALSE(run(session::session_is_current(*app, other_token)));
  api::ServerSession other_server = session;
  // Differs from the running session in the port alone, which is enough to make it another server.
  other_server.base = "http://127.0.0.1:10";
  EXPECT_FALSE(run(session::session_is_current(*app, other_server)));
}

}  // namespace
}  // namespace vessly::test

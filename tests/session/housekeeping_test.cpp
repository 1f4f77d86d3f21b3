// The housekeeping loop on a manual clock: cycles every 2 seconds that do nothing while nobody
// is signed in, a clean-up in the first cycle with a runtime and then at most every 30 seconds,
// the limits of what the clean-up deletes, a failed temporary sweep, and a session that ends
// while the saves are still moving.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/housekeeping_sweep.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/preview_cache.hpp"
#include "src/session/housekeeping.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::int64_t kAppStart = 1'750'000'000;

awaitable<void> advance_clock(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}

awaitable<std::size_t> sleepers_of(ManualClock* clock) { co_return clock->sleepers(); }

awaitable<void> stop_on(outbox::Outbox outbox) { co_await outbox::stop_outbox(std::move(outbox)); }

class HousekeepingTest : public SessionFixture {
 protected:
  // A runtime whose stores read their time from `app_clock_`.
  std::shared_ptr<app::Runtime> make_app() {
    app::RuntimeEnvironment env;
    env.paths = app::AppPaths::under(sandbox_.path());
    env.credentials = store_;
    env.shell = shell_;
    env.blocking = blocking_;
    env.clock = &app_clock_;
    env.interfaces = std::make_shared<lan::NoInterfaceProvider>();
    env.lan_tasks = quiet_lan_tasks();
    auto runtime = app::Runtime::create(std::move(env));
    runtimes_.push_back(runtime);
    return runtime;
  }

  void advance(Clock::Duration by) { run(advance_clock(&loop_clock_, by)); }
  std::size_t sleepers() { return run(sleepers_of(&loop_clock_)); }
  bool loop_asleep() {
    return wait_for([&] { return sleepers() == 1; });
  }
  // One whole cycle: the pause runs out and the loop sleeps again.
  void cycle() {
    advance(2s);
    ASSERT_TRUE(loop_asleep());
  }

  void start_loop(const std::shared_ptr<app::Runtime>& app) {
    spawn(thread_.executor(), session::run_housekeeping(app, loop_clock_));
    ASSERT_TRUE(loop_asleep());
  }

  std::shared_ptr<Coordinator> coordinator(app::Runtime& app) { return live(app)->coordinator; }

  Rows control(app::Runtime& app, std::string sql, std::vector<db::Value> params = {}) {
    auto r = run(control_rows(coordinator(app), std::move(sql), std::move(params)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Rows();
  }
  void control_sql(app::Runtime& app, std::string sql, std::vector<db::Value> params = {}) {
    auto r = run(control_exec(coordinator(app), std::move(sql), std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }

  // A cached relayed item expiring at `expires_at`; returns its id.
  std::string cached_item(app::Runtime& app, std::int64_t expires_at) {
    const std::string id = new_uuid_v4();
    control_sql(app, "INSERT INTO server_items(id,transfer_id,raw,expires_at) VALUES(?,?,?,?)",
                {db::Value(id), db::Value(new_uuid_v4()), db::Value(std::string("{}")),
                 db::Value(expires_at)});
    return id;
  }
  bool cached(app::Runtime& app, const std::string& id) {
    return !control(app, "SELECT id FROM server_items WHERE id=?", {db::Value(id)}).empty();
  }

  // A delivery with one peer and one failed row; returns its transfer id.
  std::string delivery(app::Runtime& app, std::int64_t first_ack, bool settled) {
    const std::string id = new_uuid_v4();
    control_sql(app,
                "INSERT INTO deliveries(transfer_id,route,first_ack,expires_at,settled) "
                "VALUES(?,'lan',?,NULL,?)",
                {db::Value(id), db::Value(first_ack), db::Value(std::int64_t{settled ? 1 : 0})});
    control_sql(app,
                "INSERT INTO peer_deliveries(transfer_id,device_id,acked_at) VALUES(?,?,?)",
                {db::Value(id), db::Value(new_uuid_v4()), db::Value(first_ack)});
    control_sql(app, "INSERT INTO failed_deliveries(transfer_id,device_id) VALUES(?,?)",
                {db::Value(id), db::Value(new_uuid_v4())});
    return id;
  }
  // The rows of a delivery: deliveries, peer_deliveries, failed_deliveries.
  std::vector<std::string> delivery_rows(app::Runtime& app, const std::string& id) {
    std::vector<std::string> counts;
    for (const char* table : {"deliveries", "peer_deliveries", "failed_deliveries"}) {
      Rows rows = control(app, std::string("SELECT count(*) FROM ") + table +
                                   " WHERE transfer_id=?",
                          {db::Value(id)});
      counts.push_back(rows.empty() ? "?" : rows[0][0]);
    }
    return counts;
  }

  // A preview copy whose name says it expired a minute ago.
  std::filesystem::path stale_preview(app::Runtime& app) {
    auto dir = app::preview_dir(app.paths());
    EXPECT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    const auto file = *dir / (std::to_string(kAppStart - 60) + "-old.png");
    write_file(file, "png");
    return file;
  }

  std::shared_ptr<app::Runtime> signed_in_app() {
    auto app = make_app();
    EXPECT_TRUE(start(*app, server_, "token", account_value(user_id_)));
    return app;
  }

  ManualClock app_clock_{system_time_from_unix_seconds(kAppStart)};
  ManualClock loop_clock_;
};

TEST_F(HousekeepingTest, IdlesWhileSignedOutAndCleansUpInTheFirstCycleAfterASignIn) {
  auto app = make_app();
  start_loop(app);
  for (int i = 0; i < 3; ++i) cycle();

  ASSERT_TRUE(start(*app, server_, "token", account_value(user_id_)));
  const std::string expired = cached_item(*app, kAppStart - 1);
  const auto preview = stale_preview(*app);
  // The first cycle comes 2 seconds after its pause began, not before.
  advance(2s - 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(cached(*app, expired));
  advance(1ms);
  ASSERT_TRUE(loop_asleep());
  EXPECT_TRUE(wait_for([&] { return !cached(*app, expired); }));
  EXPECT_FALSE(std::filesystem::exists(preview));
}

TEST_F(HousekeepingTest, CleansUpAtMostEveryThirtySecondsAfterTheLastCleanUpEnded) {
  auto app = signed_in_app();
  start_loop(app);
  cycle();  // the first clean-up, at 2 s

  const std::string expired = cached_item(*app, kAppStart - 1);
  for (int i = 0; i < 14; ++i) cycle();  // 4 s .. 30 s: less than 30 s since the last one
  EXPECT_TRUE(cached(*app, expired));
  cycle();  // 32 s
  EXPECT_FALSE(cached(*app, expired));
}

TEST_F(HousekeepingTest, DeletesExactlyWhatHasRunOut) {
  auto app = signed_in_app();
  const std::int64_t now = kAppStart;
  const std::string due_item = cached_item(*app, now);
  const std::string live_item = cached_item(*app, now + 1);
  const std::string day_old = delivery(*app, now - 86'400, true);
  const std::string younger = delivery(*app, now - 86'399, true);
  const std::string open_send = delivery(*app, now - 365 * 86'400, false);
  auto changes = std::make_shared<std::atomic<int>>(0);
  CancellationToken stop_watch;
  spawn(thread_.executor(), watch_changes(coordinator(*app)->changed(), changes, stop_watch));
  ASSERT_TRUE(wait_for([&] { return run(waiters_of(coordinator(*app)->changed())) > 0; }));

  start_loop(app);
  cycle();

  EXPECT_FALSE(cached(*app, due_item));
  EXPECT_TRUE(cached(*app, live_item));
  EXPECT_EQ(delivery_rows(*app, day_old), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(delivery_rows(*app, younger), (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_EQ(delivery_rows(*app, open_send), (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_TRUE(wait_for([&] { return changes->load() == 1; }));
  run(CoordinatorTest::cancel_on_runtime(stop_watch));
}

TEST_F(HousekeepingTest, AFailedTemporarySweepSkipsTheRecordsButNotThePreviewsOrTheInterval) {
  auto app = signed_in_app();
  // A temporary database that no sweep can read.
  auto broke = run(store_exec(coordinator(*app), "DROP TABLE transfers", {}));
  ASSERT_TRUE(broke) << broke.error().text();
  const std::string expired = cached_item(*app, kAppStart - 1);
  const auto preview = stale_preview(*app);

  start_loop(app);
  cycle();
  EXPECT_TRUE(cached(*app, expired));
  EXPECT_FALSE(std::filesystem::exists(preview));

  // Even with the store repaired, the next clean-up comes only 30 s after the failed one.
  auto fixed = run(store_exec(coordinator(*app),
                              "CREATE TABLE transfers(id TEXT PRIMARY KEY,manifest TEXT,status "
                              "TEXT NOT NULL,offset INTEGER NOT NULL DEFAULT 0,expires_at "
                              "INTEGER,retired_at INTEGER,created_at INTEGER NOT NULL,"
                              "save_request TEXT UNIQUE)",
                              {}));
  ASSERT_TRUE(fixed) << fixed.error().text();
  for (int i = 0; i < 14; ++i) cycle();
  EXPECT_TRUE(cached(*app, expired));
  cycle();
  EXPECT_FALSE(cached(*app, expired));
}

TEST_F(HousekeepingTest, ASessionEndingDuringTheSavesStillGetsItsCleanUp) {
  AccountServer server;
  server.create_user("keeper", "correct horse battery");
  const std::string token = server.session_token("keeper");
  auto app = make_app();
  ASSERT_TRUE(start(*app, server.base_url(), token, account_value(user_id_)));

  // An unconfirmed save whose question to the server never gets an answer.
  const std::string request = new_uuid_v4();
  control_sql(*app,
              "INSERT INTO save_controls(request_id,item_id,transfer_id,expires_at,state) "
              "VALUES(?,?,NULL,?,'unconfirmed')",
              {db::Value(request), db::Value(new_uuid_v4()), db::Value(kAppStart + 600)});
  server.control("POST", "/faults",
                 {{"method", "GET"}, {"path", "/saves/" + request}, {"hang", true}});
  const std::string expired = cached_item(*app, kAppStart - 1);

  start_loop(app);
  advance(2s);
  // The question is out (the fault was taken) and the cycle waits for it.
  ASSERT_TRUE(wait_for([&] { return server.control("GET", "/faults").empty(); }));
  EXPECT_TRUE(cached(*app, expired));

  run(stop_on(live(*app)->outbox));
  ASSERT_TRUE(loop_asleep());
  EXPECT_TRUE(wait_for([&] { return !cached(*app, expired); }));
  // Nothing was recorded for the abandoned question.
  EXPECT_EQ(control(*app, "SELECT state,error FROM save_controls"),
            (Rows{{"unconfirmed", "NULL"}}));
}

}  // namespace
}  // namespace vessly::test

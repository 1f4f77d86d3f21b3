/*
 * Runs the task list, temporary item list and pending item commands on a runtime backed by a local
 * account server, and compares the JSON they answer. The fixture's set-up leaves that runtime
 * signed out, so a test that needs the account calls sign_in() before it prepares any data. Rows
 * then come in through the outbox, straight into the control database, or as items posted to the
 * server, and the command under test reads them back. The pending item id lives in the runtime
 * itself, so its tests check what is left there after a call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/outbox/outbox.hpp"
#include "src/commands/api_request.hpp"
#include "src/commands/list_commands.hpp"
#include "tests/commands_lists/lists_fixture.hpp"

namespace vessly::test {
namespace {

constexpr const char* kInsertSaveControl =
    "INSERT INTO save_controls(request_id,item_id,transfer_id,expires_at,state,error) "
    "VALUES(?,?,?,?,?,?)";

// The handle is taken by value, so the coroutine frame keeps the coordinator alive while the job
// runs on its pool.
boost::asio::awaitable<Result<std::int64_t>> control_exec(std::shared_ptr<Coordinator> c, std::string sql,
                                             std::vector<db::Value> params) {
  auto job = [sql = std::move(sql), params = std::move(params)](db::Connection& conn) {
    return conn.execute(sql, params);
  };
  co_return co_await c->pool().run(std::move(job));
}

class ListCommandsTest : public SignedInFixture {
 protected:
  Result<nlohmann::ordered_json> tasks() { return run(commands::get_tasks(*app_)); }
  Result<nlohmann::json> items() { return run(commands::temporary_items(*app_)); }
  Result<nlohmann::json> pending() { return run(commands::take_pending_item(*app_)); }

  // Gives the id of the new task. A failed insert is recorded as a test failure and gives an empty
  // string, so the error result is not dereferenced.
  std::string queue_text(const std::string& text) {
    auto id = run(outbox::new_outbox_task(live(*app_)->outbox, outbox::TaskContent::text(text)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  // Each row gets a fresh item id. Read as Unix seconds, its expiry falls in 2096, so the passing
  // of real time does not end it during a run.
  void save_control(const std::string& request_id, const std::string& state) {
    auto r = run(control_exec(live(*app_)->coordinator, kInsertSaveControl,
                              {db::Value(request_id), db::Value(new_uuid_v4()), db::Value(),
                               db::Value(std::int64_t{4'000'000'000}), db::Value(state),
                               db::Value("offline")}));
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(ListCommandsTest, SignedOutEveryListCommandAnswersSignInFirstAndKeepsThePendingId) {
  app_->set_pending_item_id("local:kept");
  // The ordered task list is converted so that the three results fit one list. Building that list
  // runs the three commands before the first check.
  for (const Result<nlohmann::json>& r : {Result<nlohmann::json>(tasks()), items(), pending()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请先登录");
  }
  // pending() has already run here, so finding the id still stored shows that the sign-in check
  // comes before the id is taken.
  EXPECT_EQ(app_->take_pending_item_id(), "local:kept");
}

// The parameter has to be ordered_json, which keeps insertion order; plain nlohmann::json sorts
// its keys and would hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(ListCommandsTest, GetTasksListsTheTasksThenTheUnconfirmedSaves) {
  sign_in();
  const std::string first = queue_text("first words");
  const std::string second = queue_text("second words");
  save_control("req-unconfirmed-1", "unconfirmed");
  save_control("req-saved", "saved");
  save_control("req-unconfirmed-2", "unconfirmed");

  auto r = tasks();
  ASSERT_TRUE(r) << r.error().text();
  // Two tasks plus two unconfirmed saves; the row in state "saved" is left out.
  ASSERT_EQ(r->size(), 4u) << r->dump();
  std::vector<std::string> task_ids = {(*r)[0].at("id"), (*r)[1].at("id")};
  // Compared as a set because the order between the two tasks is not part of this check, just that
  // both come before the control rows.
  EXPECT_EQ(std::set<std::string>(task_ids.begin(), task_ids.end()),
            (std::set<std::string>{first, second}));
  const nlohmann::ordered_json& task = (*r)[0];
  // A task row in its record's order; the control row, which has none, by byte.
  EXPECT_EQ(keys_of(task), (std::vector<std::string>{"id", "state", "error", "title", "size_bytes",
                                                     "transfer_id", "temporary"}));
  EXPECT_EQ(keys_of((*r)[2]),
            (std::vector<std::string>{"error", "id", "save_control", "state", "title"}));
  EXPECT_EQ(task.at("state"), "pending");
  EXPECT_TRUE(task.at("error").is_null());
  EXPECT_TRUE(task.at("temporary").get<bool>());
  EXPECT_EQ(task.at("transfer_id"), task.at("id"));
  EXPECT_TRUE(task.at("size_bytes").is_number_integer());

  const nlohmann::json control_row = {{"id", "control:req-unconfirmed-1"},
                                      {"state", "waiting_network"},
                                      {"title", "保存结果待确认"},
                                      {"error", "需联网确认，临时内容仍可能过期"},
                                      {"save_control", true}};
  // Converting to plain json drops the key order, so this compares the content alone.
  EXPECT_EQ(nlohmann::json((*r)[2]), control_row);
  EXPECT_EQ((*r)[3].at("id"), "control:req-unconfirmed-2");
}

TEST_F(ListCommandsTest, AnEmptyAccountListsNoTasksAndNoItems) {
  sign_in();
  auto t = tasks();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(nlohmann::json(*t), nlohmann::json::array());
  auto i = items();
  ASSERT_TRUE(i) << i.error().text();
  EXPECT_EQ(*i, nlohmann::json::array());
}

TEST_F(ListCommandsTest, TemporaryItemsShowsARelayedTextAsItsLocalCopy) {
  sign_in();
  const nlohmann::json relayed = relayed_text("relayed to this device");
  // relayed_text() posts to the server alone; this request brings the item through the runtime
  // before items() looks for a local copy.
  ASSERT_TRUE(run(commands::api_request(*app_, "GET", "/items", nullptr)));

  auto r = items();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u) << r->dump();
  const nlohmann::json& entry = (*r)[0];
  // The local id is built from the transfer id, not from the id the server gave the item.
  EXPECT_EQ(entry.at("id"), "local:" + relayed.at("transfer_id").get<std::string>());
  EXPECT_EQ(entry.at("text"), "relayed to this device");
  EXPECT_EQ(entry.at("route"), "server");
  EXPECT_EQ(entry.at("local"), true);
  EXPECT_EQ(entry.at("incoming"), true);
  EXPECT_EQ(entry.at("expires_at"), relayed.at("expires_at"));
  // Pins the number of fields, so one that is added or lost fails here even though it is not named
  // above.
  EXPECT_EQ(entry.size(), 20u);
}

TEST_F(ListCommandsTest, TakePendingItemAnswersNullWhenNothingIsStored) {
  sign_in();
  auto r = pending();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_null());
}

TEST_F(ListCommandsTest, TakePendingItemLoadsTheServerItemOnce) {
  sign_in();
  const nlohmann::json item = permanent_text("a note to open");
  app_->set_pending_item_id(item.at("id").get<std::string>());
  auto r = pending();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, item);
  // The first call used up the id, so the second answers null and does not load the item again.
  auto again = pending();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST_F(ListCommandsTest, APendingItemThatCannotBeLoadedIsNotPutBack) {
  sign_in();
  // No local copy exists under a fresh id, so loading it must fail.
  app_->set_pending_item_id("local:" + new_uuid_v4());
  auto r = pending();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "临时内容已过期或已删除");
  auto again = pending();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

}  // namespace
}  // namespace vessly::test

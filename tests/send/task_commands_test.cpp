// Cancelling and retrying entries of the task list: outbox tasks by their id and unconfirmed
// permanent saves by "control:" and their request id.

#include <string>

#include <gtest/gtest.h>

#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "src/commands/list_commands.hpp"
#include "src/commands/task_commands.hpp"
#include "tests/send/send_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;

// Checks cancel_task and retry_task against the two stores behind the task list: the outbox and
// the save_controls table of the coordinator's database. failed_task and unconfirmed_control bring
// an entry into its starting state, the first through a real pass that the server refuses, the
// second by inserting the row directly. While signed in, the commands answer null whether or not
// they changed anything, so the tests read the outcome back with task, control_state and
// task_list.
class TaskCommandsTest : public SendFixture {
 protected:
  void SetUp() override {
    // Goes first because it puts the fakes into the environment of the runtime that is then signed
    // in.
    SendFixture::SetUp();
    sign_in();
  }

  Result<json> cancel(const std::string& id) { return run(commands::cancel_task(*app_, id)); }
  Result<json> retry(const std::string& id) { return run(commands::retry_task(*app_, id)); }

  // A text task left failed by a pass that the server refused.
  std::string failed_task(const std::string& text) {
    // Has to be set before the pass. It covers one request only, so a later retry gets through.
    fail_next("/items", 400, "refused once");
    auto id = run(outbox::new_outbox_task(outbox(), outbox::TaskContent::text(text)));
    EXPECT_TRUE(id) << id.error().text();
    // The pass itself succeeds although the server refused the item; the refusal is recorded in
    // the task's state and error.
    EXPECT_TRUE(run(outbox::process_outbox(outbox())));
    return *id;
  }

  // An unconfirmed save control of an item the server does not know.
  std::string unconfirmed_control() {
    const std::string request_id = new_uuid_v4();
    auto insert = [request_id](db::Connection& c) {
      return c.execute(
          "INSERT INTO save_controls(request_id,item_id,transfer_id,expires_at,state,error) "
          "VALUES(?,?,NULL,?,'unconfirmed',NULL)",
          {db::Value(request_id), db::Value(new_uuid_v4()),
           db::Value(std::int64_t{4'000'000'000})});
    };
    auto inserted = run(live(*app_)->coordinator->pool().run(std::move(insert)));
    EXPECT_TRUE(inserted) << inserted.error().text();
    return request_id;
  }

  std::string control_state(const std::string& request_id) {
    auto read = [request_id](db::Connection& c) -> Result<std::string> {
      std::string state;
      auto r =
          c.query("SELECT state FROM save_controls WHERE request_id=?", {db::Value(request_id)},
                  [&](db::Statement& row) { state = row.column_text(0); });
      if (!r) return r.error();
      // If no row matches, the callback is not called and the state stays empty, so a missing
      // control reads as an empty string and not as an error.
      return state;
    };
    auto state = run(live(*app_)->coordinator->pool().run(std::move(read)));
    EXPECT_TRUE(state) << state.error().text();
    return state ? *state : std::string();
  }

  json task_list() {
    auto tasks = run(commands::get_tasks(*app_));
    EXPECT_TRUE(tasks) << tasks.error().text();
    // A failed call gives JSON null, which differs from the empty array of a list without entries.
    return tasks ? json(*tasks) : json();
  }
};

TEST_F(TaskCommandsTest, RetryPutsAFailedTaskBackAndSendsItAgain) {
  const std::string id = failed_task("second try");
  ASSERT_EQ(task(id)->state, "failed");
  EXPECT_EQ(task(id)->error, "refused once");
  EXPECT_EQ(*retry(id), json(nullptr));
  const auto item = delivered(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("text"), "second try");
  // The server can hold the item before the outbox has marked the task as sent, so the state is
  // waited for.
  EXPECT_TRUE(wait_for([&] { return task(id)->state == "sent"; }));
  EXPECT_EQ(task(id)->error, std::nullopt);
}

TEST_F(TaskCommandsTest, RetryLeavesTasksInOtherStatesAndUnknownIdsAsTheyAre) {
  const std::string id =
      run(outbox::new_outbox_task(outbox(), outbox::TaskContent::text("x"))).value();
  ASSERT_TRUE(run(outbox::process_outbox(outbox())));
  ASSERT_EQ(task(id)->state, "sent");
  // A task that is already sent gives the same null as a real retry; only its unchanged state
  // shows that nothing happened.
  EXPECT_EQ(*retry(id), json(nullptr));
  EXPECT_EQ(task(id)->state, "sent");
  EXPECT_EQ(*retry(new_uuid_v4()), json(nullptr));
  EXPECT_EQ(*cancel(id), json(nullptr));
  EXPECT_EQ(task(id)->state, "sent");
}

TEST_F(TaskCommandsTest, CancelStopsAWaitingTask) {
  const std::string id = failed_task("never mind");
  // A failed task can still be cancelled, unlike the sent one in the test above.
  EXPECT_EQ(*cancel(id), json(nullptr));
  const auto cancelled = task(id);
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_EQ(cancelled->title, "已取消");
}

TEST_F(TaskCommandsTest, CancellingAControlEndsItsSaveAndTheListDropsIt) {
  const std::string request_id = unconfirmed_control();
  ASSERT_EQ(task_list().size(), 1u);
  EXPECT_EQ(task_list()[0]["id"], "control:" + request_id);

  // Unknown controls end the same way and change nothing.
  EXPECT_EQ(*cancel("control:" + new_uuid_v4()), json(nullptr));
  EXPECT_EQ(control_state(request_id), "unconfirmed");

  EXPECT_EQ(*cancel("control:" + request_id), json(nullptr));
  EXPECT_EQ(control_state(request_id), "cancelled");
  // The cancelled row is still in the table, as the state just read shows; the list merely leaves
  // it out.
  EXPECT_EQ(task_list(), json::array());
}

TEST_F(TaskCommandsTest, RetryingAnyControlAsksTheServerAgainForEveryUnconfirmedSave) {
  const std::string request_id = unconfirmed_control();
  // Clears the server's record of requests, so whatever is found below was sent by the retry.
  accounts_->control("DELETE", "/requests");
  // The text after the prefix names no existing control, yet the save is still asked about: for a
  // retry only the prefix counts.
  EXPECT_EQ(*retry("control:whatever follows"), json(nullptr));
  // Checked without waiting, so the question must have reached the server before retry answers.
  EXPECT_FALSE(received("/saves/" + request_id).empty());
}

TEST_F(TaskCommandsTest, ThePrefixIsCaseSensitive) {
  const std::string request_id = unconfirmed_control();
  // Read as an outbox task's id: no such task, nothing changes.
  EXPECT_EQ(*cancel("Control:" + request_id), json(nullptr));
  EXPECT_EQ(*retry("Control:" + request_id), json(nullptr));
  EXPECT_EQ(control_state(request_id), "unconfirmed");
}

TEST_F(TaskCommandsTest, SignedOutBothAnswerSignInFirst) {
  // Ends the session that SetUp began.
  stop(*app_);
  // One id has the prefix and one does not, so both kinds meet the signed-out check.
  for (const auto& answer : {cancel("control:x"), retry("x")}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "请先登录");
  }
}

}  // namespace
}  // namespace vessly::test

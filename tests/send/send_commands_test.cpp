// The send commands on a signed-in runtime: texts at the size limit, the file dialog's
// selection queued as one batch with its message, and the outbox pass each one starts (no
// outbox worker runs here, so a delivery proves the pass).

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/uuid.hpp"
#include "core/file_batch/file_batch.hpp"
#include "src/commands/send_commands.hpp"
#include "src/session/outbox_wake.hpp"
#include "tests/send/send_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;
using platform::ChosenFile;

// Runs the send commands on the fixture's runtime and checks each at three points: the answer it
// gives, the tasks it leaves in the outbox and the items that reach the account server. send_text
// and upload block until the command has finished, while deliveries may come later, so tests poll
// for those with delivered. queue_quietly plants a task beforehand, for tests of whether a command
// moves on work that is not its own. Tests that need a session call sign_in first.
class SendCommandsTest : public SendFixture {
 protected:
  Result<json> send_text(std::string text) {
    return run(commands::send_text(*app_, std::move(text)));
  }
  Result<json> upload() { return run(commands::upload_files(*app_, desktop_.ui(), *dialogs_)); }

  // A text task queued without starting a pass.
  std::string queue_quietly(const std::string& text) {
    // new_outbox_task only stores the task, which then stays where it is until something else runs
    // a pass.
    auto id = run(outbox::new_outbox_task(outbox(), outbox::TaskContent::text(text)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
};

TEST_F(SendCommandsTest, SignedOutNothingIsStoredAndNoDialogIsShown) {
  // An answer is ready in case the dialog does open; the count of dialogs shown then gives it
  // away.
  dialogs_->answer_with(std::vector<ChosenFile>{});
  // Both commands run while the list is built, before the first check.
  for (const auto& answer : {send_text("hello"), upload()}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "请先登录");
  }
  EXPECT_EQ(dialogs_->shown(), 0);
  // No account directory, so no outbox.db, was made.
  const fs::path data = sandbox_.path() / "data";
  EXPECT_TRUE(!fs::exists(data) || fs::is_empty(data));
}

TEST_F(SendCommandsTest, ATextUpToOneMillionBytesIsQueuedAsItIsAndSent) {
  sign_in();
  // 1,000,000 bytes of UTF-8: three-byte characters and one byte more.
  std::string at_limit;
  for (int i = 0; i < 333'333; ++i) at_limit += "字";
  // 333,333 characters of 3 bytes make 999,999 bytes, so this space lands exactly on the limit,
  // which counts bytes and not characters. Being at the end, it also shows that the text is not
  // trimmed.
  at_limit += " ";
  ASSERT_EQ(at_limit.size(), 1'000'000u);
  const auto id = send_text(at_limit);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(id->is_string());
  const std::string task_id = id->get<std::string>();
  EXPECT_TRUE(is_canonical_uuid(task_id));
  const auto stored = task(task_id);
  ASSERT_TRUE(stored);
  // A text's task id doubles as its transfer id, which is why delivered can look the item up by
  // it.
  EXPECT_EQ(stored->transfer_id, task_id);
  EXPECT_TRUE(stored->temporary);
  const auto item = delivered(task_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("text"), at_limit);

  // The nearest sizes outside the range: 0 bytes and 1,000,001 bytes.
  for (const std::string& refused : {std::string(), at_limit + "x"}) {
    const auto answer = send_text(refused);
    ASSERT_FALSE(answer) << refused.size();
    EXPECT_EQ(answer.error().text(), "文字为空或超过 1 MB");
  }
  // Only the first text was ever stored.
  EXPECT_EQ(run(outbox::list_tasks(outbox()))->size(), 1u);
}

TEST_F(SendCommandsTest, ACancelledDialogQueuesNothingButStillRunsAPass) {
  sign_in();
  const std::string waiting = queue_quietly("left for the next pass");
  dialogs_->answer_with(std::vector<ChosenFile>{});
  const auto answer = upload();
  ASSERT_TRUE(answer) << answer.error().text();
  // Cancelling counts as success with an empty list, not as an error.
  EXPECT_EQ(*answer, json::array());
  EXPECT_EQ(dialogs_->shown(), 1);
  EXPECT_TRUE(delivered(waiting));
}

TEST_F(SendCommandsTest, ChosenFilesAreQueuedInTheDialogsOrderAndSent) {
  sign_in();
  const fs::path a = make_file("a.txt", "alpha");
  const fs::path b = make_file("b.txt", "bravo");
  // b comes before a, so the expected order matches neither the names nor the order in which the
  // files were made.
  dialogs_->answer_with(
      std::vector<ChosenFile>{{b, "file://" + b.string()}, {a, "file://" + a.string()}});
  const auto answer = upload();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->size(), 2u);
  const auto first = delivered((*answer)[0].get<std::string>());
  const auto second = delivered((*answer)[1].get<std::string>());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(delivered_bytes(*first), "bravo");
  EXPECT_EQ(delivered_bytes(*second), "alpha");
}

TEST_F(SendCommandsTest, SixFoldersAndAFileGiveTheMessageWithFourDetailsAndSendTheFile) {
  sign_in();
  std::vector<ChosenFile> chosen;
  for (int i = 1; i <= 6; ++i) {
    const fs::path folder = sandbox_.path() / "files" / ("folder" + std::to_string(i));
    fs::create_directories(folder);
    chosen.push_back({folder, {}});
  }
  const fs::path file = make_file("report.pdf", "%PDF-1.7");
  // Index 3 puts the file between folder3 and folder4, so there are refused entries on both sides
  // of it.
  chosen.insert(chosen.begin() + 3, ChosenFile{file, {}});
  dialogs_->answer_with(chosen);
  const auto answer = upload();
  ASSERT_FALSE(answer);
  const std::string reason = file_batch::kTextNotRegularFile;
  // The answer is an error even though one file was queued. All 6 folders are counted, but the
  // details stop at folder4.
  EXPECT_EQ(answer.error().text(), "1 个文件已加入发送队列，6 个未加入。folder1：" + reason +
                                       "；folder2：" + reason + "；folder3：" + reason +
                                       "；folder4：" + reason);
  const auto tasks = run(outbox::list_tasks(outbox()));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  // The error carries no task ids, so the transfer id is read from the outbox.
  const auto item = delivered(*tasks->front().transfer_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(delivered_bytes(*item), "%PDF-1.7");
}

TEST_F(SendCommandsTest, AnEntryThatIsNoLocalFileRefusesTheWholeSelection) {
  sign_in();
  const fs::path a = make_file("a.txt", "alpha");
  // The middle entry has no path, only a URI. The valid files around it must stay out of the
  // outbox too, so one such entry stops the batch on both sides.
  dialogs_->answer_with(
      std::vector<ChosenFile>{{a, {}}, {std::nullopt, "sftp://host/remote.txt"}, {a, {}}});
  const auto answer = upload();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), commands::kTextNotALocalFile);
  EXPECT_TRUE(run(outbox::list_tasks(outbox()))->empty());
}

TEST_F(SendCommandsTest, TheCommandWaitsForTheDialogToClose) {
  sign_in();
  const fs::path a = make_file("late.txt", "late");
  std::optional<Result<json>> answer;
  // upload blocks its caller until the dialog closes, so it gets its own thread and leaves this
  // one free to send a text and close the dialog.
  std::thread caller([&] { answer = upload(); });
  ASSERT_TRUE(wait_for([&] { return dialogs_->is_open(); }));
  // Other commands go on while the dialog is open.
  EXPECT_TRUE(send_text("meanwhile"));
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(dialogs_->close_with({{a, {}}}));
  // After the join, the answer written by the other thread can be read here.
  caller.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->size(), 1u);
}

TEST_F(SendCommandsTest, TheSavesTaskEndsWithAPassOfTheOutbox) {
  sign_in();
  const std::string waiting = queue_quietly("moved on by the saves task");
  // The runtime is passed as a parameter, which the coroutine keeps in its own frame. The saves
  // task is started but not awaited, so run may return before the pass is over and the delivery
  // has to be polled for.
  run([](std::shared_ptr<session::LiveRuntime> runtime) -> boost::asio::awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    session::resume_saves_task(executor, std::move(runtime));
  }(live(*app_)));
  EXPECT_TRUE(delivered(waiting));
}

TEST_F(SendCommandsTest, CopyValueWorksSignedOut) {
  const auto answer = run(commands::copy_value(*app_, "复制"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, json(nullptr));
  EXPECT_EQ(clipboard_->written(), "复制");
}

TEST(BatchMessageTest, CountsEveryFailureButListsTheFirstFour) {
  file_batch::FileBatchResult batch;
  batch.queued = {"id1", "id2"};
  // With no failures the message still states the 0 and ends at the full stop.
  EXPECT_EQ(commands::batch_message(batch), "2 个文件已加入发送队列，0 个未加入。");
  batch.failed = {{"a", "x"}};
  EXPECT_EQ(commands::batch_message(batch), "2 个文件已加入发送队列，1 个未加入。a：x");
  // Five failures: the count says 5, while the fifth, e, is missing from the details.
  batch.failed = {{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}, {"e", "v"}};
  EXPECT_EQ(commands::batch_message(batch),
            "2 个文件已加入发送队列，5 个未加入。a：x；b：y；c：z；d：w");
}

}  // namespace
}  // namespace vessly::test

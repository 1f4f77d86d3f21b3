// Saving local temporary transfers: the pin and its save task, the refusals, what a save that
// cannot be queued leaves behind, the upload through the outbox that retires the transfer as
// saved, and what `resume_saves` does with each pinned transfer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/saves/permanent_saves.hpp"
#include "tests/saves/saves_fixture.hpp"

namespace vessly::test {
namespace {

using LocalSavesTest = SavesTest;

// Checks how a save ties a row in `transfers` to a row in the outbox's `tasks`. The request id
// stored with the pin is also the task's id, so the tests read it with `transfer_state` and use it
// to find, cancel or alter the task. States that a plain save does not lead to are made by editing
// the tables with SQL, after which `save` or `resume` runs and both tables are read back. The
// small coroutines at the top take their arguments by value, so handles and strings live in the
// coroutine frame while the fixture's `run` waits for the result.
awaitable<Result<void>> pass_on(outbox::Outbox outbox) {
  co_return co_await outbox::process_outbox(std::move(outbox));
}

awaitable<Result<void>> cancel_on(outbox::Outbox outbox, std::string id) {
  co_return co_await outbox::cancel_outbox_task(std::move(outbox), std::move(id));
}

// The sweep runs on an object reached through the coordinator, so the frame holds a share of the
// coordinator until the sweep is done.
awaitable<Result<void>> sweep_on(std::shared_ptr<Coordinator> coordinator) {
  co_return co_await coordinator->temporary().sweep_temporary_store();
}

awaitable<void> stop_on(outbox::Outbox outbox) { co_await outbox::stop_outbox(std::move(outbox)); }

// A failed ASSERT_TRUE returns from this helper only, which keeps the dereferences below from
// running on an error; the calling test goes on. The item is absent because the server has not
// created one at this point.
void expect_queued(const Result<SaveResult>& saved) {
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, "pending");
  EXPECT_EQ(saved->message, "已加入保存队列");
  EXPECT_FALSE(saved->item);
}

TEST_F(LocalSavesTest, SavingTwicePinsOnceAndQueuesOneTaskUnderTheSaveRequest) {
  const TransferManifest m = received_text("keep this note");

  expect_queued(save(m.transfer_id));
  // `transfer_state` gives an empty vector when the row is missing, so the size is asserted before
  // anything is indexed.
  const std::vector<std::string> first = transfer_state(m.transfer_id);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "pinned");
  const std::string request = first[1];
  EXPECT_TRUE(is_canonical_uuid(request));

  // The second save finds the stored request: nothing new is written or queued.
  expect_queued(save(m.transfer_id));
  EXPECT_EQ(transfer_state(m.transfer_id), (std::vector<std::string>{"pinned", request}));

  // Columns come back as text, so the integer flag `temporary` is compared with "0". It is 0
  // although the source is a temporary transfer: the task uploads a permanent item.
  Rows rows = tasks("SELECT id,kind,text,temporary,transfer_id,title,state FROM tasks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{request, "text", "keep this note", "0",
                                               m.transfer_id, m.title, "pending"}));
}

TEST_F(LocalSavesTest, SavingAFileQueuesItsPayloadUnderTheManifestsNameAndType) {
  const TransferManifest m = received_file(std::string(5000, 'x'));
  expect_queued(save(m.transfer_id));
  Rows rows = tasks("SELECT kind,filename,mime,size_bytes,temporary,transfer_id,title FROM tasks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"file", "report.bin", "application/x-report",
                                               "5000", "0", m.transfer_id, "report.bin"}));
}

TEST_F(LocalSavesTest, RefusesWhatCannotBeSavedAndWritesNothing) {
  // Registered only: the manifest promises 10 bytes, but none were appended and the transfer was
  // not completed.
  const TransferManifest arriving = received_file("half of it", /*complete=*/false);
  const TransferManifest outgoing = text_manifest("on its way");
  ASSERT_TRUE(run(coordinator_->temporary().register_transfer(outgoing)));
  // The row is moved to this status by hand, because registering and completing are the only steps
  // used here and neither is meant to yield an outgoing transfer for a save.
  transfers_sql("UPDATE transfers SET status='outgoing' WHERE id=?",
                {db::Value(outgoing.transfer_id)});
  const TransferManifest gone = received_text("gone");
  // With the manifest set to NULL there is nothing left to read the content from, so the refusal
  // has to rest on the rest of the row.
  transfers_sql("UPDATE transfers SET status='expired',manifest=NULL WHERE id=?",
                {db::Value(gone.transfer_id)});

  struct Case {
    std::string id;
    std::string code;
  };
  // A malformed id and a well-formed but unknown one get different codes, so the shape of the id
  // is told apart from a failed lookup. Outgoing and expired transfers share one code.
  const std::vector<Case> cases = {
      {"not a uuid", "INVALID_INPUT"},
      {new_uuid_v4(), "NOT_FOUND"},
      {arriving.transfer_id, "INCOMPLETE"},
      {outgoing.transfer_id, "EXPIRED"},
      {gone.transfer_id, "EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto saved = save(c.id);
    // Fatal on purpose of access: `error()` on the next line is only meaningful when the save
    // failed.
    ASSERT_FALSE(saved);
    EXPECT_EQ(code_of(saved.error()), c.code);
  }
  EXPECT_TRUE(tasks("SELECT id FROM tasks").empty());
  // A refusal must not leave a request behind either, because a stored request is what a repeated
  // save picks up and what keeps a transfer pinned.
  EXPECT_TRUE(transfers("SELECT id FROM transfers WHERE save_request IS NOT NULL").empty());
}

TEST_F(LocalSavesTest, ATruncatedPayloadIsIncompleteAndStaysCompleted) {
  const TransferManifest m = received_file(std::string(4096, 'y'));
  // The file is cut after completion, so the row still says completed and the manifest still says
  // 4096 bytes. Only a look at the payload itself, now 100 bytes long, can reveal the loss.
  std::filesystem::resize_file(payload(m.transfer_id), 100);

  auto saved = save(m.transfer_id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(code_of(saved.error()), "INCOMPLETE");
  EXPECT_EQ(transfer_state(m.transfer_id), (std::vector<std::string>{"completed", "NULL"}));
  EXPECT_TRUE(tasks("SELECT id FROM tasks").empty());
}

TEST_F(LocalSavesTest, ASaveThatCanNeverBeQueuedIsReportedAndUnpinned) {
  // A stored manifest that reads but no longer passes its checks (a title past its limit).
  TransferManifest m = received_text("note with a bad title");
  // The title is spoiled in a copy and written straight to the row, so the transfer itself was
  // received and completed normally and the stored manifest is the only thing wrong with it.
  TransferManifest broken = m;
  broken.title = std::string(600, 't');
  transfers_sql("UPDATE transfers SET manifest=? WHERE id=?",
                {db::Value(write_transfer_manifest(broken)), db::Value(m.transfer_id)});

  auto saved = save(m.transfer_id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(code_of(saved.error()), "INVALID_INPUT");
  // It expires again like any completed transfer.
  EXPECT_EQ(transfer_state(m.transfer_id), (std::vector<std::string>{"completed", "NULL"}));
  EXPECT_TRUE(tasks("SELECT id FROM tasks").empty());
}

TEST_F(LocalSavesTest, ASaveThatCannotBeQueuedYetIsReportedAndStaysPinnedForTheNextResume) {
  const TransferManifest m = received_text("after a sign-out");
  // Signed out: the outbox takes no task, but the transfer must still not expire.
  run(stop_on(outbox_));
  auto saved = save(m.transfer_id);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "账号已退出");
  // Unlike a manifest that fails its checks, a stopped outbox says nothing against the transfer,
  // so the pin and its request survive the reported error. `state[1]` is kept to compare with the
  // task queued after the reopening.
  const std::vector<std::string> state = transfer_state(m.transfer_id);
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0], "pinned");

  // The next runtime's resume queues the task under the stored request.
  outbox_ = outbox::Outbox();
  // The old outbox, replaced just above, was given this coordinator as well, so both handles are
  // let go before `open` opens the same account directory again.
  coordinator_.reset();
  open(server_->base_url());
  ASSERT_TRUE(resume()) << "resume";
  // The id equals the request read before the reopening, which shows that `resume` reuses the
  // stored request and does not make a new one.
  EXPECT_EQ(tasks("SELECT id,state FROM tasks"),
            (Rows{{state[1], "pending"}}));
}

TEST_F(LocalSavesTest, TheUploadOfASavedFileRetiresItsTransferAsSaved) {
  const std::string bytes(300'000, 'z');
  const TransferManifest m = received_file(bytes);
  expect_queued(save(m.transfer_id));
  const std::string request = transfer_state(m.transfer_id)[1];

  // One pass takes the task from pending to sent and also settles the transfer; no separate resume
  // is needed for that.
  auto passed = run(pass_on(outbox_));
  ASSERT_TRUE(passed) << passed.error().text();
  EXPECT_EQ(tasks("SELECT state FROM tasks WHERE id=?", {db::Value(request)}),
            (Rows{{"sent"}}));

  // The server holds a permanent item of the transfer, with the file's bytes.
  bool found = false;
  for (const auto& item : server_->control("GET", "/items")) {
    // The null default makes items that lack the key compare unequal and be skipped, where `at`
    // would throw.
    if (item.value("transfer_id", nlohmann::json()) != m.transfer_id) continue;
    found = true;
    // A null expiry is what marks the item as permanent.
    EXPECT_TRUE(item.at("expires_at").is_null());
    EXPECT_EQ(item.at("size_bytes"), bytes.size());
    EXPECT_EQ(item.at("filename"), "report.bin");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "saved");
  // The local bytes are gone once the server has them, while the `transfers` row stays with its
  // new status.
  EXPECT_FALSE(std::filesystem::exists(payload(m.transfer_id)));
  EXPECT_EQ(control("SELECT count(*) FROM saved_results WHERE transfer_id=?",
                    {db::Value(m.transfer_id)}),
            (Rows{{"1"}}));
  // A resume afterwards finds nothing pinned.
  EXPECT_TRUE(resume());
}

TEST_F(LocalSavesTest, APinnedTransferOutlivesItsExpiryUntilItsSaveIsCancelled) {
  const TransferManifest m = received_text("cancel me later");
  expect_queued(save(m.transfer_id));
  const std::string request = transfer_state(m.transfer_id)[1];

  // The transfer expires 600 seconds after it was received, so this puts the coordinator's clock
  // 3000 seconds past that. Without the pin the sweep would expire it. The outbox's clock does not
  // move.
  set_now(now() + 3600);
  ASSERT_TRUE(run(sweep_on(coordinator_)));
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "pinned");

  // The outbox's cancellation unpins it; the next sweep expires it by its old expiry.
  ASSERT_TRUE(run(cancel_on(outbox_, request)));
  EXPECT_EQ(transfer_state(m.transfer_id)[0], "expired");
}

TEST_F(LocalSavesTest, ResumeFinishesEachPinnedTransferByTheStateOfItsTask) {
  const TransferManifest unqueued = received_text("no task yet");
  const TransferManifest sent = received_text("its task was sent");
  const TransferManifest cancelled = received_text("its task was cancelled");
  const TransferManifest working = received_text("its task is uploading");
  for (const auto* m : {&unqueued, &sent, &cancelled, &working}) {
    expect_queued(save(m->transfer_id));
  }
  // Reads the request from the row at each call. For the cancelled transfer this works only before
  // `resume`, which clears its request; the unqueued one stays pinned and can be asked again
  // afterwards.
  auto request_of = [&](const TransferManifest& m) { return transfer_state(m.transfer_id)[1]; };
  // Leaves a pin with no task, as when the pin was stored but the queueing never happened.
  tasks_sql("DELETE FROM tasks WHERE id=?", {db::Value(request_of(unqueued))});
  // Leaves a finished upload whose transfer was not yet retired; no upload runs in this test, so
  // "saved" below can come only from this task state.
  tasks_sql("UPDATE tasks SET state='sent' WHERE id=?", {db::Value(request_of(sent))});
  tasks_sql("UPDATE tasks SET state='cancelled' WHERE id=?", {db::Value(request_of(cancelled))});
  tasks_sql("UPDATE tasks SET state='uploading' WHERE id=?", {db::Value(request_of(working))});

  ASSERT_TRUE(resume());
  EXPECT_EQ(tasks("SELECT state FROM tasks WHERE id=?", {db::Value(request_of(unqueued))}),
            (Rows{{"pending"}}));
  EXPECT_EQ(transfer_state(unqueued.transfer_id)[0], "pinned");
  EXPECT_EQ(transfer_state(sent.transfer_id)[0], "saved");
  // A cancelled task gives up the save: the pin and request go, and the transfer can expire or be
  // saved afresh.
  EXPECT_EQ(transfer_state(cancelled.transfer_id), (std::vector<std::string>{"completed", "NULL"}));
  // A task under way is left to the outbox, so its transfer keeps the pin.
  EXPECT_EQ(transfer_state(working.transfer_id)[0], "pinned");
}

TEST_F(LocalSavesTest, ResumeDropsASaveThatCannotBeQueuedAndGoesOn) {
  const TransferManifest broken = received_text("bad title");
  const TransferManifest fine = received_text("fine");
  expect_queued(save(broken.transfer_id));
  expect_queued(save(fine.transfer_id));
  // Both transfers are still pinned but have no task, so `resume` must queue each again. The
  // manifest is spoiled only after the save, since a save would have refused it and left no pin.
  tasks_sql("DELETE FROM tasks");
  TransferManifest bad = broken;
  bad.title = std::string(600, 't');
  transfers_sql("UPDATE transfers SET manifest=? WHERE id=?",
                {db::Value(write_transfer_manifest(bad)), db::Value(broken.transfer_id)});

  // The call as a whole succeeds although one transfer cannot be queued; an error here would let
  // one bad manifest hold up the others.
  ASSERT_TRUE(resume());
  EXPECT_EQ(tasks("SELECT transfer_id FROM tasks"), (Rows{{fine.transfer_id}}));
}

TEST_F(LocalSavesTest, ResumeRefusesOnceTheSessionHasEnded) {
  // Nothing is pinned in this test, so the refusal comes from the stopped outbox itself and not
  // from a transfer that failed to queue.
  run(stop_on(outbox_));
  auto resumed = resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().text(), "账号已退出");
}

TEST(SaveResultJson, HoldsTheItemOrNullBesideTheStateAndMessage) {
  SaveResult pending{std::nullopt, "pending", "已加入保存队列"};
  // Comparing the dumped text also fixes the key order, and shows that a missing item is written
  // as null, not left out.
  EXPECT_EQ(save_result_json(pending).dump(),
            R"({"state":"pending","message":"已加入保存队列","item":null})");
  Item item;
  item.id = "a";
  item.kind = "text";
  item.title = "t";
  SaveResult saved{item, "saved", "已保存到服务器"};
  const nlohmann::ordered_json value = save_result_json(saved);
  EXPECT_EQ(value.at("item").dump(), item_to_value(item).dump());
  EXPECT_EQ(value.at("state"), "saved");
}

}  // namespace
}  // namespace vessly::test

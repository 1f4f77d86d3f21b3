// Reading, listing, finishing, cancelling and retrying tasks, and what cancelling asks of the
// coordinator attached to the outbox.

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/temporary/temporary_store.hpp"
#include "tests/outbox/outbox_fixture.hpp"

namespace vessly::outbox::test {
namespace {

using vessly::test::read_file;
using vessly::test::write_file;

constexpr const char* kUserId = "0b4f1c9e-3f57-4d7b-9a51-2c8e9d7a6b10";

const std::string_view kAllStates[] = {task_state::kPending,        task_state::kUploading,
                                       task_state::kWaitingNetwork, task_state::kNeedsLogin,
                                       task_state::kFailed,         task_state::kExpired,
                                       task_state::kSent,           task_state::kCancelled};

bool is_finished(std::string_view state) {
  return state == task_state::kSent || state == task_state::kCancelled;
}

class TasksTest : public OutboxTest {
 protected:
  std::string must_send_file(const std::string& name, std::string_view bytes) {
    auto id = send_file(chosen_file(name, bytes), "text/plain");
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  // A permanent task, as the upload of a saved item is queued.
  std::string must_queue_permanent(std::string text, std::optional<std::string> transfer_id) {
    NewTask task;
    task.id = new_uuid_v4();
    task.content = TaskContent::text(std::move(text));
    task.transfer_id = std::move(transfer_id);
    task.temporary = false;
    auto id = run(enqueue_task(outbox(), task));
    EXPECT_TRUE(id) << id.error().text();
    return task.id;
  }
};

TEST_F(TasksTest, GetTaskReadsTheSummaryOrNothing) {
  const std::string id = must_send_file("notes.txt", "12345");
  sql("UPDATE tasks SET state='failed',error='server busy' WHERE id=?", {db::Value(id)});
  auto task = run(get_task(outbox(), id));
  ASSERT_TRUE(task) << task.error().text();
  ASSERT_TRUE(*task);
  OutboxTask expected;
  expected.id = id;
  expected.state = "failed";
  expected.error = "server busy";
  expected.title = "notes.txt";
  expected.size_bytes = 5;
  expected.transfer_id = id;
  expected.temporary = true;
  EXPECT_EQ(**task, expected);

  auto missing = run(get_task(outbox(), new_uuid_v4()));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(TasksTest, ListHoldsEveryUnfinishedTaskAndTheHundredNewestFinishedOnes) {
  struct Known {
    std::string id;
    std::int64_t created_at;
    int order;  // insertion order, as rowid counts
    bool finished;
  };
  std::vector<Known> known;
  int order = 0;
  auto add = [&](std::int64_t at, bool finished) {
    set_time(at);
    const std::string id = must_send_text(fmt::format("task {}", order));
    if (finished) {
      if (order % 2 == 0) {
        ASSERT_TRUE(run(mark_task_sent(outbox(), id)));
      } else {
        ASSERT_TRUE(run(cancel_outbox_task(outbox(), id)));
      }
    }
    known.push_back(Known{id, at, order++, finished});
  };
  // Old unfinished tasks stay however old they are.
  for (int i = 0; i < 3; ++i) add(kStartSeconds, false);
  // The newest creation time, but among the first finished rows inserted: left out.
  add(kStartSeconds + 100'000, true);
  for (int i = 0; i < 104; ++i) add(kStartSeconds + 1 + i / 2, true);  // pairs share a time
  // Inserted last with the oldest time: kept, and listed last.
  add(kStartSeconds - 500, true);

  auto listed = run(list_tasks(outbox()));
  ASSERT_TRUE(listed) << listed.error().text();

  std::vector<Known> finished;
  std::vector<Known> expected;
  for (const auto& k : known) (k.finished ? finished : expected).push_back(k);
  // The 100 finished rows inserted last.
  expected.insert(expected.end(), finished.end() - 100, finished.end());
  std::sort(expected.begin(), expected.end(), [](const Known& a, const Known& b) {
    return std::tie(a.created_at, a.order) > std::tie(b.created_at, b.order);
  });
  ASSERT_EQ(listed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*listed)[i].id, expected[i].id) << "position " << i;
  }
  EXPECT_EQ(listed->size(), 103u);
  EXPECT_EQ(listed->back().id, known.back().id);
  const auto left_out = known[3].id;
  EXPECT_TRUE(std::none_of(listed->begin(), listed->end(),
                           [&](const OutboxTask& t) { return t.id == left_out; }));
}

TEST_F(TasksTest, ListFailsWholeOnADatabaseError) {
  must_send_text("one");
  sql("DROP TABLE tasks");
  auto listed = run(list_tasks(outbox()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "no such table: tasks");
}

TEST_F(TasksTest, SentTemporaryTaskLosesItsContentAndCopy) {
  const std::string id = must_send_file("clip.txt", "clip");
  sql("UPDATE tasks SET state='uploading',error='x',sha256='ab' WHERE id=?", {db::Value(id)});
  ASSERT_TRUE(run(mark_task_sent(outbox(), id)));
  auto row = raw(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "sent");
  EXPECT_EQ(row->title, "已发送");
  EXPECT_EQ(row->text, std::nullopt);
  EXPECT_EQ(row->filename, std::nullopt);
  EXPECT_EQ(row->mime, std::nullopt);
  EXPECT_EQ(row->sha256, std::nullopt);
  EXPECT_EQ(row->error, std::nullopt);
  EXPECT_EQ(row->size_bytes, 4);
  // The copy goes on the blocking pool after the call has returned.
  EXPECT_TRUE(vessly::test::wait_for([&] { return !std::filesystem::exists(pending(id)); }));
}

TEST_F(TasksTest, SentPermanentTaskKeepsItsContent) {
  const std::string id = must_queue_permanent("kept text", new_uuid_v4());
  ASSERT_TRUE(run(mark_task_sent(outbox(), id)));
  auto row = raw(id);
  EXPECT_EQ(row->state, "sent");
  EXPECT_EQ(row->text, "kept text");
  EXPECT_EQ(row->title, "kept text");
}

TEST_F(TasksTest, MarkSentFinishesEveryStateButCancelled) {
  for (auto state : kAllStates) {
    const std::string id = must_send_text("t");
    set_state(id, state);
    ASSERT_TRUE(run(mark_task_sent(outbox(), id))) << state;
    EXPECT_EQ(raw(id)->state, state == task_state::kCancelled ? "cancelled" : "sent") << state;
  }
}

TEST_F(TasksTest, MarkSentOnACancelledTaskStillRemovesItsCopy) {
  const std::string id = must_send_file("c.txt", "c");
  ASSERT_TRUE(run(cancel_outbox_task(outbox(), id)));
  write_file(pending(id), "stray");
  ASSERT_TRUE(run(mark_task_sent(outbox(), id)));
  EXPECT_EQ(raw(id)->state, "cancelled");
  EXPECT_EQ(raw(id)->title, "已取消");
  EXPECT_TRUE(vessly::test::wait_for([&] { return !std::filesystem::exists(pending(id)); }));
}

TEST_F(TasksTest, FailedUpdatesLeaveThePendingCopy) {
  const std::string id = must_send_file("keep.txt", "keep");
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT,'locked row'); END");
  auto sent = run(mark_task_sent(outbox(), id));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "locked row");
  auto cancelled = run(cancel_outbox_task(outbox(), id));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "locked row");
  EXPECT_EQ(read_file(pending(id)), "keep");
  EXPECT_EQ(raw(id)->state, "pending");
}

TEST_F(TasksTest, CancelClearsTheTaskFromEveryUnfinishedState) {
  for (auto state : kAllStates) {
    if (is_finished(state)) continue;
    const std::string id = must_send_file("f.txt", "file body");
    sql("UPDATE tasks SET state=?,error='e',sha256='s' WHERE id=?",
        {db::Value(std::string(state)), db::Value(id)});
    ASSERT_TRUE(run(cancel_outbox_task(outbox(), id))) << state;
    auto row = raw(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "cancelled") << state;
    EXPECT_EQ(row->title, "已取消");
    EXPECT_EQ(row->error, std::nullopt);
    EXPECT_EQ(row->sha256, std::nullopt);
    EXPECT_EQ(row->text, std::nullopt);
    EXPECT_EQ(row->filename, std::nullopt);
    EXPECT_EQ(row->mime, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(pending(id))) << state;
  }
}

TEST_F(TasksTest, CancellingAFinishedOrUnknownTaskChangesNothing) {
  const std::string sent = must_send_text("done");
  ASSERT_TRUE(run(mark_task_sent(outbox(), sent)));
  const std::string cancelled = must_send_text("gone");
  ASSERT_TRUE(run(cancel_outbox_task(outbox(), cancelled)));
  // A file of the sent task's name shows that nothing after the update ran.
  write_file(pending(sent), "untouched");

  for (const auto& id : {sent, cancelled, new_uuid_v4(), std::string("not-a-task")}) {
    auto r = run(cancel_outbox_task(outbox(), id));
    EXPECT_TRUE(r) << id << ": " << r.error().text();
  }
  EXPECT_EQ(raw(sent)->state, "sent");
  EXPECT_EQ(raw(sent)->title, "已发送");
  EXPECT_EQ(raw(cancelled)->state, "cancelled");
  EXPECT_TRUE(std::filesystem::exists(pending(sent)));
}

TEST_F(TasksTest, CancelEndsTheSendInProgressAndLeavesItsEntry) {
  const std::string id = must_send_text("in flight");
  const std::string other = must_send_text("other");
  auto tokens = on_runtime([&] {
    CancellationToken send = outbox().cancel().child();
    CancellationToken other_send = outbox().cancel().child();
    outbox().send_state().insert(id, send);
    outbox().send_state().insert(other, other_send);
    return std::make_pair(send, other_send);
  });
  ASSERT_TRUE(run(cancel_outbox_task(outbox(), id)));
  on_runtime([&] {
    EXPECT_TRUE(tokens.first.is_cancelled());
    EXPECT_FALSE(tokens.second.is_cancelled());
    EXPECT_FALSE(outbox().cancel().is_cancelled());
    // The pass that owns the entry removes it.
    EXPECT_EQ(outbox().send_state().size(), 2u);
    outbox().send_state().remove(id);
    outbox().send_state().remove(other);
  });
}

TEST_F(TasksTest, RetryPutsOnlyStoppedTasksBackToPending) {
  for (auto state : kAllStates) {
    const std::string id = must_send_text("again");
    sql("UPDATE tasks SET state=?,error='last error' WHERE id=?",
        {db::Value(std::string(state)), db::Value(id)});
    const bool retried = state == task_state::kFailed || state == task_state::kWaitingNetwork ||
                         state == task_state::kNeedsLogin;
    auto r = run(retry_outbox_task(outbox(), id));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, retried) << state;
    auto row = raw(id);
    EXPECT_EQ(row->state, retried ? "pending" : std::string(state)) << state;
    EXPECT_EQ(row->error, retried ? std::nullopt : std::optional<std::string>("last error"));
  }
  auto unknown = run(retry_outbox_task(outbox(), new_uuid_v4()));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(TasksTest, SummaryReaderTakesColumnsByName) {
  // The readers and the statements name the same columns.
  EXPECT_STREQ(kTaskSummaryColumns, "id,state,error,title,size_bytes,transfer_id,temporary");
  EXPECT_STREQ(kTaskRowColumns,
               "id,kind,text,filename,mime,size_bytes,transfer_id,temporary,title,sha256");
}

// ---- With the runtime's coordinator attached ----

TransferManifest text_manifest(const std::string& transfer_id, const std::string& text) {
  TransferManifest m;
  m.transfer_id = transfer_id;
  m.kind = "text";
  m.title = "t";
  m.text = text;
  m.size_bytes = static_cast<std::int64_t>(text.size());
  m.sha256 = sha256_hex(text);
  return m;
}

auto pin_job(std::string transfer_id, std::string request) {
  return [id = std::move(transfer_id), req = std::move(request)](db::Connection& c) {
    return c.execute("UPDATE transfers SET status='pinned',save_request=? WHERE id=?",
                     {db::Value(req), db::Value(id)});
  };
}

// Pins a transfer for a save request, as a permanent save does, under the store lock.
awaitable<Result<std::int64_t>> pin_for_save(std::shared_ptr<Coordinator> coordinator,
                                             std::string transfer_id, std::string request) {
  auto held = co_await coordinator->temporary().lock();
  if (!held) co_return held.error();
  auto job = pin_job(std::move(transfer_id), std::move(request));
  co_return co_await held->pool().run(std::move(job));
}

class CancelWithCoordinatorTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    auto coordinator = run(open_coordinator(account(), kUserId, api::ServerSession(),
                                            unix_seconds_clock(clock_), blocking_, clock_));
    ASSERT_TRUE(coordinator) << coordinator.error().text();
    coordinator_ = *coordinator;
    run(outbox().coordinator().attach(coordinator_));
  }
  void TearDown() override { coordinator_.reset(); }

  std::string status_of(const std::string& transfer_id) {
    auto r = run(coordinator_->temporary().get_transfer_receipt(transfer_id));
    return r ? r->status : r.error().text();
  }
  std::int64_t settled(const std::string& transfer_id) {
    auto r =
        run(read_scalar(coordinator_->pool_handle(),
                        "SELECT settled FROM deliveries WHERE transfer_id='" + transfer_id + "'"));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : -1;
  }

  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(CancelWithCoordinatorTest, TemporaryTaskDeletesItsTransferAndSettlesItsDelivery) {
  const std::string id = must_send_file("t.txt", "payload");
  ASSERT_TRUE(run(coordinator_->temporary().register_transfer(text_manifest(id, "payload"))));
  ASSERT_TRUE(
      run(coordinator_->record_peer_delivery(id, "lan", new_uuid_v4(), kStartSeconds + 600)));
  ASSERT_EQ(settled(id), 0);

  ASSERT_TRUE(run(cancel_outbox_task(outbox(), id)));
  EXPECT_EQ(status_of(id), "deleted");
  EXPECT_EQ(settled(id), 1);
  EXPECT_EQ(raw(id)->state, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(pending(id)));
}

TEST_F(CancelWithCoordinatorTest, PermanentTaskUnpinsItsSavedTransfer) {
  const std::string transfer = new_uuid_v4();
  ASSERT_TRUE(run(coordinator_->temporary().register_transfer(text_manifest(transfer, "keep me"))));
  ASSERT_TRUE(
      run(coordinator_->temporary().complete_transfer_via(transfer, "lan", kStartSeconds + 600)));
  const std::string request = must_queue_permanent("keep me", transfer);
  auto pinned = run(pin_for_save(coordinator_, transfer, request));
  ASSERT_TRUE(pinned) << pinned.error().text();
  ASSERT_EQ(status_of(transfer), "pinned");

  ASSERT_TRUE(run(cancel_outbox_task(outbox(), request)));
  EXPECT_EQ(status_of(transfer), "completed");
  EXPECT_EQ(raw(request)->state, "cancelled");
}

TEST_F(CancelWithCoordinatorTest, TemporaryTaskWithoutTransferIdTouchesNoTransfer) {
  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::text("old row");
  task.temporary = true;
  ASSERT_TRUE(run(enqueue_task(outbox(), task)));
  ASSERT_TRUE(run(coordinator_->temporary().register_transfer(text_manifest(task.id, "old row"))));
  ASSERT_TRUE(run(cancel_outbox_task(outbox(), task.id)));
  EXPECT_EQ(status_of(task.id), "pending");
}

TEST_F(CancelWithCoordinatorTest, FirstCoordinatorErrorIsTheResultAndTheCopyStays) {
  const std::string id = must_send_file("t.txt", "payload");
  ASSERT_TRUE(run(coordinator_->temporary().register_transfer(text_manifest(id, "payload"))));
  ASSERT_TRUE(run(run_sql(coordinator_->pool_handle(), "DROP TABLE deliveries", {})));

  auto r = run(cancel_outbox_task(outbox(), id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such table: deliveries");
  // What ran before the failure stays done.
  EXPECT_EQ(raw(id)->state, "cancelled");
  EXPECT_EQ(status_of(id), "deleted");
  EXPECT_EQ(read_file(pending(id)), "payload");
}

}  // namespace
}  // namespace vessly::outbox::test

// Drops on the main window's view, as the shell hands them over: the "file-drop" events the
// page hears, with their owner, the one batch at a time, and the files at the account server.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/mutex.hpp"
#include "core/file_batch/file_batch.hpp"
#include "src/file_drop/file_drop.hpp"
#include "tests/send/send_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;
using platform::DragPhase;

// Tests feed drag events in with drag() and read the answers from the shell's log of "file-drop"
// events. Holding the enqueue lock in between freezes a batch at a known point.
class FileDropTest : public SendFixture {
 protected:
  // The view is "main" and the path list empty unless a test says otherwise. The call returns once
  // the handler has, while a started batch goes on by itself, so its later events need
  // events_when().
  void drag(DragPhase phase, std::vector<fs::path> paths = {}, std::string label = "main") {
    run([](std::shared_ptr<app::Runtime> app, std::string view,
           platform::WebViewDragEvent event) -> boost::asio::awaitable<void> {
      // The handler gets the executor this coroutine is running on.
      const auto executor = co_await boost::asio::this_coro::executor;
      file_drop::on_webview_drag_drop(app, executor, view, event);
    }(app_, std::move(label), platform::WebViewDragEvent{phase, std::move(paths)}));
  }

  std::vector<json> events() {
    std::vector<json> payloads;
    for (const auto& event : shell_->events_named("file-drop")) payloads.push_back(event.payload);
    return payloads;
  }

  // The events once there are `count` of them.
  std::vector<json> events_when(std::size_t count) {
    // Reaching at least the count is enough, so surplus events stay in the returned list, where
    // comparing all of it catches them. EXPECT is used since the fatal ASSERT macros do not
    // compile in a function that returns a value.
    EXPECT_TRUE(wait_for([&] { return events().size() >= count; })) << json(events()).dump();
    return events();
  }

  json owner() { return {{"server", accounts_->base_url()}, {"user_id", user_.at("id")}}; }

  static json phase(const char* name) { return {{"phase", name}}; }

  // A batch that ran carries no "error" key; a batch refused as a whole, built by refused() below,
  // does.
  json finished(std::size_t queued, json failed) {
    return {{"phase", "finished"}, {"owner", owner()}, {"queued", queued}, {"failed", failed}};
  }

  json refused(json who, const char* error) {
    return {{"phase", "finished"},
            {"owner", who},
            {"queued", 0},
            {"failed", json::array()},
            {"error", error}};
  }

  // Holds the outbox's enqueue lock, so that a batch waits at its first file.
  AsyncMutex::Guard hold_enqueues() {
    return run([](outbox::Outbox box) -> boost::asio::awaitable<AsyncMutex::Guard> {
      auto guard = co_await box.enqueue_lock().lock();
      // Moving the guard out lets the lock outlive this coroutine; it stays taken until let_go()
      // unlocks it.
      co_return std::move(*guard);
    }(outbox()));
  }
  void let_go(AsyncMutex::Guard guard) {
    run([](AsyncMutex::Guard held) -> boost::asio::awaitable<void> {
      held.unlock();
      co_return;
    }(std::move(guard)));
  }
};

TEST_F(FileDropTest, ADragOverTheWindowAndAwayQueuesNothing) {
  sign_in();
  drag(DragPhase::enter);
  drag(DragPhase::over);
  drag(DragPhase::leave);
  // "over" produces no event of its own.
  EXPECT_EQ(events(), (std::vector<json>{phase("enter"), phase("leave")}));
  EXPECT_TRUE(run(outbox::list_tasks(outbox()))->empty());
}

TEST_F(FileDropTest, TwoDroppedFilesAreQueuedAsOneBatchAndSent) {
  sign_in();
  const fs::path a = make_file("a.txt", "alpha");
  const fs::path b = make_file("b.txt", "bravo");
  drag(DragPhase::enter);
  drag(DragPhase::drop, {a, b});
  const auto seen = events_when(4);
  // The drop itself sends "leave" first, ending the hover, and only then do the two batch events
  // follow.
  EXPECT_EQ(seen, (std::vector<json>{phase("enter"),
                                     phase("leave"),
                                     {{"phase", "preparing"}, {"owner", owner()}},
                                     finished(2, json::array())}));
  const auto tasks = run(outbox::list_tasks(outbox()));
  ASSERT_EQ(tasks->size(), 2u);
  for (const auto& task : *tasks) EXPECT_TRUE(delivered(*task.transfer_id));
}

TEST_F(FileDropTest, AFolderIsRefusedByNameAndTheFileBesideItQueued) {
  sign_in();
  const fs::path folder = sandbox_.path() / "files" / "Photos";
  fs::create_directories(folder);
  const fs::path file = make_file("note.txt", "n");
  // The same path twice counts once.
  drag(DragPhase::drop, {folder, file, file});
  // No "enter" was sent here, so three events are due: "leave", "preparing" and "finished".
  const auto seen = events_when(3);
  ASSERT_EQ(seen.size(), 3u);
  // The folder is listed by its bare name and not its path, and the repeated file counts once,
  // which makes queued 1.
  EXPECT_EQ(
      seen[2],
      finished(1, json::array({{{"name", "Photos"}, {"error", file_batch::kTextNotRegularFile}}})));
  // A refusal of a single file stays in the "failed" list and does not turn into an error of the
  // batch.
  EXPECT_FALSE(seen[2].contains("error"));
}

// Without a session there is no owner to name, and "preparing" is left out because no batch
// begins.
TEST_F(FileDropTest, SignedOutTheDropIsRefusedWithoutAnOwner) {
  drag(DragPhase::drop, {make_file("a.txt", "a")});
  EXPECT_EQ(events_when(2),
            (std::vector<json>{phase("leave"), refused(nullptr, "请先登录后再拖入文件")}));
}

TEST_F(FileDropTest, ADroppedTextOrADragOverAnotherViewSaysNoMore) {
  sign_in();
  drag(DragPhase::enter, {}, "preview");
  drag(DragPhase::drop, {make_file("a.txt", "a")}, "preview");
  drag(DragPhase::drop);
  // Both events for the "preview" view are ignored. The drop without paths, as for a dropped text,
  // ends the hover on the main view and starts no batch.
  EXPECT_EQ(events(), std::vector<json>{phase("leave")});
}

TEST_F(FileDropTest, ASecondDropWhileTheFirstBatchRunsIsRefusedAndTheFirstGoesOn) {
  sign_in();
  // The lock must be held before the first drop; otherwise that batch could finish before the
  // second drop arrives.
  auto held = hold_enqueues();
  drag(DragPhase::drop, {make_file("first.txt", "1")});
  drag(DragPhase::drop, {make_file("second.txt", "2")});
  // The first drop gives "leave" and "preparing", the second "leave" and the refusal, so index 3
  // is the refusal. It comes while the first batch still waits.
  EXPECT_EQ(events_when(4)[3], refused(owner(), "正在加入上一批文件，请稍后再拖入"));
  let_go(std::move(held));
  EXPECT_EQ(events_when(5)[4], finished(1, json::array()));
  // The gate is free again.
  drag(DragPhase::drop, {make_file("third.txt", "3")});
  // After five events the third drop adds "leave", "preparing" and "finished", the last at index
  // 7.
  EXPECT_EQ(events_when(8)[7], finished(1, json::array()));
}

TEST_F(FileDropTest, ABatchWhoseSessionEndsMeanwhileTellsNothingMore) {
  sign_in();
  auto held = hold_enqueues();
  drag(DragPhase::drop, {make_file("first.txt", "1")});
  // The cancel comes while the batch waits for the lock, and the lock is released only afterwards,
  // so the batch cannot queue its file before it sees the end of the session.
  run([](outbox::Outbox box) -> boost::asio::awaitable<void> {
    box.cancel().cancel();
    co_return;
  }(outbox()));
  let_go(std::move(held));
  // The batch ends and gives its permit back without a word.
  EXPECT_TRUE(wait_for([&] {
    // The gate's one permit being available again is the sign that the batch is over, as no event
    // tells of it.
    return run([](std::shared_ptr<app::Runtime> app) -> boost::asio::awaitable<bool> {
      co_return app->drop_batch_gate().available() == 1;
    }(app_));
  }));
  // Had the permit been lost, this drop would be refused as a second batch. It gets the text for
  // an ended session instead.
  drag(DragPhase::drop, {make_file("second.txt", "2")});
  const auto seen = events_when(4);
  // Two events from each drop make four; a "finished" from the first batch would be a fifth.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1]["phase"], "preparing");
  EXPECT_EQ(seen[3], refused(owner(), "登录已失效，请重新登录"));
}

TEST_F(FileDropTest, TheOwnersUserIdIsNullWhenTheUserHasNoId) {
  sign_in();
  // The user is replaced by an empty object in the running session, after the sign-in that needed
  // the id.
  run([](std::shared_ptr<session::LiveRuntime> runtime) -> boost::asio::awaitable<void> {
    runtime->session_info.user = json::object();
    co_return;
  }(live(*app_)));
  drag(DragPhase::drop, {make_file("a.txt", "a")});
  const auto seen = events_when(2);
  // The key stays in the payload with a null value; it is not left out.
  EXPECT_EQ(seen[1]["owner"], (json{{"server", accounts_->base_url()}, {"user_id", nullptr}}));
}

}  // namespace
}  // namespace vessly::test

// The retry workers: their back-off on a manual clock (growing while a task waits for the
// network, falling back once none does), the lanes each one runs, and a sign-out in the middle
// of an upload that the next sign-in's rounds take up again from the server's offset.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/records/item.hpp"
#include "src/session/outbox_worker.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

// A coroutine, so that `run` moves the clock on the runtime thread, where the worker sleeps on it,
// and not on the test's own thread.
awaitable<void> advance_clock(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}

awaitable<std::size_t> sleepers_of(ManualClock* clock) { co_return clock->sleepers(); }

// Gives every task a new id, so that equal texts still make separate tasks. The id comes back as
// the result, and the tests follow the task by it.
awaitable<Result<std::string>> queue_permanent(outbox::Outbox outbox, outbox::TaskContent content) {
  outbox::NewTask task;
  task.id = new_uuid_v4();
  task.content = std::move(content);
  task.temporary = false;
  co_return co_await outbox::enqueue_task(std::move(outbox), std::move(task));
}

// Answers a text that is no task state when the runtime or the task is missing. A poll for "sent"
// then simply goes on, and a failed comparison shows which of the two was absent.
awaitable<std::string> state_in(std::shared_ptr<app::Runtime> app, std::string id) {
  auto live = co_await app->session_runtime();
  if (!live) co_return "no runtime";
  auto task = co_await outbox::get_task(live->outbox, id);
  if (!task || !*task) co_return "no task";
  co_return (*task)->state;
}

// A missing runtime, a missing task and a task without an error all give nullopt, so this is only
// good for comparing with an expected text.
awaitable<std::optional<std::string>> error_in(std::shared_ptr<app::Runtime> app, std::string id) {
  auto live = co_await app->session_runtime();
  if (!live) co_return std::nullopt;
  auto task = co_await outbox::get_task(live->outbox, id);
  if (!task || !*task) co_return std::nullopt;
  co_return (*task)->error;
}

class OutboxWorkerTest : public SessionFixture {
 protected:
  void advance(Clock::Duration by) { run(advance_clock(&clock_, by)); }
  std::size_t sleepers() { return run(sleepers_of(&clock_)); }
  // Waits until the worker sleeps again after whatever its last wake-up started.
  bool worker_asleep() {
    // Exactly one sleeper is right only while a single worker uses this clock; with two running, a
    // test has to wait for 2 instead.
    return wait_for([&] { return sleepers() == 1; });
  }

  // Starts a worker and waits until it sleeps before its first round (beside `others`).
  void start_worker(const std::shared_ptr<app::Runtime>& app, session::WorkerLane lane,
                    std::size_t others = 0) {
    spawn(thread_.executor(), session::run_outbox_worker(app, lane, clock_));
    // The clock must not be moved before the worker sleeps on it: its wait would then begin after
    // the jump, and the test's figures would be off by that much.
    ASSERT_TRUE(wait_for([&] { return sleepers() == others + 1; }));
  }

  std::string queue_text(app::Runtime& app, std::string text) {
    auto r = run(queue_permanent(live(app)->outbox, outbox::TaskContent::text(std::move(text))));
    EXPECT_TRUE(r) << r.error().text();
    // An id that failed to queue becomes an empty string; the EXPECT above has already failed the
    // test by then.
    return r ? *r : std::string();
  }
  std::string queue_file(app::Runtime& app, const std::filesystem::path& path) {
    auto r = run(queue_permanent(live(app)->outbox,
                                 outbox::TaskContent::file(path, "application/octet-stream")));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::string();
  }
  std::string state(const std::shared_ptr<app::Runtime>& app, const std::string& id) {
    return run(state_in(app, id));
  }

  ManualClock clock_;
};

TEST(WorkerBackoff, GrowsByTheTableAndStaysAtItsLastStep) {
  // The index is the number of rounds in a row that left a task waiting. Past the fourth entry the
  // wait stays at 30 seconds, and the largest 64-bit count shows that no count runs off the end of
  // the table.
  const std::vector<std::pair<std::uint64_t, Clock::Duration>> cases = {
      {0, 2s}, {1, 5s}, {2, 15s}, {3, 30s}, {4, 30s}, {~std::uint64_t{0}, 30s}};
  for (const auto& [rounds, wait] : cases) EXPECT_EQ(session::worker_backoff(rounds), wait);
}

TEST_F(OutboxWorkerTest, WaitsGrowWhileATaskWaitsForTheNetworkAndFallBackAfterward) {
  std::atomic<bool> server_up{false};
  std::atomic<int> item_posts{0};
  TestHttpServer server([&](const TestRequest& r) {
    if (r.method == "POST" && r.target == "/api/v1/items") {
      ++item_posts;
      // The post is counted before it is refused, so `item_posts` numbers the attempts, not the
      // successes.
      if (!server_up) return json_reply(503, json{{"message", "busy"}});
      Item item;
      item.id = new_uuid_v4();
      item.kind = "text";
      item.title = "t";
      return json_reply(201, item_to_value(item));
    }
    return json_reply(404, json{{"message", "unknown"}});
  });

  auto app = make_runtime();
  // Started before the sign-in: the worker looks for the runtime anew in each round and doesn't
  // need one to begin with.
  start_worker(app, session::WorkerLane::text_only);

  // Nobody signed in: every round finds no runtime and the wait stays at 2 seconds.
  for (int i = 0; i < 2; ++i) {
    advance(2s);
    ASSERT_TRUE(worker_asleep());
  }

  // Neither the sign-in nor the queued task cuts the current sleep short, so the first post is
  // still due a full 2 seconds after the last round.
  ASSERT_TRUE(start(*app, server.url(), "token", account_value(user_id_)));
  const std::string id = queue_text(*app, "hello");

  // Each round ends with the task waiting; the next wait is the table's next step.
  int posts = 0;
  // The first wait belongs to a count of 0, and each refused round adds one: 2, 5, 15, 30 seconds.
  // The second 30 shows that the last step repeats.
  for (const auto wait : {2s, 5s, 15s, 30s, 30s}) {
    SCOPED_TRACE(wait.count());
    // Stops one millisecond short of the wait. The real pause after it gives a worker that woke
    // too early time to post; without it the check could pass merely because the post hadn't
    // arrived yet.
    advance(wait - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(item_posts.load(), posts);  // not yet
    advance(1ms);
    ASSERT_TRUE(wait_for([&] { return item_posts.load() == posts + 1; }));
    // The post arrives before the round is over. Only once the worker sleeps again has the round
    // stored the task's state and chosen its next wait.
    ASSERT_TRUE(worker_asleep());
    ++posts;
    EXPECT_EQ(state(app, id), "waiting_network");
  }

  // The server is back: the round at the longest wait sends the task, and the wait falls back.
  server_up = true;
  // Five refused rounds lie behind, so the wait is at its 30-second limit, and the returned server
  // is noticed only when that runs out.
  advance(30s);
  ASSERT_TRUE(wait_for([&] { return item_posts.load() == posts + 1; }));
  ASSERT_TRUE(worker_asleep());
  ++posts;
  EXPECT_EQ(state(app, id), "sent");

  const std::string next = queue_text(*app, "again");
  // Proves the fall back to 2 seconds from both sides: no post at 1,999 ms, one post at 2,000 ms.
  // Had the count survived, the next round would be 30 seconds away.
  advance(2s - 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(item_posts.load(), posts);
  advance(1ms);
  ASSERT_TRUE(wait_for([&] { return item_posts.load() == posts + 1; }));
  ASSERT_TRUE(worker_asleep());
  EXPECT_EQ(state(app, next), "sent");
}

TEST_F(OutboxWorkerTest, AnEndedSessionStartsTheCountAgain) {
  std::atomic<int> item_posts{0};
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target == "/api/v1/items") ++item_posts;
    return json_reply(503, json{{"message", "busy"}});
  });
  auto app = make_runtime();
  ASSERT_TRUE(start(*app, server.url(), "token", account_value(user_id_)));
  queue_text(*app, "hello");
  start_worker(app, session::WorkerLane::text_then_file);

  advance(2s);
  ASSERT_TRUE(wait_for([&] { return item_posts.load() == 1; }));
  ASSERT_TRUE(worker_asleep());
  // The session ends (the runtime stays in its slot, stopped): the 5-second round finds no
  // runtime and the count starts again.
  run(outbox::stop_outbox(live(*app)->outbox));
  // One waiting round was counted, hence 5 seconds and not 2. The round meets a stopped runtime,
  // posts nothing and sets the count back to 0.
  advance(5s);
  ASSERT_TRUE(worker_asleep());
  EXPECT_EQ(item_posts.load(), 1);
  stop(*app);
  // Signs the same user in on the same server, so that the account's stored tasks are found again.
  // Nothing new is queued: the second post is the "hello" from before.
  ASSERT_TRUE(start(*app, server.url(), "token", account_value(user_id_)));
  // Two seconds are enough only because the count began again; a kept count would need 5 or more.
  advance(2s);
  ASSERT_TRUE(wait_for([&] { return item_posts.load() == 2; }));
  ASSERT_TRUE(worker_asleep());
}

class AccountServerWorkerTest : public OutboxWorkerTest {
 protected:
  void SetUp() override {
    user_ = server_.create_user("alice", "secret-password");
    token_ = server_.session_token("alice");
  }
  void sign_in(app::Runtime& app) {
    auto info = start(app, server_.base_url(), token_, account_value(user_["id"].get<std::string>(), "alice"));
    ASSERT_TRUE(info) << info.error().text();
  }
  // Finds the upload by the task's id, which the client sends as its request id. -1 means that the
  // server knows no such upload yet, as opposed to one that stands at offset 0.
  std::int64_t server_offset(const std::string& task_id) {
    for (auto& upload : server_.control("GET", "/uploads")) {
      if (upload["client_request_id"] == task_id) return upload["offset"].get<std::int64_t>();
    }
    return -1;
  }
  std::filesystem::path big_file(std::size_t size) {
    const auto path = sandbox_ / "chosen" / "big.bin";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    for (std::size_t written = 0, n = 0; written < size; ++n) {
      // Writes the block's number over its first bytes, so that no two blocks of the file are
      // equal. A piece stored at the wrong offset or sent twice then changes the hash.
      std::memcpy(block.data(), &n, sizeof n);
      // The last piece is cut to size: 9,000,123 bytes make eight blocks of 1,048,576 and a rest
      // of 611,515.
      const auto piece = std::min(block.size(), size - written);
      out.write(block.data(), static_cast<std::streamsize>(piece));
      written += piece;
    }
    return path;
  }

  AccountServer server_;
  json user_;
  std::string token_;
};

TEST_F(AccountServerWorkerTest, TheTextOnlyWorkerLeavesFilesToTheOther) {
  auto app = make_runtime();
  sign_in(*app);
  std::filesystem::create_directories(sandbox_ / "chosen");
  write_file(sandbox_ / "chosen" / "a.bin", "file bytes");
  const std::string text = queue_text(*app, "a text");
  const std::string file = queue_file(*app, sandbox_ / "chosen" / "a.bin");

  start_worker(app, session::WorkerLane::text_only);
  advance(2s);
  ASSERT_TRUE(wait_for([&] { return state(app, text) == "sent"; }));
  ASSERT_TRUE(worker_asleep());
  // The worker has finished its round and sleeps again, so "pending" means that it passed the file
  // by, not that it hadn't got to it yet.
  EXPECT_EQ(state(app, file), "pending");

  // The first worker still sleeps on the same clock, so this one is ready when there are two
  // sleepers.
  start_worker(app, session::WorkerLane::text_then_file, 1);
  advance(2s);
  ASSERT_TRUE(wait_for([&] { return state(app, file) == "sent"; }));
  ASSERT_TRUE(wait_for([&] { return sleepers() == 2; }));
}

TEST_F(AccountServerWorkerTest, ASignOutMidUploadIsTakenUpByTheNextSignInsRounds) {
  // Far more than the 2,000,000 bytes awaited below, so that the sign-out falls in the middle of
  // the upload.
  constexpr std::size_t kSize = 9'000'123;
  auto app = make_runtime();
  sign_in(*app);
  const auto path = big_file(kSize);
  const std::string file = queue_file(*app, path);
  json fault = json::object();
  fault["path"] = "/uploads/";
  fault["match"] = "prefix";
  fault["method"] = "PUT";
  // The count is high enough to cover every chunk. The delay on each PUT keeps the upload from
  // finishing before the test signs out.
  fault["count"] = 100000;
  fault["delay"] = 0.05;
  server_.control("POST", "/faults", fault);

  start_worker(app, session::WorkerLane::text_then_file);
  advance(2s);
  ASSERT_TRUE(wait_for([&] { return server_offset(file) >= 2'000'000; }));

  // Sign-out: the runtime goes, the round's pass stores what became of its task.
  auto account_dir = live(*app)->account_dir;
  // The account directory was copied just before, since the runtime that knows it is gone after
  // this call.
  stop(*app);
  // A sleeping worker means that the interrupted round has returned, so the task's state is
  // settled before the next sign-in reads it.
  ASSERT_TRUE(worker_asleep());
  server_.control("DELETE", "/faults");
  // A chunk the client gave up on may still be inside the server: its offset is only final
  // once no request is being handled.
  ASSERT_TRUE(wait_for([&] { return server_.control("GET", "/health")["open_requests"] == 0; }));
  const std::int64_t held = server_offset(file);
  // With an offset of 0, taking up the upload and starting it over would look the same below.
  ASSERT_GT(held, 0);

  sign_in(*app);
  // The sign-out leaves the task waiting rather than failed, with its own text and its file under
  // "pending", which is all the next sign-in needs to go on.
  EXPECT_EQ(state(app, file), "waiting_network");
  EXPECT_EQ(run(error_in(app, file)), outbox::kTextSignedOutKept);
  EXPECT_TRUE(std::filesystem::exists(account_dir / "pending" / file));
  // Empties the server's request log, so that the PUTs read below are those sent after the second
  // sign-in.
  server_.control("DELETE", "/requests");

  // The worker counted a waiting round: its next round comes 5 seconds later.
  advance(5s);
  ASSERT_TRUE(wait_for([&] { return state(app, file) == "sent"; }));
  ASSERT_TRUE(worker_asleep());
  std::vector<std::int64_t> offsets;
  for (auto& entry : server_.control("GET", "/requests")) {
    if (entry["method"] == "PUT") {
      // Drops the first seven characters of the query and reads the number that follows, which is
      // the offset the chunk was sent for.
      offsets.push_back(std::stoll(entry["query"].get<std::string>().substr(7)));
    }
  }
  ASSERT_FALSE(offsets.empty());
  // Only the first PUT shows where the client resumed; the later ones move on from there.
  EXPECT_EQ(offsets.front(), held);
  // Polled rather than checked once, because the pending copy may still be there at the moment the
  // task reads "sent".
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(account_dir / "pending" / file); }));
  for (auto& item : server_.control("GET", "/items")) {
    if (item["client_request_id"] != file) continue;
    // Compares the server's blob with the chosen file by hash, so the parts sent before and after
    // the sign-out must join without a gap or an overlap.
    auto stored = sha256_file_hex(server_.state_dir() / "blobs" / item["blob_id"].get<std::string>());
    auto local = sha256_file_hex(path);
    ASSERT_TRUE(stored && local);
    EXPECT_EQ(*stored, *local);
  }
}

}  // namespace
}  // namespace vessly::test

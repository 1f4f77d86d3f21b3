// Outbox passes: the two lanes and their try-locks, the biased race between sign-out, the
// task's own cancellation and the send, the outcomes stored in the rows, the manifests handed to
// the delivery, and the end-to-end roads against the local account server (a large file beside
// a text, the server going away mid-upload, cancel and sign-out mid-upload, temporary sends
// through the coordinator).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/outbox/server_upload.hpp"
#include "tests/outbox/outbox_fixture.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::outbox {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using test::RawTask;
using vessly::test::AccountServer;
using vessly::test::wait_for;

// Decimal megabyte, not 1 << 20, and signed so that it compares directly with the offsets the
// server reports.
constexpr std::int64_t kMB = 1'000'000;

// `size` bytes in which every block of 64 KiB differs, so misplaced chunks change the digest.
std::string pattern_bytes(std::size_t size) {
  // Starts as zero bytes. The loop below writes whole 8-byte words only, so a size that is not a
  // multiple of 8 ends in zeros: with 20 bytes, words go to 0 and 8, and bytes 16 to 19 stay zero.
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Written as i + 8 <= size because size - 8 would wrap around for sizes below 8. Such a size
  // skips the loop altogether.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    // A xorshift step. It never takes a non-zero state to zero, so the words do not die out, and
    // the fixed start value gives the same bytes on every run.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// Creates the parent directories itself, so a test can name a path under box_ / "chosen" before
// chosen() has made that directory. An existing file is replaced.
void write_pattern_file(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One block of 1 MiB is reused for the whole file, so a 150 MB file is never held in memory at
  // once.
  const std::string block = pattern_bytes(1 << 20);
  std::size_t written = 0;
  std::uint64_t n = 0;
  while (written < size) {
    // The last piece is cut to what remains. For 12'000'345 bytes, eleven full blocks make
    // 11'534'336 and the twelfth piece is 466'009 bytes long. The copy that follows is limited to
    // the piece's length because that last piece may be shorter than the 8-byte number.
    std::string piece = block.substr(0, std::min(block.size(), size - written));
    // Each block carries its own number, so no two blocks are alike.
    std::memcpy(piece.data(), &n, std::min<std::size_t>(8, piece.size()));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
    ++n;
  }
}

// ---- A delivery that answers what the test tells it, recording what it was handed ----

struct StubDelivery {
  // One call of the delivery. The values are copies, so they can still be checked after the pass
  // has dropped its own.
  struct Seen {
    TransferManifest manifest;
    std::optional<std::filesystem::path> payload;
    std::string task_id;
  };
  // Held by stub_deliver while it records the call and looks up the outcome. The tests touch these
  // fields without it, which holds only as long as they do so before a pass starts or after it has
  // ended.
  std::mutex mutex;
  // By transfer id; success when none is set.
  std::map<std::string, Error> outcomes;
  // In the order of the calls, which the tests rely on when they index it. It keeps growing over
  // several passes with the same stub.
  std::vector<Seen> seen;
  // Run inside the delivery (on the runtime thread) before it answers.
  std::function<awaitable<void>(Outbox, OutboxTaskRow)> during;
};

// Takes its arguments by value, so the coroutine owns them across its suspensions. The steps are
// ordered: record the call, register the transfer, run the hook, then answer. A call is therefore
// recorded even if the send is dropped while the hook hangs.
awaitable<Result<void>> stub_deliver(std::shared_ptr<StubDelivery> stub,
                                     std::shared_ptr<Coordinator> coordinator,
                                     TransferManifest manifest,
                                     std::optional<std::filesystem::path> payload, Outbox outbox,
                                     OutboxTaskRow row) {
  // The outcome is copied out under the lock, so the lock is gone before the first co_await and a
  // hanging hook cannot keep it.
  std::optional<Error> outcome;
  {
    std::lock_guard lock(stub->mutex);
    StubDelivery::Seen seen;
    seen.manifest = manifest;
    seen.payload = payload;
    seen.task_id = row.id;
    stub->seen.push_back(std::move(seen));
    auto it = stub->outcomes.find(manifest.transfer_id);
    if (it != stub->outcomes.end()) outcome = it->second;
  }
  // Registered as the coordinator's delivery does first, so that there is a local transfer.
  Result<Receipt> registered = co_await coordinator->temporary().register_transfer(manifest);
  // A failed registration is answered as it is. It comes before both the hook and the prepared
  // outcome, so neither can hide it.
  if (!registered) co_return registered.error();
  if (stub->during) co_await stub->during(outbox, row);
  if (outcome) co_return *outcome;
  // A default-constructed result stands for success.
  co_return Result<void>();
}

PassOptions stub_options(std::shared_ptr<StubDelivery> stub) {
  PassOptions options;
  // The cancellation token is left unnamed and is not passed on. The stub cannot react to a
  // cancellation by itself, so whatever ends a hanging send must come from the pass.
  options.deliver = [stub](std::shared_ptr<Coordinator> coordinator, TransferManifest manifest,
                           std::optional<std::filesystem::path> payload, Outbox outbox,
                           OutboxTaskRow row, CancellationToken) {
    return stub_deliver(stub, std::move(coordinator), std::move(manifest), std::move(payload),
                        std::move(outbox), std::move(row));
  };
  return options;
}

// Takes one lane's lock and runs a full pass while holding it. The lock lives in this coroutine's
// frame, so it is given back only after the pass has finished.
awaitable<Result<void>> hold_lane_and_pass(Outbox outbox, bool text_lane) {
  AsyncMutex& lane = text_lane ? outbox.text_lane() : outbox.file_lane();
  auto held = lane.try_lock();
  // A failure here means the test's own set-up went wrong. A busy lane inside process_outbox is no
  // error, so the caller's ASSERT_TRUE tells the two apart.
  if (!held) co_return Error("lane busy in the test");
  co_return co_await process_outbox(outbox);
}

// A coroutine of its own, so that block_on has one awaitable which owns the outbox handle and the
// coordinator until the attachment is done.
awaitable<void> attach(Outbox outbox, std::shared_ptr<Coordinator> coordinator) {
  co_await outbox.coordinator().attach(std::move(coordinator));
}

awaitable<Result<Receipt>> receipt_of(std::shared_ptr<Coordinator> coordinator, std::string id) {
  co_return co_await coordinator->temporary().get_transfer_receipt(std::move(id));
}

class OutboxPassTest : public ::testing::Test {
 protected:
  // Lets go of the outbox before the coordinator that was attached to it, and of both before the
  // members they use (runtime, pool, clock) are destroyed.
  void TearDown() override {
    // Passes still running (a failed test) end with the runtime thread.
    outbox_.reset();
    coordinator_.reset();
  }

  std::filesystem::path account() const { return box_ / "account"; }

  // Returns void because ASSERT_* needs it. A failed assertion leaves only this helper, not the
  // test. When an outbox is already open, the new one is opened first and replaces it afterwards,
  // so a test that reopens the same account must reset outbox_ beforehand.
  void open_for(const std::string& base, const std::string& token) {
    auto session = api::validate_server_url(base, token);
    ASSERT_TRUE(session) << session.error().text();
    session_ = *session;
    auto opened = rt_.block_on(open_outbox(account(), *session, clock_, blocking_));
    ASSERT_TRUE(opened) << opened.error().text();
    outbox_.emplace(std::move(*opened));
  }

  // A server address where nothing answers.
  void open_without_server() { open_for(dead_address(), "token"); }

  static std::string dead_address() {
    // 9 (discard) is closed on these machines; nothing here listens on it.
    return "http://127.0.0.1:9";
  }

  // Call it after open_for: it uses session_ and attaches to the open outbox. The time callback
  // captures the fixture, so the coordinator must not outlive it.
  void attach_coordinator(const std::string& user_id) {
    auto opened = rt_.block_on(open_coordinator(
        account(), user_id, session_, [this] { return clock_.unix_seconds_or_zero(); }, blocking_));
    ASSERT_TRUE(opened) << opened.error().text();
    coordinator_ = *opened;
    rt_.block_on(attach(outbox(), coordinator_));
  }

  // Dereferences without a check, so one of the open functions must have run first.
  Outbox& outbox() { return *outbox_; }

  // Puts a task in the queue by one of two roads. A temporary task goes through new_outbox_task,
  // which returns the id; a lasting one gets its id here and goes through enqueue_task. If
  // queueing fails, the failure is recorded and an empty id comes back.
  std::string queue(TaskContent content, bool temporary) {
    Result<std::string> id;
    if (temporary) {
      id = rt_.block_on(new_outbox_task(outbox(), std::move(content)));
    } else {
      NewTask task;
      task.id = new_uuid_v4();
      task.content = std::move(content);
      task.temporary = false;
      id = rt_.block_on(enqueue_task(outbox(), std::move(task)));
    }
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  std::string queue_text(std::string text, bool temporary = false) {
    return queue(TaskContent::text(std::move(text)), temporary);
  }
  std::string queue_file(const std::filesystem::path& path, bool temporary = false,
                         std::string mime = "application/octet-stream") {
    return queue(TaskContent::file(path, std::move(mime)), temporary);
  }
  // Writes the file a user would have picked, outside the account directory. The outbox sends from
  // its own copy (see pending), so this original stays available for comparing digests.
  std::filesystem::path chosen(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories(box_ / "chosen");
    vessly::test::write_file(box_ / "chosen" / name, bytes);
    return box_ / "chosen" / name;
  }
  // Where the outbox's own copy of a queued file is expected: named by the task id alone, without
  // the original name or extension.
  std::filesystem::path pending(const std::string& id) const { return account() / "pending" / id; }

  // Reads the stored row straight from the database instead of asking the outbox. The result has
  // two layers: r says whether the read worked, *r whether the row exists. If either is missing,
  // the failure is recorded and an empty row returned, so the comparisons after it fail too
  // instead of crashing.
  RawTask raw(const std::string& id) {
    auto r = rt_.block_on(test::read_raw(outbox().pool_handle(), id));
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().text());
    return r && *r ? **r : RawTask();
  }
  std::string state_of(const std::string& id) { return raw(id).state; }
  // Changes rows behind the outbox's back, to set up states that its own calls would not produce
  // on demand.
  void sql(std::string statement, std::vector<db::Value> params) {
    auto r = rt_.block_on(test::run_sql(outbox().pool_handle(), std::move(statement),
                                        std::move(params)));
    ASSERT_TRUE(r) << r.error().text();
  }

  // Blocks until the pass has ended. Success means that the pass ran, not that anything was sent:
  // with a dead server it still succeeds, so the tests must look at the rows.
  Result<void> pass(PassOptions options = {}) {
    return rt_.block_on(process_outbox(outbox(), std::move(options)));
  }
  Result<void> text_pass(PassOptions options = {}) {
    return rt_.block_on(run_text_lane(outbox(), std::move(options)));
  }

  // A pass running on the runtime thread while the test goes on.
  std::future<Result<void>> spawn_pass(PassOptions options = {}) {
    // Shared with the completion handler, because the pass may end long after this function has
    // returned.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    // The pass runs on the same runtime that block_on uses, so the test can go on making calls on
    // the outbox while the pass is suspended.
    boost::asio::co_spawn(rt_.executor(), process_outbox(outbox(), std::move(options)),
                          [promise](std::exception_ptr e, Result<void> r) {
                            if (e) {
                              // An exception from the pass is thrown again in the test at get(),
                              // instead of ending the runtime thread.
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(r));
                            }
                          });
    return future;
  }

  // The order of declaration matters, since members are destroyed in reverse: the coordinator and
  // the outbox go first, then the runtime, the pool and the clock, and the sandbox with their
  // files last.
  vessly::test::Sandbox box_;
  ManualClock clock_{system_time_from_unix_seconds(test::kStartSeconds)};
  BlockingPool blocking_{4};
  RuntimeThread rt_;
  api::ServerSession session_;
  // Empty until an open function runs, and replaced when a test signs in a second time.
  std::optional<Outbox> outbox_;
  std::shared_ptr<Coordinator> coordinator_;
};

// A fixed account id for the tests without an account server. The server tests use the id that the
// server gave its user.
const std::string kUserId = "3f0d8a4e-5b6c-4d7e-8f90-a1b2c3d4e5f6";

// ---- Lanes ----

TEST_F(OutboxPassTest, ABusyLaneIsSkippedAtOnceAndSendsNothing) {
  open_without_server();
  const std::string text = queue_text("hello");
  const std::string file = queue_file(chosen("a.bin", "abc"));

  // With the text lane held, the file lane still runs (and meets the missing server).
  ASSERT_TRUE(rt_.block_on(hold_lane_and_pass(outbox(), true)));
  EXPECT_EQ(state_of(text), "pending");
  EXPECT_EQ(state_of(file), "waiting_network");

  // With the file lane held, only the text lane runs.
  sql("UPDATE tasks SET state='pending',error=NULL", {});
  // Both rows were put back to pending first. Without that, the file would still be
  // waiting_network from the first half, and its state could not show whether its lane ran.
  ASSERT_TRUE(rt_.block_on(hold_lane_and_pass(outbox(), false)));
  EXPECT_EQ(state_of(text), "waiting_network");
  EXPECT_EQ(state_of(file), "pending");
  // No entry may stay behind for a send that has ended, whichever lane it went through.
  EXPECT_EQ(outbox().send_state().size(), 0u);
}

// Two tasks per lane show that a lane stops by itself: the text lane's failure does not keep f1
// from being tried, yet neither second task is touched.
TEST_F(OutboxPassTest, AnUnreachableServerStopsEachLaneAtItsFirstTask) {
  open_without_server();
  const std::string t1 = queue_text("one");
  const std::string t2 = queue_text("two");
  const std::string f1 = queue_file(chosen("a.bin", "abc"));
  const std::string f2 = queue_file(chosen("b.bin", "def"));

  ASSERT_TRUE(pass());
  for (const auto& first : {t1, f1}) {
    const RawTask task = raw(first);
    EXPECT_EQ(task.state, "waiting_network");
    EXPECT_EQ(task.error, api::kTextNetworkUnavailable);
  }
  // The tasks behind keep both their state and their empty error, so a lost network does not mark
  // the whole queue.
  for (const auto& later : {t2, f2}) {
    EXPECT_EQ(state_of(later), "pending");
    EXPECT_EQ(raw(later).error, std::nullopt);
  }
  // A waiting task is taken again by the next pass, its error cleared while it is sent.
  ASSERT_TRUE(pass());
  // The first task is tried again ahead of the second, which therefore still waits untouched after
  // two passes.
  EXPECT_EQ(state_of(t1), "waiting_network");
  EXPECT_EQ(state_of(t2), "pending");
}

// The dead server is what makes this test work: a row that was taken up would end as
// waiting_network with the network text, so unchanged values prove that it was left alone.
TEST_F(OutboxPassTest, AFinishedOrCancelledRowIsNotTakenUp) {
  open_without_server();
  const std::string cancelled = queue_text("c");
  const std::string failed = queue_text("f");
  const std::string needs_login = queue_text("n");
  // Cancelled through the real call. The next two states are written directly, since no send has
  // to fail for them here.
  ASSERT_TRUE(rt_.block_on(cancel_outbox_task(outbox(), cancelled)));
  sql("UPDATE tasks SET state='failed',error='old' WHERE id=?", {db::Value(failed)});
  sql("UPDATE tasks SET state='needs_login',error='x' WHERE id=?", {db::Value(needs_login)});

  ASSERT_TRUE(pass());
  EXPECT_EQ(state_of(cancelled), "cancelled");
  EXPECT_EQ(raw(failed).error, "old");
  EXPECT_EQ(state_of(needs_login), "needs_login");
}

// ---- Outcomes of temporary sends ----

TEST_F(OutboxPassTest, EachOutcomeIsStoredAndDecidesWhetherThePassGoesOn) {
  open_without_server();
  // A temporary send needs an attached coordinator. The delivery is stubbed, but the stub still
  // registers each transfer with it.
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();

  struct Case {
    std::string name;
    // Left empty when the stub should succeed.
    std::optional<Error> outcome;
    std::string state;
    std::optional<std::string> error;
    std::string title;
  };
  // A status error stores its status as the state and its message as the error. The code EXPIRED
  // also leads to expired; any other plain error ends as failed. CANCELLED counts as failed too,
  // since nobody cancelled the task itself. The quota case must stay last: waiting_network ends
  // the pass, so cases after it would not be reached.
  const std::vector<Case> cases = {
      {"success", std::nullopt, "sent", std::nullopt, "已发送"},
      {"failed status", Error::status("failed", "boom"), "failed", "boom", "text 1"},
      {"expired code", Error::code("EXPIRED"), "expired", "EXPIRED", "临时内容已过期"},
      {"expired status", Error::status("expired", "gone already"), "expired", "gone already",
       "临时内容已过期"},
      {"other error", Error("disk on fire"), "failed", "disk on fire", "text 4"},
      {"the delivery's own cancellation", Error::code("CANCELLED"), "failed", "CANCELLED",
       "text 5"},
      {"quota", Error::status("waiting_network", "本机临时空间已满，清理或过期后自动重试"),
       "waiting_network", "本机临时空间已满，清理或过期后自动重试", "text 6"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The text carries the case's index and also becomes the title, which is why the failed row at
    // index 4 is expected to be titled "text 4".
    ids.push_back(queue_text("text " + std::to_string(i), true));
    if (cases[i].outcome) stub->outcomes.emplace(ids.back(), *cases[i].outcome);
  }
  // After the waiting one, the pass has ended.
  const std::string later = queue_text("later", true);

  ASSERT_TRUE(pass(stub_options(stub)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RawTask task = raw(ids[i]);
    EXPECT_EQ(task.state, cases[i].state);
    EXPECT_EQ(task.error, cases[i].error);
    EXPECT_EQ(task.title, cases[i].title);
    // Only a sent or expired task loses its text. A failed or waiting one keeps it, so it can be
    // tried again.
    const bool cleared = cases[i].state == "sent" || cases[i].state == "expired";
    EXPECT_EQ(task.text.has_value(), !cleared);
    // Expiry also reaches the coordinator's own record. It exists only because the stub registered
    // the transfer before it answered.
    if (cases[i].state == "expired") {
      auto receipt = rt_.block_on(receipt_of(coordinator_, ids[i]));
      ASSERT_TRUE(receipt) << receipt.error().text();
      EXPECT_EQ(receipt->status, "deleted");
    }
  }
  EXPECT_EQ(state_of(later), "pending");
  // Seven calls for seven cases: the later task was not even offered to the delivery.
  EXPECT_EQ(stub->seen.size(), cases.size());

  // The waiting task goes first in the next pass; a sign-in refusal also ends a pass.
  stub->outcomes.erase(ids.back());
  stub->outcomes.emplace(later, Error::status("needs_login", "again"));
  // Three rows are open now. The waiting "text 6" has no outcome left and is sent, "later" is
  // refused and ends the pass, and "after" stays pending.
  const std::string after = queue_text("after", true);
  ASSERT_TRUE(pass(stub_options(stub)));
  EXPECT_EQ(state_of(ids.back()), "sent");
  EXPECT_EQ(state_of(later), "needs_login");
  EXPECT_EQ(raw(later).error, "again");
  EXPECT_EQ(state_of(after), "pending");
}

TEST_F(OutboxPassTest, AnExpiredFileLosesItsCopyAndThePassGoesOn) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  const std::string expired = queue_file(chosen("a.png", "png bytes"), true, "image/png");
  // Queued behind the expired file in the same lane, so its being sent shows that expiry does not
  // stop the lane.
  const std::string next = queue_file(chosen("b.bin", "more"), true);
  stub->outcomes.emplace(expired, Error::code("EXPIRED"));

  ASSERT_TRUE(pass(stub_options(stub)));
  const RawTask task = raw(expired);
  EXPECT_EQ(task.state, "expired");
  EXPECT_EQ(task.error, "EXPIRED");
  EXPECT_EQ(task.title, "临时内容已过期");
  EXPECT_EQ(task.filename, std::nullopt);
  EXPECT_EQ(task.mime, std::nullopt);
  EXPECT_EQ(task.sha256, std::nullopt);
  // Checked without waiting: an expired task's copy must be gone by the time the pass returns,
  // unlike the copy of a sent task below.
  EXPECT_FALSE(std::filesystem::exists(pending(expired)));
  EXPECT_EQ(state_of(next), "sent");
  // A sent task's copy goes while the pass goes on.
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(pending(next)); }));
}

TEST_F(OutboxPassTest, ManifestsCarryTheKindDigestAndSizeOfEachTask) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  struct Case {
    std::string mime;
    std::string kind;
  };
  // A file counts as an image only when its type starts with exactly "image/". The comparison is
  // case-sensitive, and the slash is needed: "image" and "imagex/png" are files, while "image/"
  // with nothing behind it is an image.
  const std::vector<Case> cases = {
      {"image/png", "image"}, {"IMAGE/PNG", "file"}, {"image", "file"},
      {"image/", "image"},    {"imagex/png", "file"}, {"application/pdf", "file"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every file has its own name and content, so a manifest filled from the wrong row would show
    // in its name or digest.
    ids.push_back(queue_file(chosen("f" + std::to_string(i), "bytes " + std::to_string(i)), true,
                             cases[i].mime));
  }
  // The accented letters take two bytes each in UTF-8, so these 11 characters make 13 bytes. A
  // size counted in characters would be caught.
  const std::string text = "héllo wörld";
  const std::string text_id = queue_text(text, true);

  ASSERT_TRUE(pass(stub_options(stub)));
  // Stops here when calls are missing, since the lines below index the list.
  ASSERT_EQ(stub->seen.size(), cases.size() + 1);
  // The text lane goes first.
  const auto& t = stub->seen[0];
  EXPECT_EQ(t.task_id, text_id);
  EXPECT_EQ(t.manifest.kind, "text");
  EXPECT_EQ(t.manifest.text, text);
  EXPECT_EQ(t.manifest.title, text);
  EXPECT_EQ(t.manifest.size_bytes, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(t.manifest.sha256, sha256_hex(text));
  EXPECT_EQ(t.manifest.filename, std::nullopt);
  // A text travels inside the manifest, so no payload path goes with it.
  EXPECT_EQ(t.payload, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mime);
    // Shifted by one because the text took index 0.
    const auto& seen = stub->seen[i + 1];
    const std::string bytes = "bytes " + std::to_string(i);
    EXPECT_EQ(seen.task_id, ids[i]);
    EXPECT_EQ(seen.manifest.transfer_id, ids[i]);
    EXPECT_EQ(seen.manifest.kind, cases[i].kind);
    EXPECT_EQ(seen.manifest.mime, cases[i].mime);
    EXPECT_EQ(seen.manifest.filename, "f" + std::to_string(i));
    EXPECT_EQ(seen.manifest.size_bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(seen.manifest.sha256, sha256_hex(bytes));
    // The delivery reads the outbox's copy, not the file the user picked, which may have changed
    // or gone since.
    EXPECT_EQ(seen.payload, pending(ids[i]));
    EXPECT_EQ(state_of(ids[i]), "sent");
  }
}

TEST_F(OutboxPassTest, ACopysDigestIsComputedOnceAndKept) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  const std::string id = queue_file(chosen("a.bin", "payload"), true);
  // Waiting keeps both the row and the copy, which gives the same task a second attempt in the
  // next pass.
  stub->outcomes.emplace(id, Error::status("waiting_network", "later"));

  ASSERT_TRUE(pass(stub_options(stub)));
  EXPECT_EQ(raw(id).sha256, sha256_hex("payload"));

  // The next attempt takes the stored digest as it is, without reading the copy again.
  const std::string stored(64, 'a');
  // 64 characters, the length of a SHA-256 in hex, but not the digest of "payload". If the pass
  // hashed the copy again, the second manifest would carry the real digest and the last check
  // would fail.
  sql("UPDATE tasks SET sha256=? WHERE id=?", {db::Value(stored), db::Value(id)});
  ASSERT_TRUE(pass(stub_options(stub)));
  ASSERT_EQ(stub->seen.size(), 2u);
  EXPECT_EQ(stub->seen[1].manifest.sha256, stored);
}

TEST_F(OutboxPassTest, ATemporaryTaskWithoutATransferIdFails) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  const std::string id = queue_text("orphan", true);
  const std::string next = queue_text("next", true);
  sql("UPDATE tasks SET transfer_id=NULL WHERE id=?", {db::Value(id)});

  ASSERT_TRUE(pass(stub_options(stub)));
  // Ends as failed, not as waiting, so the lane goes on to the next task in the same pass.
  EXPECT_EQ(state_of(id), "failed");
  EXPECT_EQ(raw(id).error, kTextNoTransferId);
  EXPECT_EQ(state_of(next), "sent");
  // Only the second task reached the delivery; the missing id was noticed before the hand-over.
  EXPECT_EQ(stub->seen.size(), 1u);
}

// ---- The race between sign-out, cancellation and the send ----

awaitable<void> sign_out_during(Outbox outbox, OutboxTaskRow) {
  // Cancels the outbox's own token from inside the delivery and returns at once, so the pass finds
  // a finished send and a sign-out together. The outbox handle is a copy, so this works only
  // because copies share the token.
  outbox.cancel().cancel();
  co_return;
}

// Cancels the very task that is being sent. The result is dropped because the test judges by the
// stored row.
awaitable<void> cancel_during(Outbox outbox, OutboxTaskRow row) {
  (void)co_await cancel_outbox_task(outbox, row.id);
}

TEST_F(OutboxPassTest, SignOutWinsOverASendThatSucceedsAtTheSameMoment) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  stub->during = &sign_out_during;
  const std::string id = queue_text("racing", true);
  const std::string next = queue_text("next", true);

  ASSERT_TRUE(pass(stub_options(stub)));
  const RawTask task = raw(id);
  // The stub answered success, but sign-out takes precedence: the row is stored as waiting, not as
  // sent, and can be taken up again after the next sign-in.
  EXPECT_EQ(task.state, "waiting_network");
  EXPECT_EQ(task.error, kTextSignedOutKept);
  EXPECT_EQ(task.text, "racing");  // kept for the next sign-in
  // Sign-out ends the pass, so the task behind is not touched.
  EXPECT_EQ(state_of(next), "pending");
  EXPECT_EQ(stub->seen.size(), 1u);
  EXPECT_EQ(outbox().send_state().size(), 0u);
}

TEST_F(OutboxPassTest, ATaskCancelledWhileItIsSentStaysCancelledAndThePassEnds) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  stub->during = &cancel_during;
  const std::string id = queue_text("cancel me", true);
  const std::string next = queue_text("next", true);

  ASSERT_TRUE(pass(stub_options(stub)));
  const RawTask task = raw(id);
  // The send's success must not overwrite the state that the cancellation stored. The empty error
  // shows that no failure was written over it either.
  EXPECT_EQ(task.state, "cancelled");
  EXPECT_EQ(task.error, std::nullopt);
  EXPECT_EQ(task.title, "已取消");
  // A cancellation ends the whole pass, not just the one send, so the rest waits for another pass.
  EXPECT_EQ(state_of(next), "pending");

  // The next pass sends the rest.
  stub->during = nullptr;
  ASSERT_TRUE(pass(stub_options(stub)));
  EXPECT_EQ(state_of(next), "sent");
  EXPECT_EQ(state_of(id), "cancelled");
}

awaitable<void> hang_during(Outbox, OutboxTaskRow) {
  // Deaf to every token: only the race can end the send.
  co_await CancellationToken::never().cancelled();
}

TEST_F(OutboxPassTest, ASendThatIgnoresItsTokenIsStillDroppedAtCancelAndSignOut) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  stub->during = &hang_during;
  // Two tasks for two passes: the first pass ends when this one is cancelled, the second hangs on
  // the other and ends by sign-out.
  const std::string cancelled = queue_text("stuck", true);
  const std::string signed_out = queue_text("stuck too", true);

  auto running = spawn_pass(stub_options(stub));
  // Waits until the send is registered, since a cancellation made earlier would find nothing to
  // interrupt.
  ASSERT_TRUE(wait_for([&] { return outbox().send_state().size() == 1; }));
  ASSERT_TRUE(rt_.block_on(cancel_outbox_task(outbox(), cancelled)));
  // Bounded, and asserted before get(), which would otherwise block the test for good if the
  // hanging send were not dropped.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(state_of(cancelled), "cancelled");
  EXPECT_EQ(state_of(signed_out), "pending");

  running = spawn_pass(stub_options(stub));
  ASSERT_TRUE(wait_for([&] { return outbox().send_state().size() == 1; }));
  // Returns only if the hanging send can be abandoned, since stopping waits for the pass to end.
  rt_.block_on(stop_outbox(outbox()));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(state_of(signed_out), "waiting_network");
  EXPECT_EQ(raw(signed_out).error, kTextSignedOutKept);
  EXPECT_EQ(outbox().send_state().size(), 0u);
}

TEST_F(OutboxPassTest, APassDestroyedAtShutdownLetsItsLaneAndSendGo) {
  open_without_server();
  attach_coordinator(kUserId);
  auto stub = std::make_shared<StubDelivery>();
  stub->during = &hang_during;
  const std::string id = queue_text("stuck at exit", true);
  {
    // Another runtime thread whose end destroys the suspended pass.
    RuntimeThread ending;
    // The handler is empty because this pass is never meant to finish: its coroutine is destroyed
    // while it hangs.
    boost::asio::co_spawn(ending.executor(), process_outbox(outbox(), stub_options(stub)),
                          [](std::exception_ptr, Result<void>) {});
    // The send is entered before its row is marked: wait for both.
    ASSERT_TRUE(wait_for(
        [&] { return outbox().send_state().size() == 1 && state_of(id) == "uploading"; }));
  }
  // Destroying the suspended coroutine must take its entry out of the send state, although none of
  // the code after the suspension runs.
  EXPECT_EQ(outbox().send_state().size(), 0u);
  // For the same reason no outcome was stored, so the row is left as a program that ended mid-send
  // would leave it.
  EXPECT_EQ(state_of(id), "uploading");

  // The lanes are free again; the next pass takes the interrupted task up.
  stub->during = nullptr;
  // This proves two things: a lane still locked would have been skipped, and a row in "uploading"
  // has to count as open work, or the task would stay stuck.
  ASSERT_TRUE(pass(stub_options(stub)));
  EXPECT_EQ(state_of(id), "sent");
}

TEST_F(OutboxPassTest, AStoppedOutboxRunsNoPass) {
  open_without_server();
  const std::string id = queue_text("hello");
  rt_.block_on(stop_outbox(outbox()));
  // Still a success, as with a busy lane. A task tried against the dead address would have become
  // waiting_network, so "pending" shows that nothing was attempted.
  ASSERT_TRUE(pass());
  EXPECT_EQ(state_of(id), "pending");
}

// ---- Against the local account server ----

class AccountServerPassTest : public OutboxPassTest {
 protected:
  void SetUp() override {
    // The user must exist before a session token can be asked for. Its id is kept for the tests
    // that attach a coordinator.
    user_id_ = server_.create_user("alice", "secret-password")["id"].get<std::string>();
    token_ = server_.session_token("alice");
    open_for(server_.base_url(), token_);
  }

  // Makes every chunk wait `seconds` on the server, so an upload is still running when the test
  // acts on it.
  void slow_chunks(double seconds) {
    // Only PUT requests below /uploads/ match, so creating an upload or posting a text is not
    // delayed. A test that wants full speed again deletes /faults.
    json fault = json::object();
    fault["path"] = "/uploads/";
    fault["match"] = "prefix";
    fault["method"] = "PUT";
    fault["count"] = 100000;
    fault["delay"] = seconds;
    server().control("POST", "/faults", fault);
  }

  // After a restart the requests must go to the new process. Helpers that used server_ directly
  // would talk to the stopped one.
  AccountServer& server() { return restarted_ ? *restarted_ : server_; }
  // Where the running server keeps its contents.
  std::filesystem::path server_state() { return restarted_ ? first_state_ : server_.state_dir(); }

  // The server's upload session of a task, or null.
  json upload_of(const std::string& task_id) {
    // The client_request_id the server stores is the task's id, which is how its records are
    // matched to rows here.
    for (auto& upload : server().control("GET", "/uploads")) {
      if (upload["client_request_id"] == task_id) return upload;
    }
    return json();
  }
  std::int64_t server_offset(const std::string& task_id) {
    const json upload = upload_of(task_id);
    // -1 while the server has no upload for the task. The waits for a minimum offset therefore
    // stay false until the upload has begun.
    return upload.is_null() ? -1 : upload["offset"].get<std::int64_t>();
  }
  // The digest of the item's content as the server stored it.
  std::string server_digest(const std::string& task_id) {
    for (auto& item : server().control("GET", "/items")) {
      if (item["client_request_id"] == task_id) {
        // Hashes the stored blob itself instead of believing a digest the server reports. A
        // failure returns its text, which can't equal a real digest, so the failed comparison
        // prints the reason.
        auto digest = sha256_file_hex(server_state() / "blobs" /
                                      item["blob_id"].get<std::string>());
        return digest ? *digest : digest.error().text();
      }
    }
    return "no item";
  }
  // Null when the server has no such item. Reading a field of that null gives null again, so a
  // missing item shows as a failed comparison.
  json server_item(const std::string& task_id) {
    for (auto& item : server().control("GET", "/items")) {
      if (item["client_request_id"] == task_id) return item;
    }
    return json();
  }
  // Chunk offsets the server took, in order, as a single run from 0 to `size`.
  static void expect_contiguous(const json& upload, std::int64_t size) {
    // Each chunk is a pair of offset and length. The pairs [0, 1000000] and [1000000, 500000] pass
    // for a size of 1500000; a gap, an overlap or a repeated chunk breaks the first comparison
    // after it.
    std::int64_t next = 0;
    for (const auto& chunk : upload["chunks"]) {
      EXPECT_EQ(chunk[0].get<std::int64_t>(), next);
      next += chunk[1].get<std::int64_t>();
    }
    EXPECT_EQ(next, size);
  }
  // The offsets of the chunk requests the server has logged since its log was cleared.
  std::vector<std::int64_t> logged_chunk_offsets() {
    std::vector<std::int64_t> offsets;
    for (auto& entry : server().control("GET", "/requests")) {
      if (entry["method"] == "PUT") {
        // Skips the first seven characters of the query and parses the number behind them. It
        // depends on the exact form of the chunk request's query, so a change there must be
        // followed here.
        offsets.push_back(std::stoll(entry["query"].get<std::string>().substr(7)));
      }
    }
    return offsets;
  }

  AccountServer server_;
  // Set only by the test that takes the server down and starts it again.
  std::optional<AccountServer> restarted_;
  // The state directory of server_, which the restarted server goes on using.
  std::filesystem::path first_state_;
  std::string user_id_;
  std::string token_;
};

TEST_F(AccountServerPassTest, ATextQueuedDuringALargeFileUploadIsNotHeldUp) {
  // Large enough, together with the delay per chunk, for the file to be still uploading when the
  // text is done. The check for "uploading" below depends on that.
  constexpr std::size_t kSize = 150 * kMB;
  write_pattern_file(box_ / "chosen" / "big.bin", kSize);
  const std::string file = queue_file(box_ / "chosen" / "big.bin");
  slow_chunks(0.02);

  auto file_pass = spawn_pass();
  // Once the server holds 2 MB, the first pass is surely in the middle of the file and holds its
  // lane.
  ASSERT_TRUE(wait_for([&] { return server_offset(file) >= 2 * kMB; }));

  const auto started = std::chrono::steady_clock::now();
  const std::string text = queue_text("while the file goes");
  // A second full pass beside the first. It must skip the busy file lane; if it waited for the
  // lock, it would last as long as the upload and miss the limit of one second.
  ASSERT_TRUE(pass());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(state_of(text), "sent");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(server_item(text)["text"], "while the file goes");
  // The file went on meanwhile, and goes on to its end.
  EXPECT_EQ(state_of(file), "uploading");
  EXPECT_LT(server_offset(file), static_cast<std::int64_t>(kSize));

  ASSERT_EQ(file_pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(file_pass.get());
  EXPECT_EQ(state_of(file), "sent");
  auto local = sha256_file_hex(box_ / "chosen" / "big.bin");
  ASSERT_TRUE(local);
  // Compared with the user's original, so the check covers the outbox's copy as well as the
  // transfer.
  EXPECT_EQ(server_digest(file), *local);
}

TEST_F(AccountServerPassTest, AnUploadCutOffByTheServerGoingDownResumesFromItsOffset) {
  // The odd 345 bytes make the file end off any round boundary, which tests the length of the last
  // chunk too.
  constexpr std::size_t kSize = 12 * kMB + 345;
  write_pattern_file(box_ / "chosen" / "a.bin", kSize);
  const std::string file = queue_file(box_ / "chosen" / "a.bin");
  const std::string behind = queue_file(chosen("b.bin", "small"));
  slow_chunks(0.05);

  auto running = spawn_pass();
  ASSERT_TRUE(wait_for([&] { return server_offset(file) >= 3 * kMB; }));
  // Port and state directory are read while the server is still up, because the restart needs
  // both.
  const auto port = server_.port();
  const auto state_dir = server_.state_dir();
  server_.stop();

  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(state_of(file), "waiting_network");
  // Same lane, behind the interrupted file: the lane stops at a network failure.
  EXPECT_EQ(state_of(behind), "pending");
  // The copy has to survive, or there would be nothing to resume from.
  EXPECT_TRUE(std::filesystem::exists(pending(file)));

  // The server comes back on the same address with what it kept.
  AccountServer::Options options;
  options.extra_args = {"--port", std::to_string(port), "--state-dir", state_dir.string()};
  first_state_ = state_dir;
  restarted_.emplace(options);
  const std::int64_t held = server_offset(file);
  // The two bounds give the test its meaning: with nothing held, or everything, there would be no
  // resumption to see.
  ASSERT_GT(held, 0);
  ASSERT_LT(held, static_cast<std::int64_t>(kSize));
  // Empties the request log, so that the offsets read below belong to the second pass alone.
  server().control("DELETE", "/requests");

  ASSERT_TRUE(pass());
  EXPECT_EQ(state_of(file), "sent");
  EXPECT_EQ(state_of(behind), "sent");
  const auto offsets = logged_chunk_offsets();
  ASSERT_FALSE(offsets.empty());
  // Only the first entry is compared, since the log mixes the chunks of both files and the
  // interrupted one goes first.
  EXPECT_EQ(offsets.front(), held);  // nothing the server held was sent again
  // The chunk list spans both lives of the server, so it shows that the two halves join without a
  // gap or overlap.
  expect_contiguous(upload_of(file), static_cast<std::int64_t>(kSize));
  auto local = sha256_file_hex(box_ / "chosen" / "a.bin");
  ASSERT_TRUE(local);
  EXPECT_EQ(server_digest(file), *local);
}

TEST_F(AccountServerPassTest, CancellingATaskMidUploadEndsItsSendAndTheNextPassSendsTheRest) {
  write_pattern_file(box_ / "chosen" / "a.bin", 10 * kMB);
  const std::string file = queue_file(box_ / "chosen" / "a.bin");
  const std::string behind = queue_file(chosen("b.bin", "small"));
  slow_chunks(0.05);

  auto running = spawn_pass();
  // Makes sure that the cancellation falls into a running upload.
  ASSERT_TRUE(wait_for([&] { return server_offset(file) >= 2 * kMB; }));
  ASSERT_TRUE(rt_.block_on(cancel_outbox_task(outbox(), file)));

  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(running.get());
  const RawTask task = raw(file);
  EXPECT_EQ(task.state, "cancelled");
  EXPECT_EQ(task.error, std::nullopt);
  // Cancelling deletes the copy, unlike sign-out and a lost network, which keep it.
  EXPECT_FALSE(std::filesystem::exists(pending(file)));
  EXPECT_EQ(state_of(behind), "pending");
  EXPECT_EQ(outbox().send_state().size(), 0u);

  // The abandoned upload sends nothing more.
  const auto stopped_at = server_offset(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A chunk already under way at the cancellation may still arrive, so growth of up to 1 MB is
  // allowed here. After that pause the offset must stand still.
  EXPECT_LE(server_offset(file), stopped_at + kMB);
  const auto settled = server_offset(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_offset(file), settled);

  ASSERT_TRUE(pass());
  EXPECT_EQ(state_of(behind), "sent");
  EXPECT_EQ(state_of(file), "cancelled");
}

TEST_F(AccountServerPassTest, SigningOutMidUploadKeepsTheTaskAndTheNextSignInResumesIt) {
  constexpr std::size_t kSize = 8 * kMB + 17;
  write_pattern_file(box_ / "chosen" / "a.bin", kSize);
  const std::string file = queue_file(box_ / "chosen" / "a.bin");
  slow_chunks(0.05);

  auto running = spawn_pass();
  ASSERT_TRUE(wait_for([&] { return server_offset(file) >= 2 * kMB; }));
  rt_.block_on(stop_outbox(outbox()));
  // The stop waited for the pass, which stored its outcome before it let the lane go.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The result is ready and a success: signing out is an ordinary end for a pass.
  ASSERT_TRUE(running.get());
  const RawTask task = raw(file);
  EXPECT_EQ(task.state, "waiting_network");
  EXPECT_EQ(task.error, kTextSignedOutKept);
  EXPECT_TRUE(std::filesystem::exists(pending(file)));

  // The next sign-in opens the same account's outbox anew.
  server().control("DELETE", "/faults");
  // Gives a chunk that was still delayed on the server time to land. Otherwise the offset read
  // next could be out of date, and the comparison with the first resumed chunk would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t held = server_offset(file);
  server().control("DELETE", "/requests");
  // The old outbox is released before the same account directory is opened again. A new one is
  // needed because a stopped outbox runs no more passes.
  outbox_.reset();
  open_for(server_.base_url(), token_);
  ASSERT_TRUE(pass());
  EXPECT_EQ(state_of(file), "sent");
  const auto offsets = logged_chunk_offsets();
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), held);
  expect_contiguous(upload_of(file), static_cast<std::int64_t>(kSize));
  auto local = sha256_file_hex(box_ / "chosen" / "a.bin");
  ASSERT_TRUE(local);
  EXPECT_EQ(server_digest(file), *local);
}

TEST_F(AccountServerPassTest, TemporarySendsTravelThroughTheCoordinatorToTheServer) {
  // The coordinator is opened for the server's real user, since these sends really reach that
  // account.
  attach_coordinator(user_id_);
  const std::string text = queue_text("a temporary note", true);
  const std::string bytes = pattern_bytes(1'500'000);
  const std::string file = queue_file(chosen("pic.png", bytes), true, "image/png");

  // Without options, so the default delivery runs instead of the stub.
  ASSERT_TRUE(pass());
  for (const auto& id : {text, file}) {
    SCOPED_TRACE(id);
    const RawTask task = raw(id);
    EXPECT_EQ(task.state, "sent");
    EXPECT_EQ(task.title, "已发送");
    const json item = server_item(id);
    ASSERT_FALSE(item.is_null());
    // The transfer carries the same id as the task on the server, and the expiry time below marks
    // the item as temporary.
    EXPECT_EQ(item["transfer_id"], id);
    EXPECT_FALSE(item["expires_at"].is_null());
    // The local copy of what was sent is kept as delivered by the server.
    auto receipt = rt_.block_on(receipt_of(coordinator_, id));
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->status, "completed");
  }
  EXPECT_EQ(server_item(file)["kind"], "image");
  EXPECT_EQ(server_digest(file), sha256_hex(bytes));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(pending(file)); }));
}

TEST_F(AccountServerPassTest, ATemporarySendThatTheServerCallsExpiredIsCleared) {
  attach_coordinator(user_id_);
  const std::string expired = queue_text("too late", true);
  const std::string next = queue_text("in time", true);
  // The test counts on this rule hitting only the first post: "too late" gets the 410, and "in
  // time" goes through in the same pass.
  json fault = json::object();
  fault["path"] = "/items";
  fault["method"] = "POST";
  fault["status"] = 410;
  fault["body"] = json{{"message", "临时内容已过期"}};
  server().control("POST", "/faults", fault);

  ASSERT_TRUE(pass());
  const RawTask task = raw(expired);
  EXPECT_EQ(task.state, "expired");
  // The error is the server's message, while the title is the outbox's own text. They happen to be
  // equal here; the outcome table above tells them apart with "gone already".
  EXPECT_EQ(task.error, "临时内容已过期");
  EXPECT_EQ(task.title, "临时内容已过期");
  EXPECT_EQ(task.text, std::nullopt);
  auto receipt = rt_.block_on(receipt_of(coordinator_, expired));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->status, "deleted");
  EXPECT_EQ(state_of(next), "sent");
}

}  // namespace
}  // namespace vessly::outbox

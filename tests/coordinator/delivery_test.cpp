/*
 * Runs whole deliveries of a transfer: registering it, staging its payload, offering it to LAN
 * peers, falling back to the server and finishing the local copy. LAN pool, search and server are
 * fakes that a test scripts beforehand and counts afterwards, and file hooks let it fail or
 * observe single staging steps. Many tests make the server unreachable on purpose, because the
 * delivery then ends waiting and its staged state can be inspected. Deliveries either block the
 * test thread or run in the background while the test cancels something. The last fixture swaps
 * the fake upload for the outbox's own against a local account server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/delivery.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/server_upload.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/coordinator/fake_lan.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSelectFailed =
    "SELECT device_id FROM failed_deliveries WHERE transfer_id=? ORDER BY device_id";

// Bytes that differ from block to block, so that a copy that loses or repeats one shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The product alone repeats every 256 bytes, so blocks of a larger power of two would look
  // alike. Adding i / 7 stretches the period to 1792 bytes, which divides no power of two: byte 0
  // is 0, while byte 256 is 36.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// The struct keyword is needed because stat also names the function. If the call fails, the
// failure is recorded and a zeroed struct is returned.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Makes a true hard link in the form of the link hook, so that a test can count calls without
// changing what staging does.
Result<void> real_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

// A delivery running in the background, read from the test thread.
struct DeliveryRun {
  // Guards result, which the runtime thread writes and the test thread polls.
  std::mutex mutex;
  std::optional<Result<void>> result;
  bool done() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
};

// Parameters are taken by value because this coroutine is spawned and outlives the call that
// started it; references into the caller's frame would dangle.
awaitable<void> deliver_into(std::shared_ptr<DeliveryRun> out, std::shared_ptr<Coordinator> c,
                             TransferManifest m, std::optional<fs::path> payload,
                             DeliverySender sender, CancellationToken attempt,
                             DeliveryHooks hooks) {
  auto r = co_await deliver_transfer(std::move(c), std::move(m), std::move(payload),
                                     std::move(sender), std::move(attempt), std::move(hooks));
  // Locked after the await, so the mutex is not held while the delivery is suspended and done()
  // can keep polling.
  std::lock_guard lock(out->mutex);
  out->result.emplace(std::move(r));
}

awaitable<void> install(std::shared_ptr<Coordinator> c, lan::LanLink link) {
  co_await c->install_lan_link(std::move(link));
}

awaitable<void> take_link_down(std::shared_ptr<Coordinator> c) { co_await c->cancel_coordinator(); }

// Retires a transfer directly in the store. The held lock stays in the coroutine frame until the
// retirement has finished.
awaitable<Result<void>> retire(std::shared_ptr<Coordinator> c, std::string id, std::string status) {
  auto held = co_await c->temporary().lock();
  if (!held) co_return held.error();
  co_return co_await held->retire_transfer(std::move(id), std::move(status));
}

class DeliveryTest : public CoordinatorTest {
 public:
  void SetUp() override {
    CoordinatorTest::SetUp();
    // Opened on the coordinator's account directory, so the base set-up has to come first.
    auto opened =
        run(outbox::open_outbox(account_dir(), api::ServerSession(), real_clock(), blocking_));
    ASSERT_TRUE(opened) << opened.error().text();
    outbox_ = std::move(*opened);
    // Set from the fixture's clock, which the coordinator uses too. The outbox runs on the real
    // clock, where this moment is long past.
    server_->expires_at = now() + 3600;
  }

  // The sender of a delivery of `m`: the outbox's pool and clock, and the fake server's upload
  // unless a test uses the outbox's own.
  DeliverySender sender_for(const TransferManifest& m) {
    // The sender points into outbox_ for its pool and clock, so outbox_ must stay in place until
    // the delivery has ended.
    DeliverySender sender;
    sender.blocking = &outbox_.blocking();
    sender.clock = &outbox_.clock();
    outbox::OutboxTaskRow row = task_row_for(m);
    if (outbox_upload_) {
      // Captures copies of the outbox handle and the row, since the upload runs after this method
      // has returned.
      sender.upload = [box = outbox_, row](CancellationToken token) {
        return outbox::upload_to_server(box, row, std::move(token));
      };
    } else {
      sender.upload = fake_upload(server_, std::move(row));
    }
    return sender;
  }

  // Blocks the test thread until the delivery ends. Hooks are read from hooks_ at each call, so a
  // test can change them between two attempts.
  Result<void> deliver(const TransferManifest& m, std::optional<fs::path> payload = std::nullopt,
                       CancellationToken attempt = CancellationToken::never()) {
    return run(deliver_transfer(coordinator_, m, std::move(payload), sender_for(m),
                                std::move(attempt), hooks_));
  }

  // Returns at once, so the test can take the link down or cancel the attempt while the delivery
  // is under way. The result is collected with finish().
  std::shared_ptr<DeliveryRun> deliver_later(
      const TransferManifest& m, CancellationToken attempt = CancellationToken::never()) {
    auto out = std::make_shared<DeliveryRun>();
    spawn(rt_.executor(),
          deliver_into(out, coordinator_, m, std::nullopt, sender_for(m), std::move(attempt),
                       hooks_));
    return out;
  }

  Result<void> finish(const std::shared_ptr<DeliveryRun>& pending) {
    EXPECT_TRUE(wait_for([&] { return pending->done(); }));
    std::lock_guard lock(pending->mutex);
    // A delivery that outlasts the wait gives an error here, so the empty optional is not
    // dereferenced.
    if (!pending->result) return Error("delivery never finished");
    return *pending->result;
  }

  // The outbox's pending copy of a file task.
  fs::path pending_copy(const TransferManifest& m, const std::string& bytes) {
    const fs::path p = account_dir() / "pending" / m.transfer_id;
    write_file(p, bytes);
    return p;
  }

  // Staging builds the payload under this name; the completed local copy ends in ".data" instead.
  fs::path part_of(const TransferManifest& m) const {
    return coordinator_->temporary().data_root() / "payloads" / (m.transfer_id + ".part");
  }

  // Status and offset of the row, empty without one.
  std::vector<std::string> row_of(const TransferManifest& m) {
    // The third column is incoming, so a row that is marked outgoing with nothing staged reads
    // {"outgoing", "0", "0"}.
    Rows rows = transfers("SELECT status,offset,incoming FROM transfers WHERE id=?",
                          {db::Value(m.transfer_id)});
    return rows.empty() ? std::vector<std::string>() : rows.front();
  }

  // Has to run before a delivery that should try peers; without a link the transfer goes straight
  // to the server.
  void link_lan() { run(install(coordinator_, fake_link(pool_, search_))); }

  // The server is unreachable: the delivery ends waiting and leaves its staging behind.
  void server_down() {
    server_->error = Error::status("waiting_network", "网络不可用，恢复后自动重试");
  }

  // Tells a wait from a plain failure: a waiting delivery carries a task status, while errors such
  // as CANCELLED or INCOMPLETE do not pass here.
  static void expect_waiting(const Result<void>& r, const std::string& message) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().task_status()) << r.error().text();
    EXPECT_EQ(r.error().task_status()->state, "waiting_network");
    EXPECT_EQ(r.error().text(), message);
  }

  // A member of the derived class, so it is destroyed before the base's blocking pool on which it
  // was opened.
  outbox::Outbox outbox_;
  // Fakes are shared pointers because uploads and links handed to a delivery hold them as well as
  // the test.
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<FakeLanPool> pool_ = std::make_shared<FakeLanPool>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  DeliveryHooks hooks_;
  // Deliveries go through the outbox's own upload to the server instead of the fake one.
  bool outbox_upload_ = false;
};

TEST_F(DeliveryTest, ATextIsMarkedOutgoingWithoutAnyFileAndRouted) {
  server_down();
  const TransferManifest m = text_manifest("see you at noon");
  auto r = deliver(m);
  expect_waiting(r, "网络不可用，恢复后自动重试");
  EXPECT_EQ(row_of(m), (std::vector<std::string>{"outgoing", "0", "0"}));
  EXPECT_FALSE(fs::exists(part_of(m)));
  // The single upload call shows that the delivery got past marking the row and reached routing.
  EXPECT_EQ(server_->call_count(), 1);
}

TEST_F(DeliveryTest, WithoutALinkATextGoesToTheServerAndItsLocalCopyIsFinished) {
  const TransferManifest m = text_manifest("straight to the server");
  auto r = deliver(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_->call_count(), 1);
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "server", std::to_string(now() + 3600)}));
}

TEST_F(DeliveryTest, AFileIsStagedAsAHardLinkOfItsPendingCopy) {
  server_down();
  const std::string bytes = patterned(4096);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  // Leftovers of an interrupted staging are replaced, not written through.
  auto registered = run(coordinator().temporary().register_transfer(m));
  ASSERT_TRUE(registered) << registered.error().text();
  // The row exists with offset 0, so this file does not count as staged. link(2) refuses an
  // existing target, so the leftover has to go before the link can be made.
  write_file(part_of(m), "stale half of an older attempt");

  auto r = deliver(m, payload);
  expect_waiting(r, "网络不可用，恢复后自动重试");
  EXPECT_EQ(row_of(m), (std::vector<std::string>{"outgoing", std::to_string(bytes.size()), "0"}));
  const struct stat a = stat_of(payload);
  const struct stat b = stat_of(part_of(m));
  // Inode numbers are unique within one file system, so the device is compared as well.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(read_file(payload), bytes);
}

TEST_F(DeliveryTest, WhenLinkingFailsThePayloadIsCopiedByteForByte) {
  server_down();
  const std::string bytes = patterned(2'500'003);  // three blocks, the last one short
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  auto links = std::make_shared<std::atomic<int>>(0);
  hooks_.files.link = [links](const fs::path&, const fs::path&) -> Result<void> {
    links->fetch_add(1);
    // EXDEV is what link(2) reports across file systems, the case in which staging has to copy.
    return os_error(EXDEV);
  };

  auto r = deliver(m, payload);
  expect_waiting(r, "网络不可用，恢复后自动重试");
  EXPECT_EQ(links->load(), 1);
  EXPECT_EQ(row_of(m)[1], std::to_string(bytes.size()));
  // Different inodes prove that the part file is a copy of its own and not a second name for the
  // payload.
  EXPECT_NE(stat_of(payload).st_ino, stat_of(part_of(m)).st_ino);
  EXPECT_EQ(read_file(part_of(m)), bytes);
}

TEST_F(DeliveryTest, APayloadOnAnotherFileSystemIsCopied) {
  const fs::path shm = "/dev/shm";
  // Without the directory, or with both paths on one device, the real link would not fail and the
  // test would prove nothing.
  if (!fs::is_directory(shm) || stat_of(shm).st_dev == stat_of(account_dir()).st_dev) {
    GTEST_SKIP() << "no second file system to stage from";
  }
  server_down();
  const std::string bytes = patterned(1'000'000);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = shm / ("vessly-staging-" + m.transfer_id);
  write_file(payload, bytes);

  auto r = deliver(m, payload);
  // Removed before the checks because the file lies outside the sandbox; a failing check must not
  // leave it behind.
  fs::remove(payload);
  expect_waiting(r, "网络不可用，恢复后自动重试");
  EXPECT_EQ(row_of(m)[1], std::to_string(bytes.size()));
  EXPECT_EQ(read_file(part_of(m)), bytes);
}

TEST_F(DeliveryTest, TheStagedOffsetIsWrittenOnlyAfterTheDirectorySync) {
  server_down();
  const std::string bytes = patterned(10'000);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  const fs::path part = part_of(m);
  // Starts at -1 to show whether the hook ran. A missing part file gives -1 too, since file_size
  // then returns the largest value and the cast makes it negative.
  auto seen_size = std::make_shared<std::atomic<std::int64_t>>(-1);
  hooks_.files.sync_directory = [seen_size, part](const fs::path& dir) -> Result<void> {
    EXPECT_EQ(dir, part.parent_path());
    std::error_code ec;
    // Reads the size at the moment of the sync: the file is already whole at 10,000 bytes while
    // the row must still say 0.
    seen_size->store(static_cast<std::int64_t>(fs::file_size(part, ec)));
    return Error("I/O error (os error 5)");
  };

  // A sync that fails leaves the row unstaged: the file was whole, but its name not durable.
  auto r = deliver(m, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "I/O error (os error 5)");
  EXPECT_EQ(seen_size->load(), static_cast<std::int64_t>(bytes.size()));
  // The row is marked outgoing before staging begins, so a failed sync leaves that status with
  // offset 0. A counted offset would make the next attempt trust a file whose name might not
  // survive a crash.
  EXPECT_EQ(row_of(m), (std::vector<std::string>{"outgoing", "0", "0"}));
  // A staging error ends the delivery before any routing.
  EXPECT_EQ(server_->call_count(), 0);

  // The next attempt stages it again from the start and counts it once the sync held.
  hooks_.files.sync_directory = nullptr;
  auto again = deliver(m, payload);
  expect_waiting(again, "网络不可用，恢复后自动重试");
  EXPECT_EQ(row_of(m)[1], std::to_string(bytes.size()));
}

TEST_F(DeliveryTest, AFullyStagedPayloadIsNotStagedAgain) {
  server_down();
  const std::string bytes = patterned(5000);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  auto links = std::make_shared<std::atomic<int>>(0);
  auto syncs = std::make_shared<std::atomic<int>>(0);
  hooks_.files.link = [links](const fs::path& from, const fs::path& to) {
    links->fetch_add(1);
    return real_link(from, to);
  };
  hooks_.files.sync_directory = [syncs](const fs::path&) -> Result<void> {
    syncs->fetch_add(1);
    return {};
  };

  expect_waiting(deliver(m, payload), "网络不可用，恢复后自动重试");
  // The row's offset now equals the manifest's 5000 bytes, so staging is skipped: link and sync
  // stay at one call each, while the server is asked a second time.
  expect_waiting(deliver(m, payload), "网络不可用，恢复后自动重试");
  EXPECT_EQ(links->load(), 1);
  EXPECT_EQ(syncs->load(), 1);
  EXPECT_EQ(server_->call_count(), 2);
  EXPECT_EQ(row_of(m)[1], std::to_string(bytes.size()));
}

TEST_F(DeliveryTest, APayloadOfAnotherSizeOrNoneIsIncompleteBeforeAnythingIsStaged) {
  const std::string bytes = patterned(3000);
  auto links = std::make_shared<std::atomic<int>>(0);
  hooks_.files.link = [links](const fs::path& from, const fs::path& to) {
    links->fetch_add(1);
    return real_link(from, to);
  };

  const TransferManifest shorter = file_manifest(bytes);
  // The manifest promises 3000 bytes; this copy has 2999 and the longer one below 3001.
  const fs::path short_copy = pending_copy(shorter, bytes.substr(1));
  const TransferManifest longer = file_manifest(bytes);
  const fs::path long_copy = pending_copy(longer, bytes + "x");
  const TransferManifest missing = file_manifest(bytes);

  struct Case {
    const TransferManifest* manifest;
    std::optional<fs::path> payload;
  };
  const std::vector<Case> cases = {
      {&shorter, short_copy}, {&longer, long_copy}, {&missing, std::nullopt}};
  for (const auto& c : cases) {
    auto r = deliver(*c.manifest, c.payload);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("INCOMPLETE")) << r.error().text();
    EXPECT_EQ(row_of(*c.manifest), (std::vector<std::string>{"outgoing", "0", "0"}));
  }
  // The size is compared before linking, so a payload of the wrong size is not even tried.
  EXPECT_EQ(links->load(), 0);
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, APayloadThatGrowsWhileCopiedIsTooLarge) {
  const std::string bytes = patterned(2'000'000);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  // The file grows after its size was read; the link fails, so it is copied.
  hooks_.files.link = [](const fs::path& from, const fs::path&) -> Result<void> {
    // Appends 13 bytes after the size check has passed, so the copy meets 2,000,013 bytes where
    // the manifest promises 2,000,000.
    std::FILE* f = std::fopen(from.c_str(), "ab");
    if (f != nullptr) {
      std::fputs("and then some", f);
      std::fclose(f);
    }
    return os_error(EXDEV);
  };
  auto r = deliver(m, payload);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("TOO_LARGE")) << r.error().text();
  // The offset stays 0, so the oversized copy is not taken for a staged payload later.
  EXPECT_EQ(row_of(m)[1], "0");
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, AFullStoreMakesTheTaskWaitAndWritesNothing) {
  // Fills the store: it takes these 100 transfers and must refuse the next one.
  for (int i = 0; i < 100; ++i) {
    auto r = run(
        coordinator().temporary().register_transfer(text_manifest("filler " + std::to_string(i))));
    ASSERT_TRUE(r) << r.error().text();
  }
  const TransferManifest m = text_manifest("one too many");
  auto r = deliver(m);
  expect_waiting(r, "本机临时空间已满，清理或过期后自动重试");
  // The refused registration leaves no row, so a later attempt starts afresh.
  EXPECT_TRUE(row_of(m).empty());
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, AnAcknowledgedDeliveryOnlyFinishesItsLocalCopy) {
  link_lan();
  // A peer is ready on purpose: if the delivery were sent out again, it would show in started()
  // below.
  pool_->set_usable({candidate(device(1), 1)});
  const TransferManifest m = outgoing_text("taken before the restart");
  // Stands for an earlier run in which the peer's acknowledgement was recorded but the local copy
  // was not yet finished.
  auto recorded =
      run(coordinator().record_peer_delivery(m.transfer_id, "lan", device(1), now() + 600));
  ASSERT_TRUE(recorded) << recorded.error().text();

  // Registration would refuse another manifest under this id: it is not asked at all.
  TransferManifest changed = m;
  changed.title = "another title";
  auto r = deliver(changed);
  ASSERT_TRUE(r) << r.error().text();
  // Route and expiry come from the recorded delivery, not from a new attempt.
  EXPECT_EQ(transfer_state(m.transfer_id),
            (std::vector<std::string>{"completed", "lan", std::to_string(now() + 600)}));
  EXPECT_TRUE(pool_->started().empty());
  EXPECT_EQ(search_->calls(), 0);
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, ATombstoneOfTheSameIdIsLeftAloneAndTheRoutingStillRuns) {
  const std::string bytes = patterned(2048);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);
  auto registered = run(coordinator().temporary().register_transfer(m));
  ASSERT_TRUE(registered) << registered.error().text();
  // Retiring keeps the row with status "expired", so the id remains taken although the content is
  // gone.
  auto retired = run(retire(coordinator_, m.transfer_id, "expired"));
  ASSERT_TRUE(retired) << retired.error().text();
  const auto before = row_of(m);

  auto r = deliver(m, payload);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_->call_count(), 1);
  // The upload succeeded, yet the row is unchanged: completing it would bring a retired transfer
  // back.
  EXPECT_EQ(row_of(m), before);
  EXPECT_EQ(row_of(m)[0], "expired");
  EXPECT_FALSE(fs::exists(part_of(m)));
}

TEST_F(DeliveryTest, APeerReportingTheTransferExpiredEndsItExpiredWithNothingRecorded) {
  link_lan();
  PeerPlan expired;
  expired.error = Error::code("EXPIRED");
  pool_->plan(device(1), expired);
  pool_->set_usable({candidate(device(1), 1)});
  const TransferManifest m = text_manifest("too late");

  auto r = deliver(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EXPIRED");
  // An expired transfer ends the delivery outright and does not fall back to the server.
  EXPECT_EQ(server_->call_count(), 0);
  EXPECT_TRUE(control(kSelectFailed, {db::Value(m.transfer_id)}).empty());
}

TEST_F(DeliveryTest, DevicesThatFailedAreRecordedWhenAnotherTookIt) {
  link_lan();
  PeerPlan refused;
  refused.error = Error("connection refused");
  pool_->plan(device(3), refused);
  pool_->plan(device(1), refused);
  // Device 3 is known from the pool, device 1 from the search alone, and device 2 from both.
  // Devices 1 and 3 refuse and device 2 takes it, so failures from both sources should be
  // recorded.
  pool_->set_usable({candidate(device(3), 3), candidate(device(2), 2)});
  search_->result = {candidate(device(1), 1), candidate(device(2), 2)};
  const TransferManifest m = text_manifest("for the phone");

  auto r = deliver(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(control(kSelectFailed, {db::Value(m.transfer_id)}), (Rows{{device(1)}, {device(3)}}));
  // One peer that took the text is enough, so the refusals do not cause an upload.
  EXPECT_EQ(server_->call_count(), 0);
  EXPECT_EQ(search_->calls(), 1);
  EXPECT_EQ(transfer_state(m.transfer_id)[1], "lan");
}

TEST_F(DeliveryTest, TheLanGoingAwayMidDeliveryMakesTheTaskWait) {
  link_lan();
  PeerPlan held;
  held.held = true;
  pool_->plan(device(1), held);
  pool_->set_usable({candidate(device(1), 1)});
  const TransferManifest m = text_manifest("interrupted");

  auto pending = deliver_later(m);
  // Waits until the peer has been started; taking the link down earlier would test a delivery that
  // never reached it.
  ASSERT_TRUE(wait_for([&] { return pool_->started().size() == 1; }));
  run(take_link_down(coordinator_));
  expect_waiting(finish(pending), "局域网配置已更新，稍后自动重试");
  EXPECT_EQ(server_->call_count(), 0);
  // The interruption came from this device's side, so the peer is not recorded as failed.
  EXPECT_TRUE(control(kSelectFailed, {db::Value(m.transfer_id)}).empty());
}

TEST_F(DeliveryTest, TheLanGoingAwayWhileCandidatesAreCollectedMakesTheTaskWait) {
  link_lan();
  // No usable peer is set and the search does not end, which holds the delivery in the collecting
  // step until the link goes.
  search_->forever = true;
  const TransferManifest m = text_manifest("searching");

  auto pending = deliver_later(m);
  ASSERT_TRUE(wait_for([&] { return search_->calls() == 1; }));
  run(take_link_down(coordinator_));
  expect_waiting(finish(pending), "局域网配置已更新，稍后自动重试");
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, AFailedLocalRecordAfterAPeerTookItMakesTheTaskWait) {
  link_lan();
  pool_->set_usable({candidate(device(1), 1)});
  // Makes the acknowledgement impossible to record, although the peer accepts the text.
  control_sql("DROP TABLE peer_deliveries");
  const TransferManifest m = text_manifest("delivered, not noted");
  expect_waiting(deliver(m), "内容已送达，本机记录暂不可写；恢复后自动处理");
  EXPECT_EQ(pool_->started().size(), 1u);
  // The peer already has the content, so falling back to the server would send it twice.
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, AStoppedCoordinatorDeliversNothing) {
  // The coordinator's own token is cancelled before the delivery begins, so not even the
  // registration may happen.
  run(cancel_token(coordinator().token()));
  const TransferManifest m = text_manifest("after sign-out");
  auto r = deliver(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
  EXPECT_TRUE(row_of(m).empty());
  EXPECT_EQ(server_->call_count(), 0);
}

TEST_F(DeliveryTest, AnAttemptGivenUpStopsItsLanDeliveriesAndIsNotAWait) {
  link_lan();
  PeerPlan held;
  held.held = true;
  pool_->plan(device(1), held);
  pool_->set_usable({candidate(device(1), 1)});
  const TransferManifest m = text_manifest("cancelled by the user");
  // The delivery gets a copy of this token, and cancelling it below has to reach that copy.
  CancellationToken attempt;

  auto pending = deliver_later(m, attempt);
  ASSERT_TRUE(wait_for([&] { return pool_->started().size() == 1; }));
  run(cancel_token(attempt));
  auto r = finish(pending);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED")) << r.error().text();
  // Without a task status the result does not read as a wait, so giving up is distinct from losing
  // the network.
  EXPECT_FALSE(r.error().task_status());
  // The peer delivery winds down on the runtime thread, possibly after the result is in, hence the
  // wait.
  EXPECT_TRUE(wait_for([&] { return pool_->running() == 0; }));
  EXPECT_EQ(server_->call_count(), 0);
  // The row stays as far as it got, for the next attempt.
  EXPECT_EQ(row_of(m)[0], "outgoing");
}

// ---- Through the local account server ----

class DeliveryThroughServerTest : public DeliveryTest {
 public:
  void SetUp() override {
    DeliveryTest::SetUp();
    server_.create_user("alice", "secret-password");
    auto session = api::validate_server_url(server_.base_url(), server_.session_token("alice"));
    ASSERT_TRUE(session) << session.error().text();
    // Replaces the outbox opened without a session by the base set-up. This is done before any
    // delivery, because senders keep pointers into outbox_.
    auto opened = run(outbox::open_outbox(account_dir(), *session, real_clock(), blocking_));
    ASSERT_TRUE(opened) << opened.error().text();
    outbox_ = std::move(*opened);
    // The outbox's own upload to the server.
    outbox_upload_ = true;
  }

  // Hides the fake server of the same name in DeliveryTest. The base's helpers still see the fake,
  // which goes unused for uploads once outbox_upload_ is set.
  AccountServer server_;
};

TEST_F(DeliveryThroughServerTest, WithoutALanAFileReachesTheServerWholeAndIsFinishedLocally) {
  const std::string bytes = patterned(2'300'000);
  const TransferManifest m = file_manifest(bytes);
  const fs::path payload = pending_copy(m, bytes);

  auto r = deliver(m, payload);
  ASSERT_TRUE(r) << r.error().text();

  // The server holds the whole file.
  bool found = false;
  // Looks for the blob by size and then compares hashes, so the test does not depend on how the
  // server names its files. The found flag catches the case where no blob matched.
  for (const auto& entry : fs::directory_iterator(server_.state_dir() / "blobs")) {
    if (entry.is_regular_file() && entry.file_size() == bytes.size()) {
      EXPECT_EQ(sha256_hex(read_file(entry.path())), sha256_hex(bytes));
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // The staged copy passed its check and became the local copy of the sent item.
  const auto state = transfer_state(m.transfer_id);
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0], "completed");
  EXPECT_EQ(state[1], "server");
  // The server chooses this expiry, so the check is just that it lies after the fixture's clock.
  EXPECT_GT(std::stoll(state[2]), now());
  const fs::path data =
      coordinator_->temporary().data_root() / "payloads" / (m.transfer_id + ".data");
  EXPECT_EQ(read_file(data), bytes);
  // The delivery record must carry the same expiry as the local copy, since the copy was completed
  // from it.
  EXPECT_EQ(control("SELECT route,expires_at FROM deliveries WHERE transfer_id=?",
                    {db::Value(m.transfer_id)}),
            (Rows{{"server", state[2]}}));
}

}  // namespace
}  // namespace vessly::test

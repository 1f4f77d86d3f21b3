/*
 * Tests the coordinator's slot for a LAN link and the teardown of the LAN side, using fakes that
 * count what happens to them. A test builds a link over a FakePool, installs it through a small
 * coroutine, and then cancels, replaces or stops it. The test reads shared atomic counters and
 * copies of the cancellation tokens, which see a cancel made through another copy. The test that
 * reads during a shutdown first waits for a counter to show that it has begun. The last test
 * stands apart and checks equality and hashing of peer candidates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/notifier.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

// Counts on the test thread what the runtime thread did to a pool.
struct PoolLog {
  // Raised on entry to shutdown, while finished rises only at its end; shutdowns 1 with finished 0
  // therefore means a shutdown is still being held open.
  std::atomic<int> shutdowns{0};
  std::atomic<int> finished{0};
};

// A pool whose shutdown can be held open until the test releases it.
class FakePool final : public lan::LanPool {
 public:
  FakePool(std::shared_ptr<PoolLog> log, std::optional<CancellationToken> hold)
      : log_(std::move(log)), hold_(std::move(hold)) {}

  const CancellationToken& token() const noexcept override { return token_; }
  // The order matters to the tests: the entry is counted and the pool's token cancelled before the
  // wait, so a test can see that a held shutdown has started. If the count came after the wait, a
  // test waiting for shutdowns to reach 1 before it releases the hold would never get there.
  awaitable<void> shutdown() override {
    log_->shutdowns.fetch_add(1);
    token_.cancel();
    if (hold_) co_await hold_->cancelled();
    log_->finished.fetch_add(1);
  }
  std::vector<lan::LanPeerCandidate> usable_candidates() override {
    return std::vector<lan::LanPeerCandidate>();
  }
  awaitable<Result<Receipt>> send_transfer_to_peer(std::vector<lan::LanPeerCandidate>,
                                                   TransferManifest, CancellationToken,
                                                   std::optional<std::filesystem::path>) override {
    co_return Error("not used here");
  }
  Result<std::shared_ptr<lan::PoolPeer>> register_pool_peer(
      const std::vector<lan::LanPeerCandidate>&) override {
    return Error("not used here");
  }
  awaitable<Result<std::unique_ptr<lan::ConnectionLease>>> lease_connection(
      std::shared_ptr<lan::PoolPeer>, std::vector<lan::LanPeerCandidate>, lan::ConnectionPlace,
      CancellationToken) override {
    co_return Error("not used here");
  }
  void check_leased_connection(lan::ConnectionLease&) override {}
  lan::PoolPeerFields pool_peer_fields(const lan::PoolPeer&) override {
    return lan::PoolPeerFields();
  }
  lan::PoolFigures pool_figures() override { return {}; }

 private:
  std::shared_ptr<PoolLog> log_;
  std::optional<CancellationToken> hold_;
  CancellationToken token_;
};

// The link's token and the pool's token are separate, so tests check the two apart. A copy of the
// link still refers to the same FakePool and log.
lan::LanLink make_link(std::shared_ptr<PoolLog> log, std::optional<CancellationToken> hold,
                       const std::string& device_id) {
  lan::LanLink link;
  link.identity.device_id = device_id;
  link.pool = std::make_shared<FakePool>(std::move(log), std::move(hold));
  return link;
}

// The helper coroutines take their arguments by value because a coroutine keeps its own copies in
// its frame; a reference to a temporary could dangle once the coroutine is suspended.
awaitable<void> install(std::shared_ptr<Coordinator> c, lan::LanLink link) {
  co_await c->install_lan_link(std::move(link));
}

awaitable<std::optional<std::string>> installed_device(std::shared_ptr<Coordinator> c) {
  auto link = co_await c->lan_link();
  std::optional<std::string> device;
  if (link) device = link->identity.device_id;
  co_return device;
}

awaitable<void> cancel(std::shared_ptr<Coordinator> c) { co_await c->cancel_coordinator(); }

awaitable<void> cancel_then_mark(std::shared_ptr<Coordinator> c,
                                 std::shared_ptr<std::atomic<int>> done) {
  co_await c->cancel_coordinator();
  done->fetch_add(1);
}

// Reads the slot and records whether it found a link (1) or none (2).
awaitable<void> read_slot(std::shared_ptr<Coordinator> c, std::shared_ptr<std::atomic<int>> out) {
  auto link = co_await c->lan_link();
  out->store(link ? 1 : 2);
}

awaitable<void> fire(CancellationToken token) {
  token.cancel();
  co_return;
}

TEST_F(CoordinatorTest, TheLanSlotIsEmptyUntilALinkIsInstalled) {
  EXPECT_EQ(run(installed_device(coordinator_)), std::nullopt);
  auto log = std::make_shared<PoolLog>();
  run(install(coordinator_, make_link(log, std::nullopt, "own-device")));
  EXPECT_EQ(run(installed_device(coordinator_)), "own-device");
  EXPECT_EQ(log->shutdowns.load(), 0);
}

TEST_F(CoordinatorTest, CancellingTakesTheLinkOutCancelsItAndShutsItsPoolDownOnce) {
  auto log = std::make_shared<PoolLog>();
  lan::LanLink link = make_link(log, std::nullopt, "own-device");
  const CancellationToken link_token = link.token;
  const CancellationToken pool_token = link.pool->token();
  run(install(coordinator_, link));

  run(cancel(coordinator_));
  EXPECT_TRUE(link_token.is_cancelled());
  EXPECT_TRUE(pool_token.is_cancelled());
  EXPECT_EQ(log->shutdowns.load(), 1);
  EXPECT_EQ(log->finished.load(), 1);
  EXPECT_EQ(run(installed_device(coordinator_)), std::nullopt);

  // A second call finds the slot empty and returns at once.
  run(cancel(coordinator_));
  EXPECT_EQ(log->shutdowns.load(), 1);
  // The coordinator's own token is not touched.
  EXPECT_FALSE(coordinator().token().is_cancelled());
}

TEST_F(CoordinatorTest, AReaderDuringThePoolShutdownWaitsAndThenFindsTheSlotEmpty) {
  auto log = std::make_shared<PoolLog>();
  CancellationToken hold;
  run(install(coordinator_, make_link(log, hold, "own-device")));

  auto cancelled = std::make_shared<std::atomic<int>>(0);
  spawn(rt_.executor(), cancel_then_mark(coordinator_, cancelled));
  // Spawning the reader before the shutdown has begun could let it reach the slot first and find
  // the link still there, so the test waits for the entry count.
  ASSERT_TRUE(wait_for([&] { return log->shutdowns.load() == 1; }));

  auto read = std::make_shared<std::atomic<int>>(0);
  spawn(rt_.executor(), read_slot(coordinator_, read));
  settle();
  EXPECT_EQ(read->load(), 0);
  EXPECT_EQ(cancelled->load(), 0);

  run(fire(hold));
  ASSERT_TRUE(wait_for([&] { return read->load() != 0; }));
  EXPECT_EQ(read->load(), 2);
  EXPECT_TRUE(wait_for([&] { return cancelled->load() == 1; }));
}

TEST_F(CoordinatorTest, InstallingANewLinkTakesTheOldOneDownFirst) {
  auto old_log = std::make_shared<PoolLog>();
  lan::LanLink old_link = make_link(old_log, std::nullopt, "first");
  const CancellationToken old_token = old_link.token;
  run(install(coordinator_, old_link));

  auto new_log = std::make_shared<PoolLog>();
  run(install(coordinator_, make_link(new_log, std::nullopt, "second")));
  EXPECT_TRUE(old_token.is_cancelled());
  // Checked without waiting: the install returns only once the old pool's shutdown has run to its
  // end. The new pool must not have been touched by it.
  EXPECT_EQ(old_log->finished.load(), 1);
  EXPECT_EQ(new_log->shutdowns.load(), 0);
  EXPECT_EQ(run(installed_device(coordinator_)), "second");
}

// LAN services whose drop is seen by the test.
class FakeServices final : public lan::RunningLanServices {
 public:
  explicit FakeServices(std::shared_ptr<std::atomic<int>> dropped) : dropped_(std::move(dropped)) {}
  ~FakeServices() override { dropped_->fetch_add(1); }
  void wake_discovery_and_presence() override {}
  awaitable<lan::ServiceFigures> service_figures() override { co_return lan::ServiceFigures(); }

 private:
  std::shared_ptr<std::atomic<int>> dropped_;
};

// A LAN task that runs until it is cancelled.
awaitable<void> idle_task(std::shared_ptr<std::atomic<int>> ended, CancellationToken token) {
  // There is no other way to the count below, so a raised count proves that the task's token was
  // cancelled and that the task was resumed to finish.
  co_await token.cancelled();
  ended->fetch_add(1);
}

struct Tasks {
  lan::LanServiceHandles handles;
  std::shared_ptr<std::atomic<int>> runtime_ended = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> notifier_ended = std::make_shared<std::atomic<int>>(0);
};

// Fills the caller's struct through a pointer, so that struct must stay alive until this coroutine
// has finished. The two tasks it starts get copies of the counters and do not use the pointer.
awaitable<void> start_tasks(Tasks* tasks, std::shared_ptr<std::atomic<int>> dropped) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto runtime_ended = tasks->runtime_ended;
  auto notifier_ended = tasks->notifier_ended;
  // bind_front fixes only the counter; the token is left open as the last argument, and the
  // handle's spawn supplies it when it starts the task.
  tasks->handles.runtime_task =
      TaskHandle::spawn(ex, CancellationToken(), std::bind_front(&idle_task, runtime_ended));
  tasks->handles.notifier_task =
      TaskHandle::spawn(ex, CancellationToken(), std::bind_front(&idle_task, notifier_ended));
  auto guard = co_await tasks->handles.services->mutex.lock();
  tasks->handles.services->services = std::make_unique<FakeServices>(dropped);
}

awaitable<bool> services_present(std::shared_ptr<lan::LanServicesSlot> slot) {
  auto guard = co_await slot->mutex.lock();
  co_return slot->services != nullptr;
}

// The handles arrive as a copy that is then moved on. The caller's own handles stay usable, and
// since the stop flag and the services slot sit behind pointers, the effects of the stop show
// through them.
awaitable<void> stop(lan::LanServiceHandles handles) {
  co_await stop_runtime_tasks(std::move(handles));
}

TEST_F(CoordinatorTest, StoppingTheRuntimeTasksTakesTheWholeLanSideDown) {
  auto log = std::make_shared<PoolLog>();
  lan::LanLink link = make_link(log, std::nullopt, "own-device");
  const CancellationToken link_token = link.token;
  run(install(coordinator_, link));

  auto dropped = std::make_shared<std::atomic<int>>(0);
  Tasks tasks;
  tasks.handles.coordinator = coordinator_;
  run(start_tasks(&tasks, dropped));
  ASSERT_TRUE(run(services_present(tasks.handles.services)));

  run(stop(tasks.handles));
  EXPECT_TRUE(tasks.handles.stop_flag->load());
  // The two tasks are waited for because they may finish after the stop has returned, while the
  // services, the link and the pool are checked at once and must be done by then.
  EXPECT_TRUE(wait_for([&] { return tasks.runtime_ended->load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return tasks.notifier_ended->load() == 1; }));
  EXPECT_EQ(dropped->load(), 1);
  EXPECT_FALSE(run(services_present(tasks.handles.services)));
  EXPECT_TRUE(link_token.is_cancelled());
  EXPECT_EQ(log->finished.load(), 1);
  EXPECT_EQ(run(installed_device(coordinator_)), std::nullopt);
  // Nothing of the session is ended here: that is the outbox's stop.
  EXPECT_FALSE(coordinator().token().is_cancelled());

  // Stopping again (an expired session handled twice) does no harm.
  run(stop(tasks.handles));
  EXPECT_EQ(dropped->load(), 1);
  EXPECT_EQ(log->shutdowns.load(), 1);
}

TEST_F(CoordinatorTest, StoppingHandlesThatHoldNothingYetIsHarmless) {
  // Fresh handles already carry a stop flag, but no coordinator and no running tasks. The second
  // round adds a coordinator whose slot is empty, so there is no link to shut down either.
  lan::LanServiceHandles handles;
  run(stop(handles));
  EXPECT_TRUE(handles.stop_flag->load());
  handles.coordinator = coordinator_;
  run(stop(handles));
  EXPECT_EQ(run(installed_device(coordinator_)), std::nullopt);
}

TEST(LanPeerCandidate, CandidatesAreEqualOnlyWhenAllFourFieldsAre) {
  auto v4 = boost::asio::ip::make_address("192.168.1.20");
  auto v6 = boost::asio::ip::make_address_v6("fe80::1");
  lan::LanPeerCandidate base;
  base.device_id = "peer";
  base.endpoint.address = v4;
  base.endpoint.port = 5000;

  // Each variant departs from base, or from the IPv6 variant, in one detail. Inserting them all
  // into one set also compares them with each other: scoped has to differ from ipv6 by scope 3
  // alone, and flowing by flow info 7 alone.
  std::vector<lan::LanPeerCandidate> different;
  auto other_device = base;
  other_device.device_id = "other";
  different.push_back(other_device);
  auto other_port = base;
  other_port.endpoint.port = 5001;
  different.push_back(other_port);
  auto with_interface = base;
  with_interface.interface = lan::NetworkInterface{"eth0", 2};
  different.push_back(with_interface);
  auto with_source = base;
  with_source.source = boost::asio::ip::make_address("192.168.1.5");
  different.push_back(with_source);
  auto ipv6 = base;
  ipv6.endpoint.address = v6;
  different.push_back(ipv6);
  auto scoped = ipv6;
  auto scoped_address = v6;
  scoped_address.scope_id(3);
  scoped.endpoint.address = scoped_address;
  different.push_back(scoped);
  auto flowing = ipv6;
  flowing.endpoint.flow_info = 7;
  different.push_back(flowing);

  std::unordered_set<lan::LanPeerCandidate, lan::LanPeerCandidateHash> seen;
  seen.insert(base);
  for (const auto& d : different) {
    EXPECT_NE(d, base);
    EXPECT_TRUE(seen.insert(d).second);
  }
  auto copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_FALSE(seen.insert(copy).second);
  // Flow info has no meaning for IPv4.
  auto v4_flow = base;
  v4_flow.endpoint.flow_info = 9;
  // Equal candidates must also hash alike. If the hash took in the flow info 9 here, the set could
  // look in another bucket and accept a duplicate.
  EXPECT_EQ(v4_flow, base);
  EXPECT_FALSE(seen.insert(v4_flow).second);
}

}  // namespace
}  // namespace vessly::test

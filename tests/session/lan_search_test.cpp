// The LAN device search as the command runs it: the gate's answers, the nudge to the LAN
// loops before the snapshot, and the JSON array the interface gets.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/outbox/outbox.hpp"
#include "src/session/lan_search.hpp"
#include "tests/coordinator/fake_lan.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

using boost::asio::awaitable;
using session::LiveRuntime;

// Running LAN services that count their wake-ups and note how many searches had begun by the
// first one.
class FakeServices final : public lan::RunningLanServices {
 public:
  // The counters and the search are shared with the test, because the object itself is moved into
  // the runtime's slot and can't be asked for its figures afterwards.
  FakeServices(std::shared_ptr<std::atomic<int>> wakes, std::shared_ptr<std::atomic<int>> searches,
               std::shared_ptr<FakeSearch> search)
      : wakes_(std::move(wakes)), searches_(std::move(searches)), search_(std::move(search)) {}
  void wake_discovery_and_presence() override {
    // fetch_add gives the count before this call, so only the first wake-up (0) notes how many
    // searches had run; a later one leaves that figure alone.
    if (wakes_->fetch_add(1) == 0) searches_->store(search_->calls());
  }
  awaitable<lan::ServiceFigures> service_figures() override { co_return lan::ServiceFigures(); }

 private:
  std::shared_ptr<std::atomic<int>> wakes_;
  std::shared_ptr<std::atomic<int>> searches_;
  std::shared_ptr<FakeSearch> search_;
};

awaitable<void> put_services(std::shared_ptr<LiveRuntime> live,
                             std::unique_ptr<lan::RunningLanServices> services) {
  auto slot = live->lan.services;
  auto held = co_await slot->mutex.lock();
  // The slot is written only while its mutex is held. If the lock fails, nothing is installed and
  // the wake-up count in the test stays 0.
  if (held) slot->services = std::move(services);
}

awaitable<void> install(std::shared_ptr<Coordinator> coordinator, lan::LanLink link) {
  co_await coordinator->install_lan_link(std::move(link));
}

// Holds the runtime by value, so that `*app` lives as long as the suspended search.
awaitable<Result<nlohmann::ordered_json>> search(std::shared_ptr<app::Runtime> app) {
  co_return co_await session::search_lan_devices(*app);
}

class LanSearchCommandTest : public SessionFixture {
 protected:
  // Uses EXPECT since ASSERT can't return from a function with a value; callers check the pointer
  // themselves.
  std::shared_ptr<LiveRuntime> signed_in(const std::shared_ptr<app::Runtime>& app) {
    auto started = start(*app, server_, "token-1", account_value(user_id_));
    EXPECT_TRUE(started) << started.error().text();
    return live(*app);
  }
};

TEST_F(LanSearchCommandTest, AnswersTheGatesTextWithoutALiveSession) {
  auto app = make_runtime();
  auto before = run(search(app));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "请先登录");

  auto runtime = signed_in(app);
  ASSERT_TRUE(runtime);
  // Ends the session but leaves the runtime in its slot, which is what earns the second text
  // rather than the "not signed in" one.
  run(outbox::stop_outbox(runtime->outbox));
  auto ended = run(search(app));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "登录已失效，请重新登录");
}

TEST_F(LanSearchCommandTest, AnswersAnEmptyArrayWhileTheLanSideIsOff) {
  auto app = make_runtime();
  ASSERT_TRUE(signed_in(app));
  auto r = run(search(app));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), "[]");
}

TEST_F(LanSearchCommandTest, WakesTheLanLoopsThenAnswersTheDevicesFound) {
  auto app = make_runtime();
  auto runtime = signed_in(app);
  ASSERT_TRUE(runtime);

  auto pool = std::make_shared<FakeLanPool>();
  auto peer_search = std::make_shared<FakeSearch>();
  // Found as 2, then 1, while the expected array has 1 first: the answer doesn't follow the order
  // of discovery.
  peer_search->result = {candidate(device(2), 2), candidate(device(1), 1)};
  LeasePlan refused;
  refused.lease_error = Error("connection refused");
  // Device 3 is found like the others, but its lease is refused, so it must be absent from the
  // answer.
  pool->plan_lease(device(3), refused);
  peer_search->result.push_back(candidate(device(3), 3));
  run(install(runtime->coordinator, fake_link(pool, peer_search)));

  auto wakes = std::make_shared<std::atomic<int>>(0);
  // Starts at -1, so that "never woken" can't pass for "woken before any search", which is 0.
  auto searches_at_wake = std::make_shared<std::atomic<int>>(-1);
  run(put_services(runtime, std::make_unique<FakeServices>(wakes, searches_at_wake, peer_search)));

  auto r = run(search(app));
  ASSERT_TRUE(r) << r.error().text();
  // Compares the dumped text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(r->dump(), R"([{"device_id":")" + device(1) + R"(","address":"127.0.0.1"},)" +
                           R"({"device_id":")" + device(2) + R"(","address":"127.0.0.1"}])");
  // One wake-up, given before the snapshot asked the LAN search.
  EXPECT_EQ(wakes->load(), 1);
  EXPECT_EQ(searches_at_wake->load(), 0);
}

}  // namespace
}  // namespace vessly::test

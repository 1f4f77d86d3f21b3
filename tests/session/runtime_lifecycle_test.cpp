// The signed-in runtime started and stopped many times in a row: every task it spawned ends,
// and it leaves no thread, no open file and no object of its own behind.

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/coordinator/coordinator.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

constexpr int kCycles = 50;

boost::asio::awaitable<void> next_turn() { co_return; }

class RuntimeLifecycleTest : public SessionFixture {};

TEST_F(RuntimeLifecycleTest, FiftyStartsAndStopsLeaveNoTaskThreadOrFileBehind) {
  auto app = make_runtime();
  // One cycle first, so that what lives as long as the process (the installation id, the TLS
  // library's tables, the blocking pool's threads) exists before counting.
  ASSERT_TRUE(start(*app, server_, "token", account_value(user_id_)));
  std::weak_ptr<Coordinator> first = live(*app)->coordinator;
  stop(*app);
  // The last holder lets go on the runtime thread, which closes the pools right then: one
  // more turn of that thread and they are closed.
  ASSERT_TRUE(wait_for([&] { return first.expired(); }));
  run(next_turn());
  const int files_before = open_file_count();
  const int threads_before = thread_count();
  ASSERT_GT(files_before, 0);
  ASSERT_GT(threads_before, 0);

  std::vector<TaskHandle> tasks;
  std::vector<std::weak_ptr<session::LiveRuntime>> runtimes;
  std::vector<std::weak_ptr<Coordinator>> coordinators;
  for (int i = 0; i < kCycles; ++i) {
    Result<session::SessionInfo> started = start(*app, server_, "token", account_value(user_id_));
    ASSERT_TRUE(started) << "cycle " << i << ": " << started.error().text();
    {
      auto running = live(*app);
      ASSERT_TRUE(running);
      tasks.push_back(running->lan.runtime_task);
      tasks.push_back(running->lan.notifier_task);
      runtimes.push_back(running);
      coordinators.push_back(running->coordinator);
    }
    stop(*app);
    ASSERT_EQ(live(*app), nullptr);
  }

  // Aborted tasks end at their next wait on the runtime thread; give them that moment.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& task : tasks) {
      if (!task.finished()) return false;
    }
    return true;
  }));
  EXPECT_TRUE(wait_for([&] {
    for (const auto& runtime : runtimes) {
      if (!runtime.expired()) return false;
    }
    for (const auto& coordinator : coordinators) {
      if (!coordinator.expired()) return false;
    }
    return true;
  }));
  run(next_turn());
  EXPECT_TRUE(wait_for([&] { return open_file_count() == files_before; }))
      << open_file_count() << " files open, " << files_before << " before";
  EXPECT_TRUE(wait_for([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace vessly::test

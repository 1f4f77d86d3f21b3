// Stopping the outbox: the session token, the coordinator, and the waits for the lanes and
// the enqueue lock in their order.

#include <atomic>

#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "tests/outbox/outbox_fixture.hpp"

namespace vessly::outbox::test {
namespace {

using vessly::test::wait_for;

awaitable<void> stop_then_flag(Outbox outbox, std::atomic<int>* done) {
  co_await stop_outbox(std::move(outbox));
  done->fetch_add(1);
}

awaitable<void> wait_cancelled_then_flag(Outbox outbox, std::atomic<bool>* done) {
  co_await wait_outbox_cancelled(std::move(outbox));
  done->store(true);
}

awaitable<void> enqueue_then_flag(Outbox outbox, TaskContent content,
                                  std::shared_ptr<std::optional<Result<std::string>>> out,
                                  std::atomic<bool>* done) {
  auto r = co_await new_outbox_task(std::move(outbox), std::move(content));
  out->emplace(std::move(r));
  done->store(true);
}

class StopTest : public OutboxTest {
 protected:
  // The three locks, held by the test in place of a pass or an enqueue.
  struct Held {
    std::optional<AsyncMutex::Guard> file, text, enqueue;
  };

  void spawn_stop(std::atomic<int>* done) {
    on_runtime([&] { spawn(rt_.executor(), stop_then_flag(outbox(), done)); });
  }
  std::size_t waiting_on(AsyncMutex& (Outbox::*lock)() const noexcept) {
    return on_runtime([&] { return (outbox().*lock)().waiting(); });
  }
  bool locked(AsyncMutex& (Outbox::*lock)() const noexcept) {
    return on_runtime([&] { return (outbox().*lock)().is_locked(); });
  }
  void release(std::optional<AsyncMutex::Guard>& guard) {
    on_runtime([&] { guard.reset(); });
  }
};

TEST_F(StopTest, StopEndsTheSessionButKeepsTheDatabaseOpen) {
  const std::string queued = must_send_text("before the stop");
  std::atomic<bool> cancelled_seen{false};
  on_runtime([&] { spawn(rt_.executor(), wait_cancelled_then_flag(outbox(), &cancelled_seen)); });

  run(stop_outbox(outbox()));
  EXPECT_TRUE(on_runtime([&] { return outbox().cancel().is_cancelled(); }));
  EXPECT_TRUE(wait_for([&] { return cancelled_seen.load(); }));

  auto fresh = send_text("after the stop");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), kTextSignedOut);
  // Even an id that already exists is refused.
  NewTask again;
  again.id = queued;
  again.content = TaskContent::text("before the stop");
  again.transfer_id = queued;
  again.temporary = true;
  auto repeated = run(enqueue_task(outbox(), again));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), kTextSignedOut);

  // A pass that is ending can still store its outcome.
  ASSERT_TRUE(run(mark_task_sent(outbox(), queued)));
  auto listed = run(list_tasks(outbox()));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, "sent");

  // A second stop returns at once; waiting for the cancellation too.
  run(stop_outbox(outbox()));
  run(wait_outbox_cancelled(outbox()));
}

TEST_F(StopTest, StopTakesFileLaneThenTextLaneThenEnqueueLock) {
  Held held;
  on_runtime([&] {
    held.file = outbox().file_lane().try_lock();
    held.text = outbox().text_lane().try_lock();
    held.enqueue = outbox().enqueue_lock().try_lock();
  });
  ASSERT_TRUE(held.file && held.text && held.enqueue);

  std::atomic<int> done{0};
  spawn_stop(&done);
  ASSERT_TRUE(wait_for([&] { return waiting_on(&Outbox::file_lane) == 1u; }));
  EXPECT_TRUE(on_runtime([&] { return outbox().cancel().is_cancelled(); }));
  EXPECT_EQ(waiting_on(&Outbox::text_lane), 0u);
  EXPECT_EQ(waiting_on(&Outbox::enqueue_lock), 0u);

  release(held.file);
  ASSERT_TRUE(wait_for([&] { return waiting_on(&Outbox::text_lane) == 1u; }));
  EXPECT_TRUE(locked(&Outbox::file_lane));  // held by the stop now
  EXPECT_EQ(waiting_on(&Outbox::enqueue_lock), 0u);

  release(held.text);
  ASSERT_TRUE(wait_for([&] { return waiting_on(&Outbox::enqueue_lock) == 1u; }));
  EXPECT_EQ(done.load(), 0);

  release(held.enqueue);
  ASSERT_TRUE(wait_for([&] { return done.load() == 1; }));
  EXPECT_FALSE(locked(&Outbox::file_lane));
  EXPECT_FALSE(locked(&Outbox::text_lane));
  EXPECT_FALSE(locked(&Outbox::enqueue_lock));
}

TEST_F(StopTest, TwoStopsAtOnceBothReturn) {
  Held held;
  on_runtime([&] { held.text = outbox().text_lane().try_lock(); });
  std::atomic<int> done{0};
  spawn_stop(&done);
  spawn_stop(&done);
  ASSERT_TRUE(wait_for([&] { return waiting_on(&Outbox::text_lane) == 1u; }));
  release(held.text);
  ASSERT_TRUE(wait_for([&] { return done.load() == 2; }));
}

TEST_F(StopTest, StopReturnsOnlyAfterARunningEnqueueHasEnded) {
  const auto path = chosen_file("large.bin", std::string(30'000'000, 'L'));
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  std::atomic<bool> enqueued{false};
  std::atomic<int> stopped{0};
  // Both start in the same turn of the runtime: the enqueue first.
  on_runtime([&] {
    spawn(rt_.executor(),
          enqueue_then_flag(outbox(), TaskContent::file(path, "application/x"), result, &enqueued));
    spawn(rt_.executor(), stop_then_flag(outbox(), &stopped));
  });
  ASSERT_TRUE(wait_for([&] { return stopped.load() == 1; }));
  // By the time the stop returned the enqueue had ended, one way or the other.
  EXPECT_TRUE(enqueued.load());
  ASSERT_TRUE(result->has_value());
  const Result<std::string>& r = **result;
  if (r) {
    EXPECT_EQ(raw(*r)->state, "pending");
    EXPECT_EQ(std::filesystem::file_size(pending(*r)), 30'000'000u);
  } else {
    EXPECT_EQ(r.error().text(), kTextSignedOut);
    EXPECT_EQ(pending_files(), 0u);
  }
}

TEST_F(StopTest, StopCancelsTheAttachedCoordinatorAndItsLanLink) {
  auto coordinator =
      run(open_coordinator(account(), "0b4f1c9e-3f57-4d7b-9a51-2c8e9d7a6b10", api::ServerSession(),
                           unix_seconds_clock(clock_), blocking_, clock_));
  ASSERT_TRUE(coordinator) << coordinator.error().text();
  run(outbox().coordinator().attach(*coordinator));
  lan::LanLink link;
  link.identity.device_id = new_uuid_v4();
  const CancellationToken link_token = link.token;
  run((*coordinator)->install_lan_link(link));

  run(stop_outbox(outbox()));
  on_runtime([&] {
    EXPECT_TRUE((*coordinator)->token().is_cancelled());
    EXPECT_TRUE(link_token.is_cancelled());
  });
  EXPECT_FALSE(run((*coordinator)->lan_link()).has_value());
}

TEST_F(StopTest, CoordinatorSlotHandsOutWhatWasAttached) {
  auto empty = run(outbox().coordinator().read());
  EXPECT_FALSE(empty.coordinator);
  on_runtime([&] { empty.guard.unlock(); });
  auto coordinator =
      run(open_coordinator(account(), "0b4f1c9e-3f57-4d7b-9a51-2c8e9d7a6b10", api::ServerSession(),
                           unix_seconds_clock(clock_), blocking_, clock_));
  ASSERT_TRUE(coordinator);
  run(outbox().coordinator().attach(*coordinator));
  auto access = run(outbox().coordinator().read());
  EXPECT_EQ(access.coordinator, *coordinator);
  on_runtime([&] { access.guard.unlock(); });
  // Copies of the handle are the same outbox.
  Outbox copy = outbox();
  EXPECT_TRUE(copy == outbox());
  EXPECT_EQ(&copy.coordinator(), &outbox().coordinator());
}

}  // namespace
}  // namespace vessly::outbox::test

/*
 * Checks when a peer search ends and which routes it returns, using the fixture's discovery table
 * and a hint source that tests can change. A search runs as a coroutine on the fixture's executor
 * and leaves its result in a mutex-guarded SearchOutcome, which the test thread reads. Tests that
 * expect an immediate answer run the search with block_on. Tests about waiting first call
 * start_waiting_search, then move time or push a daemon event, and finally poll for the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/lan/discovery/lan_peer_search.hpp"
#include "tests/discovery/discovery_fixture.hpp"

namespace vessly::test {
namespace {

using Routes = std::vector<LanPeerCandidate>;

// Hints that a test sets from its own thread.
class SetHints final : public lan::PresenceHints {
 public:
  void set(Routes routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
  }
  // The lock ends with the inner block, and the caller gets a copy, so a later set does not alter
  // a list already returned.
  awaitable<Routes> presence_hints_snapshot() override {
    Routes copy;
    {
      std::lock_guard lock(mutex_);
      copy = routes_;
    }
    co_return copy;
  }

 private:
  std::mutex mutex_;
  Routes routes_;
};

// The coroutine and the test share ownership, so the outcome outlives whichever finishes first. An
// empty optional means still running; a failed search also counts as done.
struct SearchOutcome {
  std::mutex mutex;
  std::optional<Result<Routes>> result;

  bool done() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // Call only once done() is true, because dereferencing an empty optional is undefined.
  Result<Routes> get() {
    std::lock_guard lock(mutex);
    return *result;
  }
};

// The search is a plain pointer, so the caller must keep it alive until the outcome is filled.
awaitable<void> search_into(std::shared_ptr<SearchOutcome> out, lan::DiscoveryPeerSearch* search,
                            CancellationToken token) {
  auto r = co_await search->search(std::move(token));
  // Locked only after the co_await, so the mutex is never held while the coroutine is suspended.
  std::lock_guard lock(out->mutex);
  out->result.emplace(std::move(r));
}

awaitable<std::size_t> change_waiters(std::shared_ptr<lan::DiscoveryTable> table) {
  co_return table->changes.waiting();
}

awaitable<void> cancel(CancellationToken token) {
  token.cancel();
  co_return;
}

// Port is 40000 + n, so hint(7) ends in port 40007. The address differs from the one in found(),
// so hint(1) and found(1) are distinct routes to the same device.
LanPeerCandidate hint(int n) {
  LanPeerCandidate r;
  r.device_id = device(n);
  r.endpoint = {ip::make_address("192.168.50.1"), static_cast<std::uint16_t>(40000 + n), 0};
  return r;
}

class LanPeerSearchTest : public DiscoveryTest {
 public:
  void SetUp() override {
    start_running();
    search_ = std::make_unique<lan::DiscoveryPeerSearch>(table(), hints_);
  }
  void TearDown() override { search_.reset(); }

  // Starts a search and waits until it waits for the table's changes.
  std::shared_ptr<SearchOutcome> start_waiting_search(CancellationToken token = {}) {
    auto out = std::make_shared<SearchOutcome>();
    spawn(rt_.executor(), search_into(out, search_.get(), std::move(token)));
    // Time must not move before the search is waiting, or its deadline would be counted from a
    // later moment than the test assumes.
    EXPECT_TRUE(wait_for([&] { return rt_.block_on(change_waiters(table())) == 1u; }));
    return out;
  }

  LanPeerCandidate found(int n) {
    return route(device(n), "eth0", 2, ip::make_address("192.168.1.21"),
                 ip::make_address("192.168.1.10"));
  }

  std::shared_ptr<SetHints> hints_ = std::make_shared<SetHints>();
  std::unique_ptr<lan::DiscoveryPeerSearch> search_;
};

TEST_F(LanPeerSearchTest, AKnownPeerIsReturnedAtOnceFollowedByTheHints) {
  deliver({resolved(device(1), {ip::make_address("192.168.1.21")})});
  hints_->set({hint(1), hint(7)});
  auto out = std::make_shared<SearchOutcome>();
  rt_.block_on(search_into(out, search_.get(), CancellationToken::never()));
  ASSERT_TRUE(out->get());
  // Device 1 appears twice: the table's route comes first, and the hint for the same device is
  // kept, not merged.
  EXPECT_EQ(*out->get(), (Routes{found(1), hint(1), hint(7)}));
}

TEST_F(LanPeerSearchTest, HintsAloneAreReturnedAtOnce) {
  hints_->set({hint(3)});
  auto out = std::make_shared<SearchOutcome>();
  rt_.block_on(search_into(out, search_.get(), CancellationToken::never()));
  EXPECT_EQ(*out->get(), Routes{hint(3)});
}

TEST_F(LanPeerSearchTest, WithNothingKnownTheSearchEndsAfterOneAndAHalfSecondsWithTheHintsOfThen) {
  auto out = start_waiting_search();
  advance_by(std::chrono::milliseconds(1499));
  // Set after the search began, so finding hint(2) in the result shows that hints are read when
  // the wait ends. The last millisecond then completes 1499 + 1 = 1500.
  hints_->set({hint(2)});
  // Nothing ends the wait before its deadline.
  EXPECT_FALSE(out->done());
  advance_by(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for([&] { return out->done(); }));
  ASSERT_TRUE(out->get());
  EXPECT_EQ(*out->get(), Routes{hint(2)});
}

TEST_F(LanPeerSearchTest, APeerResolvedDuringTheWaitEndsItAtOnceAndComesFirst) {
  auto out = start_waiting_search();
  advance_by(std::chrono::milliseconds(300));
  hints_->set({hint(4)});
  daemon_->push(resolved(device(1), {ip::make_address("192.168.1.21")}));
  // Time stands at 300 ms and is not advanced again, so it is the table change that ends the wait.
  ASSERT_TRUE(wait_for([&] { return out->done(); }));
  ASSERT_TRUE(out->get());
  EXPECT_EQ(*out->get(), (Routes{found(1), hint(4)}));
}

TEST_F(LanPeerSearchTest, AChangeThatBringsNoPeerKeepsWaitingUntilTheFirstDeadline) {
  auto out = start_waiting_search();
  advance_by(std::chrono::milliseconds(1000));
  daemon_->push(removed(device(5)));
  // The search looks again and goes back to waiting.
  ASSERT_TRUE(
      wait_for([&] { return changes() == 1 && rt_.block_on(change_waiters(table())) == 1u; }));
  EXPECT_FALSE(out->done());
  // 1000 + 500 reaches the original 1500 ms deadline. Had the change restarted the wait, it would
  // run until 2500 ms.
  advance_by(std::chrono::milliseconds(500));
  ASSERT_TRUE(wait_for([&] { return out->done(); }));
  ASSERT_TRUE(out->get());
  EXPECT_TRUE(out->get()->empty());
}

TEST_F(LanPeerSearchTest, CancellingTheTokenDuringTheWaitEndsTheSearchAtOnce) {
  CancellationToken token;
  auto out = start_waiting_search(token);
  // The search holds its own copy of the token, so this relies on copies sharing one cancelled
  // state.
  rt_.block_on(cancel(token));
  ASSERT_TRUE(wait_for([&] { return out->done(); }));
  ASSERT_FALSE(out->get());
  EXPECT_TRUE(out->get().error().is("CANCELLED"));
}

TEST_F(LanPeerSearchTest, WithoutDiscoveryTheHintsComeAtOnce) {
  hints_->set({hint(6)});
  lan::DiscoveryPeerSearch without(nullptr, hints_);
  auto out = std::make_shared<SearchOutcome>();
  rt_.block_on(search_into(out, &without, CancellationToken::never()));
  EXPECT_EQ(*out->get(), Routes{hint(6)});
}

}  // namespace
}  // namespace vessly::test

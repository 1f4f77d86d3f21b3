#pragma once

// A connection pool over scripted peers, driven from the test thread: a runtime thread, a
// blocking pool, a manual clock for the set-up limit, the probes and the heartbeat, and helpers
// that lease, hold and let go of slots on the runtime thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/lan/pool/connection_pool.hpp"
#include "tests/coordinator/fake_lan.hpp"
#include "tests/lan/pool/scripted_peer.hpp"
#include "tests/support/on_runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

using Lease = std::unique_ptr<lan::PoolLease>;
using LeaseResult = Result<Lease>;
using lan::ConnectionPlace;
using lan::LanRoute;

// A result that a spawned operation leaves for the test thread.
template <class T>
using ResultSlot = std::shared_ptr<std::optional<T>>;

template <class T>
awaitable<void> fill(ResultSlot<T> slot, awaitable<T> task) {
  slot->emplace(co_await std::move(task));
}

template <class T>
awaitable<bool> is_filled(ResultSlot<T> slot) {
  co_return slot->has_value();
}

template <class T>
awaitable<T> take_slot(ResultSlot<T> slot) {
  T value = std::move(**slot);
  slot->reset();
  co_return value;
}

inline awaitable<LeaseResult> lease_on(std::shared_ptr<lan::ConnectionPool> pool,
                                       std::vector<LanRoute> routes, ConnectionPlace place,
                                       CancellationToken token) {
  auto entry = pool->register_peer(routes.front());
  if (!entry) co_return entry.error();
  co_return co_await pool->lease(*entry, place, std::move(routes), std::move(token));
}

// Ends a lease, after the check when `check` is set.
inline awaitable<void> end_lease(Lease lease, bool check) {
  if (check) lan::check_leased_connection(*lease);
  lease.reset();
  co_return;
}

inline awaitable<void> advance_manual(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}

inline awaitable<std::size_t> clock_sleepers(ManualClock* clock) { co_return clock->sleepers(); }

class PoolTest : public ::testing::Test {
 public:
  static constexpr char kOwn[] = "00000000-0000-4000-8000-00000000ffff";

  void SetUp() override { pool_ = start_pool(kOwn); }

  void TearDown() override {
    if (pool_) run(shut_down(std::move(pool_)));
  }

  std::shared_ptr<lan::ConnectionPool> start_pool(const std::string& own) {
    return run(start_on_runtime(this, own));
  }

  static awaitable<std::shared_ptr<lan::ConnectionPool>> start_on_runtime(PoolTest* self,
                                                                          std::string own) {
    lan::PoolServices services;
    services.executor = self->rt_.executor();
    services.clock = &self->clock_;
    services.blocking = &self->blocking_;
    co_return lan::start_lan_pool(std::move(services), std::move(own), self->dialer_,
                                  CancellationToken());
  }

  static awaitable<bool> shut_down(std::shared_ptr<lan::ConnectionPool> pool) {
    co_await pool->shutdown();
    pool.reset();
    co_return true;
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Runs `f` on the runtime thread and returns what it returns.
  template <class F>
  auto on_rt(F f) {
    return run(call_on_runtime(std::move(f)));
  }

  // Starts `task` on the runtime thread; its result lands in the returned slot.
  template <class T>
  ResultSlot<T> start(awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    spawn(rt_.executor(), fill(slot, std::move(task)));
    return slot;
  }
  template <class T>
  bool ready(const ResultSlot<T>& slot) {
    return run(is_filled(slot));
  }
  template <class T>
  T wait_result(const ResultSlot<T>& slot) {
    EXPECT_TRUE(wait_for([&] { return ready(slot); }));
    return run(take_slot(slot));
  }

  // A peer reachable at `port`.
  std::shared_ptr<ScriptedPeer> peer(int n, std::uint16_t port) {
    return dialer_->peer_at(port, device(n));
  }

  LeaseResult lease(std::vector<LanRoute> routes, ConnectionPlace place = ConnectionPlace::file,
                    CancellationToken token = CancellationToken::never()) {
    return run(lease_on(pool_, std::move(routes), place, std::move(token)));
  }
  // A lease that must succeed.
  Lease leased(const LanRoute& route, ConnectionPlace place = ConnectionPlace::file) {
    auto r = lease({route}, place);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : Lease();
  }
  // Ends a lease on the runtime thread: kept for reuse when `check` finds it usable.
  void release(Lease lease, bool check = true) {
    if (lease) run(end_lease(std::move(lease), check));
  }
  // A connection to `route`'s peer left idle in the slot.
  void connect_idle(const LanRoute& route, ConnectionPlace place = ConnectionPlace::file) {
    release(leased(route, place));
  }

  void advance(Clock::Duration by) { run(advance_manual(&clock_, by)); }
  std::size_t sleepers() { return run(clock_sleepers(&clock_)); }
  // Waits until exactly `n` coroutines sleep on the manual clock (the heartbeat is one).
  void expect_sleepers(std::size_t n) {
    ASSERT_TRUE(wait_for([&] { return sleepers() == n; })) << "sleepers: " << sleepers();
  }

  static awaitable<std::optional<std::string>> problem_of(std::shared_ptr<lan::ConnectionPool> p) {
    co_return p->last_problem();
  }
  std::optional<std::string> problem() { return run(problem_of(pool_)); }

  BlockingPool blocking_{2};
  // Starts at the real time, so that certificates made now are valid on it.
  ManualClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>(clock_);
  std::shared_ptr<lan::ConnectionPool> pool_;
  // Last, so that it stops (and drops what still waits on it) before the rest goes.
  RuntimeThread rt_;
};

}  // namespace vessly::test

#pragma once

// A small pool of SQLite connections, each living on its own worker thread. `run(fn)` waits for
// a free connection (callers served in the order they asked, at most 30 seconds), runs
// `fn(Connection&)` on that connection's thread and resumes on the runtime thread. Connections
// are opened on demand, closed after 600 s idle or 1,800 s of life, and checked before an idle
// one is handed out. A transaction is one `run` call.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/semaphore.hpp"
#include "core/base/async/clock.hpp"
#include "core/db/sqlite.hpp"

namespace vessly::db {

inline constexpr std::string_view kTextPoolTimedOut =
    "timed out waiting for a database connection";

struct PoolOptions {
  std::filesystem::path path;
  bool wal = true;
  std::size_t max_connections = 1;
  Clock::Duration acquire_timeout = std::chrono::seconds(30);
  Clock::Duration idle_timeout = std::chrono::seconds(600);
  Clock::Duration max_lifetime = std::chrono::seconds(1800);
  int busy_timeout_ms = 5000;
  std::size_t statement_cache = 100;
};

class Pool {
 public:
  // Opens nothing yet. `clock` must outlive the pool.
  Pool(PoolOptions options, Clock& clock);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Finishes what is queued on each connection's thread, then closes the connections.
  ~Pool();

  // Runs `fn(Connection&)` on a pooled connection; `fn` returns T or Result<T> and must own
  // what it captures. Fails with the open error, kTextPoolTimedOut, or "CANCELLED".
  template <class F>
  boost::asio::awaitable<async_detail::AsResultT<std::invoke_result_t<F&, Connection&>>> run(
      F fn, CancellationToken token = CancellationToken::never()) {
    auto lease = co_await acquire(token);
    if (!lease) co_return lease.error();
    Slot* slot = lease->slot.get();
    auto job = bind_job(slot->conn.get(), std::move(fn));
    auto result = co_await slot->worker->run(std::move(job));
    release(std::move(*lease));
    co_return result;
  }

  const PoolOptions& options() const noexcept { return options_; }
  // Connections open now (idle or in use).
  std::size_t open_connections() const noexcept { return open_; }
  // Connections opened over the pool's life.
  std::size_t opened_total() const noexcept { return opened_total_; }

 private:
  struct Slot {
    // The worker goes first (joined) so that no job touches a closed connection.
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Worker> worker;
    Clock::Instant opened;
    Clock::Instant last_used;
    ~Slot();
  };
  struct Lease {
    Semaphore::Permit permit;
    std::unique_ptr<Slot> slot;
  };

  // The job for the worker, made outside the coroutine (see open_job in pool.cpp).
  template <class F>
  static auto bind_job(Connection* conn, F fn) {
    return [conn, fn = std::move(fn)]() mutable { return fn(*conn); };
  }

  boost::asio::awaitable<Result<Lease>> acquire(CancellationToken token);
  boost::asio::awaitable<Result<std::unique_ptr<Slot>>> open_slot();
  void release(Lease lease);

  PoolOptions options_;
  Clock& clock_;
  Semaphore permits_;
  std::vector<std::unique_ptr<Slot>> idle_;
  std::size_t open_ = 0;
  std::size_t opened_total_ = 0;
};

}  // namespace vessly::db

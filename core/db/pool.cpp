#include "core/db/pool.hpp"

namespace vessly::db {

Pool::Slot::~Slot() {
  // Close the connection on its own thread after the jobs queued before, then join.
  if (worker) {
    worker->join();
    worker.reset();
  }
  conn.reset();
}

Pool::Pool(PoolOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), permits_(options_.max_connections) {}

Pool::~Pool() = default;

namespace {

// Built outside the coroutine: aggregate initialisation and capturing lambdas inside a
// coroutine frame are miscompiled by g++ 12.
auto open_job(const PoolOptions& options) {
  ConnectionOptions conn_options;
  conn_options.path = options.path;
  conn_options.wal = options.wal;
  conn_options.busy_timeout_ms = options.busy_timeout_ms;
  conn_options.statement_cache = options.statement_cache;
  return [conn_options] { return Connection::open(conn_options); };
}

auto health_job(Connection* conn) {
  return [conn] { return conn->healthy(); };
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Pool::Slot>>> Pool::open_slot() {
  auto slot = std::make_unique<Slot>();
  slot->worker = std::make_unique<Worker>();
  auto job = open_job(options_);
  auto opened = co_await slot->worker->run(std::move(job));
  if (!opened) co_return opened.error();
  slot->conn = std::move(*opened);
  slot->opened = slot->last_used = clock_.now();
  ++open_;
  ++opened_total_;
  co_return slot;
}

boost::asio::awaitable<Result<Pool::Lease>> Pool::acquire(CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  Deadline deadline(ex, clock_, options_.acquire_timeout, token);
  auto permit = co_await permits_.acquire(deadline.token());
  if (!permit) {
    if (deadline.expired()) co_return Error::msg(std::string(kTextPoolTimedOut));
    co_return permit.error();
  }
  Lease lease{std::move(*permit), nullptr};
  // The most recently used idle connection first; the ones past their time are closed.
  while (!idle_.empty()) {
    std::unique_ptr<Slot> slot = std::move(idle_.back());
    idle_.pop_back();
    const auto now = clock_.now();
    bool usable = now - slot->last_used < options_.idle_timeout &&
                  now - slot->opened < options_.max_lifetime;
    if (usable) {
      auto job = health_job(slot->conn.get());
      auto check = co_await slot->worker->run(std::move(job));
      usable = check && *check;
    }
    if (usable) {
      lease.slot = std::move(slot);
      co_return lease;
    }
    --open_;
  }
  auto slot = co_await open_slot();
  if (!slot) co_return slot.error();
  lease.slot = std::move(*slot);
  co_return lease;
}

void Pool::release(Lease lease) {
  lease.slot->last_used = clock_.now();
  idle_.push_back(std::move(lease.slot));
  // The permit goes back when `lease` ends, after the connection is idle again.
}

}  // namespace vessly::db

/*
 * Gives each database file its pool settings and opens three of the files ready for use. An opener
 * picks the settings, builds a pool and runs that file's schema function through it, so the caller
 * receives a pool only when the schema step has succeeded. The openers for cache.db and outbox.db
 * make their directories first. The one for transfer-control.db does not, so open_sync_state or
 * another step that creates the directory has to come before it.
 */
#include "core/db/account_databases.hpp"

#include "core/base/atomic_file.hpp"
#include "core/db/schema.hpp"

namespace vessly::db {
namespace {

PoolOptions pool_options(std::filesystem::path path, bool wal, std::size_t connections) {
  PoolOptions o;
  o.path = std::move(path);
  o.wal = wal;
  // Limits how many jobs run on the file at once: with 1, a second caller waits for the first to
  // finish, for at most the pool's default 30 seconds.
  o.max_connections = connections;
  return o;
}

using PrepareFn = Result<void> (*)(Connection&);

// Made outside the coroutine: g++ 12 miscompiles a capturing lambda beside a co_await.
auto prepare_job(PrepareFn prepare) {
  return [prepare](Connection& c) { return prepare(c); };
}

// A pool whose schema step has run; the schema function runs on one of its connections.
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> open_prepared(PoolOptions options,
                                                                    Clock& clock,
                                                                    PrepareFn prepare) {
  // The pool opens no connection by itself, so the run below is what creates the file and brings
  // an open error out here. On failure the only pointer to the pool goes away, which closes its
  // connection.
  auto pool = std::make_shared<Pool>(std::move(options), clock);
  auto job = prepare_job(prepare);
  auto prepared = co_await pool->run(std::move(job));
  if (!prepared) co_return prepared.error();
  co_return pool;
}

}  // namespace

PoolOptions temporary_pool_options(const std::filesystem::path& temporary_root) {
  return pool_options(temporary_root / kTemporaryDb, true, 1);
}
PoolOptions transfer_control_pool_options(const std::filesystem::path& account_dir) {
  return pool_options(account_dir / kTransferControlDb, true, 2);
}
PoolOptions outbox_pool_options(const std::filesystem::path& account_dir) {
  return pool_options(account_dir / kOutboxDb, true, 2);
}
PoolOptions cache_pool_options(const std::filesystem::path& account_dir) {
  return pool_options(account_dir / kCacheDb, false, 1);
}

boost::asio::awaitable<Result<SyncState>> open_sync_state(std::filesystem::path account_dir,
                                                          Clock& clock) {
  if (auto made = create_dir_all(account_dir); !made) co_return made.error();
  auto pool = co_await open_prepared(cache_pool_options(account_dir), clock,
                                     &prepare_sync_state_schema);
  if (!pool) co_return pool.error();
  SyncState state;
  state.pool = std::move(*pool);
  // Copies of one SyncState share this mutex, but a second call to this function makes a separate
  // pool and a separate lock.
  state.lock = std::make_shared<AsyncMutex>();
  co_return state;
}

boost::asio::awaitable<Result<std::shared_ptr<Pool>>> open_transfer_control_db(
    std::filesystem::path account_dir, Clock& clock) {
  co_return co_await open_prepared(transfer_control_pool_options(account_dir), clock,
                                   &prepare_transfer_control_schema);
}

boost::asio::awaitable<Result<std::shared_ptr<Pool>>> open_outbox_db(
    std::filesystem::path account_dir, Clock& clock) {
  if (auto made = create_dir_all(account_dir / kPendingDir); !made) co_return made.error();
  co_return co_await open_prepared(outbox_pool_options(account_dir), clock,
                                   &prepare_outbox_schema);
}

}  // namespace vessly::db

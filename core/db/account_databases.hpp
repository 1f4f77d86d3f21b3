#pragma once

// Opening the databases of one account data directory: each file's pool settings, its schema
// and migrations. The temporary store opens `temporary.db` itself; the coordinator and the
// outbox are built on the pools opened here.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/mutex.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/db/pool.hpp"

namespace vessly::db {

inline constexpr const char* kTemporaryDir = "temporary";
inline constexpr const char* kPayloadsDir = "payloads";
inline constexpr const char* kPendingDir = "pending";
inline constexpr const char* kTemporaryDb = "temporary.db";
inline constexpr const char* kTransferControlDb = "transfer-control.db";
inline constexpr const char* kOutboxDb = "outbox.db";
inline constexpr const char* kCacheDb = "cache.db";

// Pool settings of each file: WAL for all but cache.db; one connection for temporary.db and
// cache.db, two for the others.
PoolOptions temporary_pool_options(const std::filesystem::path& temporary_root);
PoolOptions transfer_control_pool_options(const std::filesystem::path& account_dir);
PoolOptions outbox_pool_options(const std::filesystem::path& account_dir);
PoolOptions cache_pool_options(const std::filesystem::path& account_dir);

// The position in the server's event stream (cache.db) and the sync lock, which a sync pass
// holds from start to end.
struct SyncState {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<AsyncMutex> lock;
};

// Creates the account data directory, opens cache.db and its table.
boost::asio::awaitable<Result<SyncState>> open_sync_state(std::filesystem::path account_dir,
                                                          Clock& clock);

// Opens transfer-control.db with its tables (the coordinator's part after its temporary store
// is open). The account data directory must exist.
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> open_transfer_control_db(
    std::filesystem::path account_dir, Clock& clock);

// Creates `pending`, opens outbox.db with its table and migrations, and puts tasks that waited
// for a sign-in back to pending.
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> open_outbox_db(
    std::filesystem::path account_dir, Clock& clock);

}  // namespace vessly::db

#pragma once

// `TemporaryStore`: every temporary transfer this device sends or receives, as a row of
// `transfers` in `temporary.db` plus, for a file or image, `payloads/<id>.part` while it is
// received or staged and `payloads/<id>.data` once it is whole and checked. Registration within
// the quota, chunk appends at the stored offset, completion after the size and SHA-256 check,
// expiry and the sweep, all against an effective time that does not run back with the clock.
//
// Locking. One store lock (an AsyncMutex) serialises all work on the database and the payload
// files. Every public operation of `TemporaryStore` takes it for its whole run and, unless it
// says otherwise, sweeps first (a failing sweep fails the operation before its own work). Code
// that needs several steps under one holding (the LAN completion, the coordinator's own
// statements on `transfers`) calls `lock()` and works through the returned `LockedStore`,
// whose operations neither lock nor sweep (but `complete_transfer` and `sweep_transfers`, which
// sweep by themselves). The lock is released when the `LockedStore` goes. Lock order: a
// caller's own locks (the coordinator's) before the store lock, never after.
//
// Threads. Operations are coroutines of the runtime thread; nothing blocks it. Statements run
// on the database connection's worker (one connection, used only under the store lock),
// together with the file work of the same step: unlinks, the directory listing, creating an
// empty part file, and a chunk's write and sync (at most 1,000,000 bytes; one hand-off per
// chunk). A completion's hashing of up to 200,000,000 bytes runs on the blocking pool. Every
// job owns what it uses, and the lock is held by the awaiting operation until its job has come
// back.
//
// Paths. A payload path is formed only by `payload_dir`, which refuses every id that is not a
// canonical UUID; no other text reaches a path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/db/pool.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/temporary/payload_files.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {

// The store's limits and periods.
namespace store_limits {
inline constexpr std::int64_t kMaxChunkBytes = 1'000'000;
// Declared bytes and number of the active transfers, a new one included.
inline constexpr std::int64_t kQuotaBytes = 1'000'000'000;
inline constexpr std::int64_t kMaxActiveTransfers = 100;
// The life of a transfer completed without a named expiry (one received over the LAN).
inline constexpr std::int64_t kDefaultLifetimeSeconds = 600;
// How long tombstones and stalled incoming transfers stay.
inline constexpr std::int64_t kRetentionSeconds = 86'400;
// A clock this far behind the last time used is taken as a jump back.
inline constexpr std::int64_t kClockJumpBackSeconds = 5;
}  // namespace store_limits

// The store's time source: whole Unix seconds, 0 before 1970. It is called on the database
// worker's thread, so it must be safe to call from any thread.
using UnixSecondsClock = std::function<std::int64_t()>;

// The system time of `clock` (which must outlive the function) in whole Unix seconds.
UnixSecondsClock unix_seconds_clock(const Clock& clock);

class TemporaryStore;

namespace temporary_detail {
struct StoreContext;
}

// One holding of the store lock and the operations that need it held. Move-only; the lock is
// released when it goes. The store must outlive it.
class LockedStore {
 public:
  LockedStore(LockedStore&&) noexcept = default;
  LockedStore& operator=(LockedStore&&) noexcept = default;
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  // The row's state; "NOT_FOUND" without a row.
  boost::asio::awaitable<Result<Receipt>> read_transfer_receipt(std::string id);
  // A completed or pinned transfer; "NOT_FOUND", "INCOMPLETE" (pending), "EXPIRED" (any other
  // status), "INVALID_INPUT", or the stored manifest's read error.
  boost::asio::awaitable<Result<TemporaryTransfer>> load_transfer(std::string id);
  // Sweeps, then completes a pending or outgoing transfer after checking its payload's size and
  // digest ("INCOMPLETE", "DIGEST_MISMATCH"); any other status answers its receipt unchanged.
  // Without `expires_at` the expiry is the effective time plus 600 s; without `route` the
  // stored route stays.
  boost::asio::awaitable<Result<Receipt>> complete_transfer(std::string id,
                                                            std::optional<std::int64_t> expires_at,
                                                            std::optional<std::string> route);
  // The effective time, recorded as the highest time used so far.
  boost::asio::awaitable<Result<std::int64_t>> check_local_clock();
  // Turns any row of `id` into a tombstone of `status` ("expired", "deleted" or "saved") and
  // removes its payload files; no row is no error. A file that cannot be removed is the error;
  // any other status is "INVALID_INPUT".
  boost::asio::awaitable<Result<void>> retire_transfer(std::string id, std::string status);
  // Deletes `<id>.part` and then `<id>.data`; true when a file was deleted.
  boost::asio::awaitable<Result<bool>> remove_payload(std::string id);
  // Expires, drops tombstones and stalled incoming transfers after a day, removes orphan files.
  boost::asio::awaitable<Result<void>> sweep_transfers();

  // The store's connection pool, for the holder's own statements on `transfers` while it holds
  // the lock.
  db::Pool& pool() const;
  TemporaryStore& store() const noexcept { return *store_; }

 private:
  friend class TemporaryStore;
  LockedStore(TemporaryStore* store, AsyncMutex::Guard guard) noexcept
      : store_(store), guard_(std::move(guard)) {}

  TemporaryStore* store_;
  AsyncMutex::Guard guard_;
};

class TemporaryStore {
 public:
  // Use `open_temporary_store`. `blocking` must outlive the store.
  TemporaryStore(std::filesystem::path data_root, std::unique_ptr<db::Pool> pool,
                 UnixSecondsClock clock, BlockingPool& blocking);
  TemporaryStore(const TemporaryStore&) = delete;
  TemporaryStore& operator=(const TemporaryStore&) = delete;
  ~TemporaryStore();

  // Waits for the store lock (in the order asked); "CANCELLED" when `token` is cancelled first.
  boost::asio::awaitable<Result<LockedStore>> lock(
      CancellationToken token = CancellationToken::never());

  // Locked: the row's receipt, or "NOT_FOUND".
  boost::asio::awaitable<Result<Receipt>> get_transfer_receipt(
      std::string id, CancellationToken token = CancellationToken::never());
  // Checks the manifest ("INVALID_INPUT", before the lock), then, locked: the receipt of an
  // existing row with an equal manifest or a tombstone ("CONFLICT" for a different manifest),
  // else a new pending row within the quota ("TEMPORARY_QUOTA") with an empty part file for a
  // file or image.
  boost::asio::awaitable<Result<Receipt>> register_transfer(
      TransferManifest manifest, CancellationToken token = CancellationToken::never());
  // Locked `load_transfer`.
  boost::asio::awaitable<Result<TemporaryTransfer>> get_temporary_transfer(
      std::string id, CancellationToken token = CancellationToken::never());
  // Locked: completed or pinned transfers received over the LAN.
  boost::asio::awaitable<Result<std::vector<std::string>>> received_lan_transfer_ids(
      CancellationToken token = CancellationToken::never());
  // Locked: every pinned transfer with its save request; the first one that fails to load
  // fails the call.
  boost::asio::awaitable<Result<std::vector<PinnedTransfer>>> pinned_transfers(
      CancellationToken token = CancellationToken::never());
  // Under the lock: the transfer pinned by `save_request` goes back to "completed" (an unknown
  // request changes nothing), then the sweep, whose error is the result.
  boost::asio::awaitable<Result<void>> unpin_save_request(
      std::string save_request, CancellationToken token = CancellationToken::never());
  // Under the lock, without a sweep: retires the row as "saved" (true), or, with no row or a
  // row already saved, only removes payload files (true when one was removed).
  boost::asio::awaitable<Result<bool>> mark_transfer_saved(
      std::string id, CancellationToken token = CancellationToken::never());
  // Locked: retires the row as "deleted", whatever its status, also when there is none.
  boost::asio::awaitable<Result<void>> mark_transfer_deleted(
      std::string id, CancellationToken token = CancellationToken::never());
  // `route` must be exactly "server" or "lan" ("INVALID_INPUT" before anything else); then,
  // under the lock, `complete_transfer` with that route and expiry.
  boost::asio::awaitable<Result<Receipt>> complete_transfer_via(
      std::string id, std::string route, std::int64_t expires_at,
      CancellationToken token = CancellationToken::never());
  // Locked: the sweep alone (at runtime start and from the housekeeping loop).
  boost::asio::awaitable<Result<void>> sweep_temporary_store(
      CancellationToken token = CancellationToken::never());

  // Stores one received chunk of a pending incoming file or image: `bytes` (at most
  // 1,000,000: "TOO_LARGE", checked before the lock) written at `offset`, which must equal
  // the stored offset of a pending row ("NOT_FOUND", "CONFLICT"), within the declared size and
  // never for a text ("INVALID_INPUT"). Locked; the bytes are on disk before the stored offset
  // counts them. Returns the new offset.
  boost::asio::awaitable<Result<std::int64_t>> append_chunk(
      std::string id, std::int64_t offset, std::string bytes,
      CancellationToken token = CancellationToken::never());

  // The directory `temporary` (holding `temporary.db` and `payloads`).
  const std::filesystem::path& data_root() const noexcept;

 private:
  friend class LockedStore;

  // `complete_transfer` for a caller that holds the lock.
  boost::asio::awaitable<Result<Receipt>> complete_held(std::string id,
                                                        std::optional<std::int64_t> expires_at,
                                                        std::optional<std::string> route);

  std::shared_ptr<const temporary_detail::StoreContext> context_;
  std::unique_ptr<db::Pool> pool_;
  BlockingPool& blocking_;
  AsyncMutex lock_;
};

// Creates `<root>/payloads` (and `root`), opens `temporary.db` in `root` (WAL, one
// connection), prepares its schema, and returns the store after its first sweep. `blocking`
// and `monotonic` (the pool's clock for idle and lifetime limits) must outlive the store.
boost::asio::awaitable<Result<std::shared_ptr<TemporaryStore>>> open_temporary_store(
    std::filesystem::path root, UnixSecondsClock clock, BlockingPool& blocking,
    Clock& monotonic = real_clock());

}  // namespace vessly

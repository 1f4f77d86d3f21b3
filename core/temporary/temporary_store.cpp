/*
 * Keeps temporary transfers as rows of temporary.db, with the bytes of every kind but text in
 * files under the payloads directory. The store's coroutines take its lock, bind a job with its
 * arguments and run it on the pool's single connection; many jobs begin with a sweep that expires
 * transfers and clears leftovers. A transfer starts as pending, grows by chunks, is checked and
 * completed, and ends as a tombstone deleted after a retention time. Payload bytes are synced
 * before a row counts them, and a retirement changes its row before removing files, so that a
 * retry or a sweep can settle an interruption.
 */
#include "core/temporary/temporary_store.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/db/schema.hpp"

namespace vessly {

namespace temporary_detail {
// What the store's jobs need on other threads; shared, never changed after opening.
struct StoreContext {
  std::filesystem::path data_root;
  std::filesystem::path payloads;
  // Called only by check_clock; the rest of the store takes its time from there, so that a clock
  // set back is noticed.
  UnixSecondsClock clock;
};
}  // namespace temporary_detail

namespace {

using temporary_detail::StoreContext;
using Context = std::shared_ptr<const StoreContext>;
using db::Connection;
using db::Statement;
using db::Value;

// Statements, as they are sent.
constexpr const char* kSelectReceipt = "SELECT id,status,offset,expires_at FROM transfers WHERE id=?";
constexpr const char* kSelectLoad =
    "SELECT manifest,expires_at,status,route,incoming FROM transfers WHERE id=?";
constexpr const char* kSelectReceivedLan =
    "SELECT id FROM transfers WHERE incoming=1 AND route='lan' AND status IN "
    "('completed','pinned')";
constexpr const char* kSelectPinned = "SELECT id,save_request FROM transfers WHERE status='pinned'";
// Leaves expires_at alone, so a transfer whose life ran out while it was pinned is due as soon as
// it is unpinned.
constexpr const char* kUnpin =
    "UPDATE transfers SET status='completed',save_request=NULL WHERE save_request=? AND "
    "status='pinned'";
constexpr const char* kSelectStatus = "SELECT status FROM transfers WHERE id=?";
constexpr const char* kSelectManifest = "SELECT manifest FROM transfers WHERE id=?";
// SUM over no rows is NULL, hence the COALESCE to 0. The sizes are those declared in the
// manifests, so a pending transfer takes its full share before its first chunk arrives.
constexpr const char* kSelectQuota =
    "SELECT COALESCE(SUM(CAST(json_extract(manifest,'$.size_bytes') AS INTEGER)),0),COUNT(*) "
    "FROM transfers WHERE manifest IS NOT NULL AND status IN "
    "('pending','outgoing','completed','pinned')";
constexpr const char* kInsert =
    "INSERT INTO transfers(id,manifest,status,created_at) VALUES(?,?,'pending',?)";
// Renews created_at as well, so for a pending row it marks the last progress, and the search for
// abandoned rows counts from the latest chunk, not from the registration.
constexpr const char* kStoreChunk =
    "UPDATE transfers SET offset=?,created_at=? WHERE id=? AND status='pending'";
constexpr const char* kComplete =
    "UPDATE transfers SET status='completed',offset=?,expires_at=?,route=COALESCE(?,route) WHERE "
    "id=? AND status IN ('pending','outgoing')";
constexpr const char* kSelectLastSeen = "SELECT last_seen FROM local_clock WHERE id=1";
// Lowers expiries and never raises them: with the clock at 500, a row due at 900 becomes due at
// 500, and one due at 400 keeps its 400.
constexpr const char* kClockWentBack =
    "UPDATE transfers SET expires_at=MIN(expires_at,?) WHERE status='completed'";
constexpr const char* kStoreLastSeen = "UPDATE local_clock SET last_seen=? WHERE id=1";
// Without its manifest and active status the row no longer counts toward the quota, but its id
// still answers with a receipt until the retention time ends.
constexpr const char* kRetire =
    "UPDATE transfers SET status=?,manifest=NULL,save_request=NULL,offset=0,retired_at=? WHERE "
    "id=?";
constexpr const char* kSelectExpiring =
    "SELECT id FROM transfers WHERE status='completed' AND expires_at<=?";
constexpr const char* kSelectTombstones =
    "SELECT id FROM transfers WHERE status IN ('expired','deleted','saved')";
constexpr const char* kDeleteTombstones = "DELETE FROM transfers WHERE retired_at<=?";
constexpr const char* kSelectAbandoned =
    "SELECT id FROM transfers WHERE status='pending' AND created_at<=?";
constexpr const char* kDeleteAbandoned = "DELETE FROM transfers WHERE id=? AND status='pending'";
constexpr const char* kSelectExists = "SELECT EXISTS(SELECT 1 FROM transfers WHERE id=?)";

constexpr const char* kTextClockRowMissing = "local_clock has no row";
constexpr const char* kTextManifestMissing = "stored transfer has no manifest";
constexpr std::string_view kDatabaseFile = "temporary.db";
constexpr std::string_view kKindText = "text";
constexpr std::string_view kRouteLan = "lan";
constexpr std::string_view kRouteServer = "server";

Error code_error(std::string_view word) { return Error::code(std::string(word)); }

// Overflow clamps to the limit instead of wrapping to the other sign: max + 5 gives max. A huge
// declared size therefore still exceeds the quota, and a far expiry stays in the future.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Subtraction can overflow only when the operands differ in sign, so the sign of `b` tells the
// direction: min - 1 clamps to min, 0 - min to max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return difference;
}

// ---- Statements and file steps, run on the database worker under the store lock ----

Result<Receipt> read_receipt(Connection& conn, const std::string& id) {
  std::optional<Receipt> found;
  auto r = conn.query(kSelectReceipt, {Value(id)}, [&](Statement& row) {
    Receipt receipt;
    receipt.transfer_id = row.column_text(0);
    receipt.status = row.column_text(1);
    receipt.offset = row.column_int64(2);
    receipt.expires_at = row.column_optional_int64(3);
    found = std::move(receipt);
  });
  if (!r) return r.error();
  if (!found) return code_error(store_code::kNotFound);
  return std::move(*found);
}

// Copies the ids into a list, so that callers can change or delete those rows while walking
// through it, with no query still open on them.
Result<std::vector<std::string>> select_ids(Connection& conn, const char* sql,
                                            const std::vector<Value>& params) {
  std::vector<std::string> ids;
  auto r = conn.query(sql, params, [&](Statement& row) { ids.push_back(row.column_text(0)); });
  if (!r) return r.error();
  return ids;
}

// A row's `manifest` column: whether the row exists, and its text unless NULL.
struct StoredManifest {
  bool row = false;
  std::optional<std::string> text;
};

Result<StoredManifest> select_manifest(Connection& conn, const std::string& id) {
  StoredManifest stored;
  auto r = conn.query(kSelectManifest, {Value(id)}, [&](Statement& row) {
    stored.row = true;
    stored.text = row.column_optional_text(0);
  });
  if (!r) return r.error();
  return stored;
}

// The manifest of an active row; a missing or unreadable one is an error without a code word.
Result<TransferManifest> stored_manifest(Connection& conn, const std::string& id) {
  auto stored = select_manifest(conn, id);
  if (!stored) return stored.error();
  if (!stored->text) return Error(kTextManifestMissing);
  return parse_transfer_manifest(*stored->text);
}

// Returns the time that stored dates are measured by: normally the later of the clock and
// last_seen, so a small step back does not show. With last_seen 10000 and the clock at 9990, a
// limit of 10 seconds or more yields 10000. A larger jump is taken over as the new time. The
// shortened expiries and the new last_seen share one transaction, because last_seen alone would
// hide the jump from the next call and leave the expiries too long.
Result<std::int64_t> check_clock(Connection& conn, const StoreContext& ctx) {
  const std::int64_t now = ctx.clock();
  return db::transaction(conn, [&]() -> Result<std::int64_t> {
    std::optional<std::int64_t> last_seen;
    auto r = conn.query(kSelectLastSeen, {}, [&](Statement& row) { last_seen = row.column_int64(0); });
    if (!r) return r.error();
    if (!last_seen) return Error(kTextClockRowMissing);
    std::int64_t effective = std::max(now, *last_seen);
    if (now < saturating_sub(*last_seen, store_limits::kClockJumpBackSeconds)) {
      // The clock went back: end every completed transfer's life now instead of extending it.
      if (auto u = conn.execute(kClockWentBack, {Value(now)}); !u) return u.error();
      // Replaces the maximum taken above; otherwise last_seen would stay ahead and each later call
      // would meet the same jump again.
      effective = now;
    }
    // Storing the value the row already holds would change nothing but cost a commit with its
    // sync on every operation; it is written only when it moves.
    if (effective != *last_seen) {
      if (auto u = conn.execute(kStoreLastSeen, {Value(effective)}); !u) return u.error();
    }
    return effective;
  });
}

// Tries both names, since the file has one or the other depending on whether a completion has
// renamed it. True when at least one existed. The first failure ends the loop, and an id that is
// not a canonical UUID gives "INVALID_INPUT" before any file is touched.
Result<bool> remove_payload_files(const StoreContext& ctx, const std::string& id) {
  bool removed = false;
  for (std::string_view extension : {kPartExtension, kDataExtension}) {
    auto path = payload_dir(ctx.data_root, id, extension);
    if (!path) return path.error();
    auto gone = delete_payload_file(*path);
    if (!gone) return gone.error();
    removed = removed || *gone;
  }
  return removed;
}

// The row half of a retirement: the tombstone, without touching files.
Result<void> retire_row(Connection& conn, const StoreContext& ctx, const std::string& id,
                        std::string_view status) {
  auto now = check_clock(conn, ctx);
  if (!now) return now.error();
  auto r = conn.execute(kRetire, {Value(std::string(status)), Value(*now), Value(id)});
  if (!r) return r.error();
  return {};
}

bool is_tombstone_status(std::string_view status) {
  return status == transfer_status::kExpired || status == transfer_status::kDeleted ||
         status == transfer_status::kSaved;
}

Result<void> retire(Connection& conn, const StoreContext& ctx, const std::string& id,
                    std::string_view status) {
  // Any other status would leave an "active" row without its manifest.
  if (!is_tombstone_status(status)) return code_error(store_code::kInvalidInput);
  // The row goes first. If the removal then fails or is cut short, the tombstone makes the next
  // sweep try the files again; the other order could leave an active row whose payload is gone. An
  // id without a row changes nothing here, and its files are still removed.
  if (auto r = retire_row(conn, ctx, id, status); !r) return r;
  auto removed = remove_payload_files(ctx, id);
  if (!removed) return removed.error();
  return {};
}

// Files in `payloads` that look like payload files: "<uuid in any form>.part" or ".data",
// regular (not a directory or symbolic link), named in valid UTF-8.
Result<std::vector<std::pair<std::filesystem::path, std::string>>> payload_like_entries(
    const StoreContext& ctx) {
  // Collected in full before the sweep deletes anything, so the directory does not change under
  // the iterator.
  std::vector<std::pair<std::filesystem::path, std::string>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(ctx.payloads, ec);
  // Opening and advancing both report through `ec`. An error ends the loop and is returned after
  // it, so a partial listing is not passed off as complete.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec) continue;  // gone since it was listed
    if (type == std::filesystem::file_type::directory ||
        type == std::filesystem::file_type::symlink) {
      continue;
    }
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension != kPartExtension && extension != kDataExtension) continue;
    std::string stem = name.substr(0, dot);
    if (!parse_uuid(stem)) continue;
    found.emplace_back(it->path(), std::move(stem));
  }
  if (ec) return os_error(ec);
  return found;
}

// The sweep. A payload file that cannot be removed is left for the next sweep instead of
// failing it (and with it every store operation); its row goes on as if it had been removed,
// except a stalled incoming row, which stays so that its files are tried again.
Result<void> sweep(Connection& conn, const StoreContext& ctx) {
  // The expiry and the cutoff below are measured from this one value. If the clock jumped back,
  // check_clock has just lowered the expiries to it, so completed transfers fall due in this same
  // sweep.
  auto now = check_clock(conn, ctx);
  if (!now) return now.error();

  // Matches completed rows only, so a pinned transfer outlives its expiry until it is unpinned or
  // retired. An expiry equal to the current time is already due.
  auto expiring = select_ids(conn, kSelectExpiring, {Value(*now)});
  if (!expiring) return expiring.error();
  for (const auto& id : *expiring) {
    if (auto r = retire_row(conn, ctx, id, transfer_status::kExpired); !r) return r;
    (void)remove_payload_files(ctx, id);
  }

  auto tombstones = select_ids(conn, kSelectTombstones, {});
  if (!tombstones) return tombstones.error();
  for (const auto& id : *tombstones) (void)remove_payload_files(ctx, id);

  const std::int64_t cutoff = saturating_sub(*now, store_limits::kRetentionSeconds);
  if (auto r = conn.execute(kDeleteTombstones, {Value(cutoff)}); !r) return r.error();

  // These rows are deleted outright, without a tombstone, so the same id can be registered anew
  // afterwards.
  auto abandoned = select_ids(conn, kSelectAbandoned, {Value(cutoff)});
  if (!abandoned) return abandoned.error();
  for (const auto& id : *abandoned) {
    // An id that cannot name a payload file has none to wait for.
    auto removed = remove_payload_files(ctx, id);
    if (!removed && !removed.error().is(store_code::kInvalidInput)) continue;
    if (auto r = conn.execute(kDeleteAbandoned, {Value(id)}); !r) return r.error();
  }

  // Comes last, so that files whose rows were deleted above count as orphans too, like the file of
  // a registration that was interrupted before its insert.
  auto entries = payload_like_entries(ctx);
  if (!entries) return entries.error();
  for (const auto& [path, stem] : *entries) {
    bool exists = false;
    auto r = conn.query(kSelectExists, {Value(stem)},
                        [&](Statement& row) { exists = row.column_int64(0) != 0; });
    if (!r) return r.error();
    // Deletes the listed path itself, since payload_dir would refuse a stem that is a UUID in
    // another form.
    if (!exists) (void)delete_payload_file(path);
  }
  return {};
}

Result<TemporaryTransfer> load(Connection& conn, const StoreContext& ctx, const std::string& id) {
  bool found = false;
  std::optional<std::string> manifest_text;
  TemporaryTransfer transfer;
  std::string status;
  auto r = conn.query(kSelectLoad, {Value(id)}, [&](Statement& row) {
    found = true;
    manifest_text = row.column_optional_text(0);
    transfer.expires_at = row.column_optional_int64(1);
    status = row.column_text(2);
    transfer.route = row.column_text(3);
    transfer.incoming = row.column_int64(4) != 0;
  });
  if (!r) return r.error();
  if (!found) return code_error(store_code::kNotFound);
  // Only completed and pinned rows can be loaded. Pending answers "INCOMPLETE"; anything else,
  // outgoing as well as the tombstones, answers "EXPIRED". These checks come before the manifest
  // because a tombstone has none and would otherwise be reported as a stored transfer that lost
  // its manifest.
  if (status == transfer_status::kPending) return code_error(store_code::kIncomplete);
  if (status != transfer_status::kCompleted && status != transfer_status::kPinned) {
    return code_error(store_code::kExpired);
  }
  if (!manifest_text) return Error(kTextManifestMissing);
  auto manifest = parse_transfer_manifest(*manifest_text);
  if (!manifest) return manifest.error();
  transfer.manifest = std::move(*manifest);
  transfer.pinned = status == transfer_status::kPinned;
  if (transfer.manifest.kind != kKindText) {
    auto path = payload_dir(ctx.data_root, id, kDataExtension);
    if (!path) return path.error();
    transfer.path = std::move(*path);
  }
  return transfer;
}

// ---- Jobs: bound with their arguments outside the coroutines, the connection last ----

Result<void> sweep_job(const Context& ctx, Connection& conn) { return sweep(conn, *ctx); }

Result<std::int64_t> clock_job(const Context& ctx, Connection& conn) {
  return check_clock(conn, *ctx);
}

// `sweep_first` is true for calls on the store and false for those on a LockedStore, whose holder
// sweeps through sweep_transfers when wanted. Without a sweep, a transfer past its expiry still
// reads as completed.
Result<Receipt> receipt_job(const Context& ctx, const std::string& id, bool sweep_first,
                            Connection& conn) {
  if (sweep_first) {
    if (auto s = sweep(conn, *ctx); !s) return s.error();
  }
  return read_receipt(conn, id);
}

Result<TemporaryTransfer> load_job(const Context& ctx, const std::string& id, bool sweep_first,
                                   Connection& conn) {
  if (sweep_first) {
    if (auto s = sweep(conn, *ctx); !s) return s.error();
  }
  return load(conn, *ctx, id);
}

Result<void> retire_job(const Context& ctx, const std::string& id, const std::string& status,
                        bool sweep_first, Connection& conn) {
  if (sweep_first) {
    if (auto s = sweep(conn, *ctx); !s) return s;
  }
  return retire(conn, *ctx, id, status);
}

Result<bool> remove_payload_job(const Context& ctx, const std::string& id, Connection&) {
  return remove_payload_files(*ctx, id);
}

// Registering can be repeated: the same manifest gets the current receipt, from which a sender
// whose reply was lost learns the offset to go on from. The sweep comes first because it frees
// quota and drops old tombstones that would otherwise answer for the id.
Result<Receipt> register_job(const Context& ctx, const TransferManifest& manifest,
                             Connection& conn) {
  if (auto s = sweep(conn, *ctx); !s) return s.error();
  const std::string& id = manifest.transfer_id;

  auto stored = select_manifest(conn, id);
  if (!stored) return stored.error();
  if (stored->row) {
    // A tombstone answers with its receipt; an active row only for the very same manifest.
    if (!stored->text) return read_receipt(conn, id);
    auto existing = parse_transfer_manifest(*stored->text);
    if (!existing) return existing.error();
    if (!(*existing == manifest)) return code_error(store_code::kConflict);
    return read_receipt(conn, id);
  }

  std::int64_t active_bytes = 0;
  std::int64_t active_count = 0;
  auto quota = conn.query(kSelectQuota, {}, [&](Statement& row) {
    active_bytes = row.column_int64(0);
    active_count = row.column_int64(1);
  });
  if (!quota) return quota.error();
  // The new transfer is not in the sums yet, so its size is added here and the count must leave
  // room for one more: were the limit 20, 19 active rows would pass and 20 would be refused. A
  // total exactly equal to the quota is accepted.
  if (saturating_add(active_bytes, manifest.size_bytes) > store_limits::kQuotaBytes ||
      active_count > store_limits::kMaxActiveTransfers - 1) {
    return code_error(store_code::kTemporaryQuota);
  }

  // The file is created before the row. If the insert does not follow, the file belongs to no row
  // and a later sweep deletes it; the other order could leave a pending row whose chunks have no
  // file to go to. A text keeps no file.
  if (manifest.kind != kKindText) {
    auto part = payload_dir(ctx->data_root, id, kPartExtension);
    if (!part) return part.error();
    if (auto created = create_empty_payload(*part, ctx->payloads); !created) {
      return created.error();
    }
  }
  auto now = check_clock(conn, *ctx);
  if (!now) return now.error();
  auto inserted =
      conn.execute(kInsert, {Value(id), Value(write_transfer_manifest(manifest)), Value(*now)});
  if (!inserted) return inserted.error();
  return read_receipt(conn, id);
}

Result<std::vector<std::string>> received_job(const Context& ctx, Connection& conn) {
  if (auto s = sweep(conn, *ctx); !s) return s.error();
  return select_ids(conn, kSelectReceivedLan, {});
}

Result<std::vector<PinnedTransfer>> pinned_job(const Context& ctx, Connection& conn) {
  if (auto s = sweep(conn, *ctx); !s) return s.error();
  // Gathered before loading, since load runs its own query on the same connection. One transfer
  // that cannot be loaded fails the whole call.
  std::vector<std::pair<std::string, std::string>> rows;
  auto r = conn.query(kSelectPinned, {}, [&](Statement& row) {
    rows.emplace_back(row.column_text(0), row.column_text(1));
  });
  if (!r) return r.error();
  std::vector<PinnedTransfer> pinned;
  for (auto& [id, save_request] : rows) {
    auto transfer = load(conn, *ctx, id);
    if (!transfer) return transfer.error();
    PinnedTransfer entry;
    entry.save_request = std::move(save_request);
    entry.transfer_id = std::move(id);
    entry.transfer = std::move(*transfer);
    pinned.push_back(std::move(entry));
  }
  return pinned;
}

Result<void> unpin_job(const Context& ctx, const std::string& save_request, Connection& conn) {
  // Unpinning before the sweep lets a transfer whose life ran out while pinned expire within this
  // call. A save request that matches no row is not an error.
  if (auto r = conn.execute(kUnpin, {Value(save_request)}); !r) return r.error();
  return sweep(conn, *ctx);
}

Result<bool> mark_saved_job(const Context& ctx, const std::string& id, Connection& conn) {
  // An unknown id and one already saved take the same way: leftover files are removed, and the
  // result tells whether there were any. Any other row is retired and gives true, even if it had
  // no file. No sweep runs first, so a completed transfer past its expiry ends as saved, not as
  // expired.
  std::optional<std::string> status;
  auto r = conn.query(kSelectStatus, {Value(id)}, [&](Statement& row) { status = row.column_text(0); });
  if (!r) return r.error();
  if (!status || *status == transfer_status::kSaved) return remove_payload_files(*ctx, id);
  if (auto retired = retire(conn, *ctx, id, transfer_status::kSaved); !retired) {
    return retired.error();
  }
  return true;
}

// A chunk append, whole: the checks, the write and its sync, then the stored offset. It runs
// on the database worker as one job: the store lock is held throughout and only the store uses
// this connection, so nothing waits behind it that could otherwise run, and a chunk costs one
// hand-off instead of three.
Result<std::int64_t> chunk_job(const Context& ctx, const std::string& id, std::int64_t offset,
                               const std::string& bytes, Connection& conn) {
  if (auto s = sweep(conn, *ctx); !s) return s.error();
  auto receipt = read_receipt(conn, id);
  if (!receipt) return receipt.error();
  // A chunk must start exactly at the stored offset, so a repeated or skipped one is refused
  // before the file is touched. The receipt tells the sender where to go on.
  if (receipt->status != transfer_status::kPending || receipt->offset != offset) {
    return code_error(store_code::kConflict);
  }
  auto manifest = stored_manifest(conn, id);
  if (!manifest) return manifest.error();
  if (manifest->kind == kKindText) return code_error(store_code::kInvalidInput);
  // With offset 4096 and a declared size of 5000, a chunk of 1000 bytes would end at 5096 and is
  // refused, while one of 904 bytes ends at 5000 and passes.
  const std::int64_t end = saturating_add(offset, static_cast<std::int64_t>(bytes.size()));
  if (end > manifest->size_bytes) return code_error(store_code::kInvalidInput);
  auto part = payload_dir(ctx->data_root, id, kPartExtension);
  if (!part) return part.error();

  // The bytes are written and synced before the stored offset counts them.
  if (auto written = write_payload_at(*part, offset, bytes); !written) return written.error();

  auto now = check_clock(conn, *ctx);
  if (!now) return now.error();
  // If this update fails, the file is longer than the stored offset says, and a retry at the old
  // offset overwrites the same range.
  auto r = conn.execute(kStoreChunk, {Value(end), Value(*now), Value(id)});
  if (!r) return r.error();
  return end;
}

// What a completion does once its row has been read: answer a settled row unchanged, or check
// the payload (none for a text) and mark the row completed.
struct CompletionPlan {
  // Set when the row was neither pending nor outgoing; the other members then keep their defaults
  // and nothing is left to do.
  std::optional<Receipt> settled;
  bool check_payload = false;
  std::filesystem::path part;
  std::filesystem::path data;
  std::int64_t size_bytes = 0;
  std::string sha256;
};

Result<CompletionPlan> completion_plan_job(const Context& ctx, const std::string& id,
                                           Connection& conn) {
  if (auto s = sweep(conn, *ctx); !s) return s.error();
  auto receipt = read_receipt(conn, id);
  if (!receipt) return receipt.error();
  CompletionPlan plan;
  // Repeats and tombstones are treated alike: a completed, pinned, expired, deleted or saved row
  // answers with its receipt, not with an error.
  if (receipt->status != transfer_status::kPending &&
      receipt->status != transfer_status::kOutgoing) {
    plan.settled = std::move(*receipt);
    return plan;
  }
  auto stored = select_manifest(conn, id);
  if (!stored) return stored.error();
  if (!stored->text) return Error(kTextManifestMissing);
  auto manifest = parse_transfer_manifest(*stored->text);
  if (!manifest) return manifest.error();
  plan.size_bytes = manifest->size_bytes;
  // chunk_job refuses chunks for a text, so its offset cannot be expected to match the size and is
  // not compared.
  if (manifest->kind == kKindText) return plan;

  // The row must count every byte before the file is looked at. A completion cut short after the
  // rename passes again, because its row still has the full offset, and finish_payload then finds
  // the file under its data name.
  if (receipt->offset != manifest->size_bytes) return code_error(store_code::kIncomplete);
  auto part = payload_dir(ctx->data_root, id, kPartExtension);
  if (!part) return part.error();
  auto data = payload_dir(ctx->data_root, id, kDataExtension);
  if (!data) return data.error();
  plan.check_payload = true;
  plan.part = std::move(*part);
  plan.data = std::move(*data);
  plan.sha256 = std::move(manifest->sha256);
  return plan;
}

Result<void> finish_payload_job(const Context& ctx, const CompletionPlan& plan) {
  return finish_payload(plan.part, plan.data, plan.size_bytes, plan.sha256, ctx->payloads);
}

Result<Receipt> record_completion_job(const Context& ctx, const std::string& id,
                                      std::int64_t size_bytes,
                                      const std::optional<std::int64_t>& expires_at,
                                      const std::optional<std::string>& route, Connection& conn) {
  // Read after the payload check, so the default lifetime counts from the completion and not from
  // the start of hashing.
  auto now = check_clock(conn, *ctx);
  if (!now) return now.error();
  const std::int64_t expiry =
      expires_at ? *expires_at : saturating_add(*now, store_limits::kDefaultLifetimeSeconds);
  const Value route_value = route ? Value(*route) : Value();
  // For a text, which received no chunks, this also moves the offset to the full size. Without a
  // route the stored one is kept.
  auto r = conn.execute(kComplete, {Value(size_bytes), Value(expiry), route_value, Value(id)});
  if (!r) return r.error();
  return read_receipt(conn, id);
}

// Existing directories are no error and missing parents are made too, so this serves the first
// start as well as later ones.
Result<void> create_payloads_dir(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / kPayloadsDirName, ec);
  if (ec) return os_error(ec);
  return {};
}

std::unique_ptr<db::Pool> make_pool(const std::filesystem::path& root, Clock& monotonic) {
  db::PoolOptions options;
  options.path = root / kDatabaseFile;
  options.wal = true;
  // With one connection the store's jobs run one after another and do not compete for the
  // database's write lock.
  options.max_connections = 1;
  return std::make_unique<db::Pool>(std::move(options), monotonic);
}

Context make_context(std::filesystem::path data_root, UnixSecondsClock clock) {
  auto ctx = std::make_shared<StoreContext>();
  // Must come before the next line, which moves `data_root` away.
  ctx->payloads = data_root / kPayloadsDirName;
  ctx->data_root = std::move(data_root);
  ctx->clock = std::move(clock);
  return ctx;
}

}  // namespace

// The returned function refers to `clock` without owning it, so the clock must outlive every store
// that uses the function.
UnixSecondsClock unix_seconds_clock(const Clock& clock) {
  return [&clock] { return clock.unix_seconds_or_zero(); };
}

// ---- LockedStore ----

db::Pool& LockedStore::pool() const { return *store_->pool_; }

// Calls on a LockedStore take no lock, since the object was made with the guard; the `false` bound
// here leaves out the sweep.
boost::asio::awaitable<Result<Receipt>> LockedStore::read_transfer_receipt(std::string id) {
  auto job = std::bind_front(&receipt_job, store_->context_, std::move(id), false);
  co_return co_await store_->pool_->run(std::move(job));
}

boost::asio::awaitable<Result<TemporaryTransfer>> LockedStore::load_transfer(std::string id) {
  auto job = std::bind_front(&load_job, store_->context_, std::move(id), false);
  co_return co_await store_->pool_->run(std::move(job));
}

boost::asio::awaitable<Result<Receipt>> LockedStore::complete_transfer(
    std::string id, std::optional<std::int64_t> expires_at, std::optional<std::string> route) {
  co_return co_await store_->complete_held(std::move(id), expires_at, std::move(route));
}

boost::asio::awaitable<Result<std::int64_t>> LockedStore::check_local_clock() {
  auto job = std::bind_front(&clock_job, store_->context_);
  co_return co_await store_->pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> LockedStore::retire_transfer(std::string id,
                                                                  std::string status) {
  auto job = std::bind_front(&retire_job, store_->context_, std::move(id), std::move(status), false);
  co_return co_await store_->pool_->run(std::move(job));
}

boost::asio::awaitable<Result<bool>> LockedStore::remove_payload(std::string id) {
  auto job = std::bind_front(&remove_payload_job, store_->context_, std::move(id));
  co_return co_await store_->pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> LockedStore::sweep_transfers() {
  auto job = std::bind_front(&sweep_job, store_->context_);
  co_return co_await store_->pool_->run(std::move(job));
}

// ---- TemporaryStore ----

TemporaryStore::TemporaryStore(std::filesystem::path data_root, std::unique_ptr<db::Pool> pool,
                               UnixSecondsClock clock, BlockingPool& blocking)
    : context_(make_context(std::move(data_root), std::move(clock))),
      pool_(std::move(pool)),
      blocking_(blocking) {}

TemporaryStore::~TemporaryStore() = default;

const std::filesystem::path& TemporaryStore::data_root() const noexcept {
  return context_->data_root;
}

boost::asio::awaitable<Result<LockedStore>> TemporaryStore::lock(CancellationToken token) {
  auto guard = co_await lock_.lock(std::move(token));
  if (!guard) co_return guard.error();
  // The result receives this store's plain address along with the guard, so the store must outlive
  // it.
  co_return LockedStore(this, std::move(*guard));
}

// Runs as up to three jobs, so the caller must hold the lock across all of them; otherwise a chunk
// or a retirement could change the row or the file between the check and the record. A failed
// check leaves the row as it was, and the completion can be tried again.
boost::asio::awaitable<Result<Receipt>> TemporaryStore::complete_held(
    std::string id, std::optional<std::int64_t> expires_at, std::optional<std::string> route) {
  auto plan_job = std::bind_front(&completion_plan_job, context_, id);
  auto plan = co_await pool_->run(std::move(plan_job));
  if (!plan) co_return plan.error();
  if (plan->settled) co_return std::move(*plan->settled);
  // Taken out now, because the plan may be moved into the job below.
  const std::int64_t size_bytes = plan->size_bytes;
  if (plan->check_payload) {
    // Hashing a payload of up to 200 MB runs on the blocking pool; the lock stays held.
    auto finish_job = std::bind_front(&finish_payload_job, context_, std::move(*plan));
    auto finished = co_await blocking_.run(std::move(finish_job));
    if (!finished) co_return finished.error();
  }
  auto record_job = std::bind_front(&record_completion_job, context_, std::move(id), size_bytes,
                                    expires_at, std::move(route));
  co_return co_await pool_->run(std::move(record_job));
}

boost::asio::awaitable<Result<Receipt>> TemporaryStore::get_transfer_receipt(
    std::string id, CancellationToken token) {
  // `held` lives until the coroutine ends, so the lock covers the wait for the job too. The
  // operations below follow the same pattern.
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&receipt_job, context_, std::move(id), true);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<Receipt>> TemporaryStore::register_transfer(
    TransferManifest manifest, CancellationToken token) {
  // An invalid manifest is refused before anything waits for the lock.
  auto valid = validate_transfer_manifest(manifest);
  if (!valid) co_return valid.error();
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&register_job, context_, std::move(manifest));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<TemporaryTransfer>> TemporaryStore::get_temporary_transfer(
    std::string id, CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&load_job, context_, std::move(id), true);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<std::vector<std::string>>> TemporaryStore::received_lan_transfer_ids(
    CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&received_job, context_);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<std::vector<PinnedTransfer>>> TemporaryStore::pinned_transfers(
    CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&pinned_job, context_);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> TemporaryStore::unpin_save_request(std::string save_request,
                                                                        CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&unpin_job, context_, std::move(save_request));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<bool>> TemporaryStore::mark_transfer_saved(std::string id,
                                                                         CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&mark_saved_job, context_, std::move(id));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> TemporaryStore::mark_transfer_deleted(std::string id,
                                                                           CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&retire_job, context_, std::move(id),
                             std::string(transfer_status::kDeleted), true);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<Receipt>> TemporaryStore::complete_transfer_via(
    std::string id, std::string route, std::int64_t expires_at, CancellationToken token) {
  // Refused before waiting for the lock. Any other word would be stored in the row, where the list
  // of received transfers looks for 'lan' exactly.
  if (route != kRouteServer && route != kRouteLan) {
    co_return code_error(store_code::kInvalidInput);
  }
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  std::optional<std::int64_t> expiry(expires_at);
  std::optional<std::string> named_route(std::move(route));
  co_return co_await complete_held(std::move(id), expiry, std::move(named_route));
}

boost::asio::awaitable<Result<void>> TemporaryStore::sweep_temporary_store(
    CancellationToken token) {
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&sweep_job, context_);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<std::int64_t>> TemporaryStore::append_chunk(
    std::string id, std::int64_t offset, std::string bytes, CancellationToken token) {
  // Checked before the lock, so an oversized chunk neither waits nor causes a sweep. An empty
  // chunk passes; at the right offset it moves nothing but renews created_at.
  if (bytes.size() > static_cast<std::size_t>(store_limits::kMaxChunkBytes)) {
    co_return code_error(store_code::kTooLarge);
  }
  auto held = co_await lock(std::move(token));
  if (!held) co_return held.error();
  auto job = std::bind_front(&chunk_job, context_, std::move(id), offset, std::move(bytes));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<std::shared_ptr<TemporaryStore>>> open_temporary_store(
    std::filesystem::path root, UnixSecondsClock clock, BlockingPool& blocking, Clock& monotonic) {
  auto made = create_payloads_dir(root);
  if (!made) co_return made.error();
  auto pool = make_pool(root, monotonic);
  // The schema must be in place before the sweep below, whose clock check fails when local_clock
  // has no row.
  auto prepared = co_await pool->run(&db::prepare_temporary_schema);
  if (!prepared) co_return prepared.error();
  auto store = std::make_shared<TemporaryStore>(std::move(root), std::move(pool), std::move(clock),
                                                blocking);
  // Settles what an earlier run left behind before anyone receives the store; if this sweep fails,
  // opening fails with its error.
  auto swept = co_await store->sweep_temporary_store();
  if (!swept) co_return swept.error();
  co_return store;
}

}  // namespace vessly

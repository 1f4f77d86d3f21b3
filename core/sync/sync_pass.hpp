#pragma once

// One pass over the account server's event stream: from the cursor stored in cache.db, read
// event batches until the server has no more (at most 100 requests), fetch the items that the
// account's other devices created, gather the ids of items that went away, and store the new
// cursor. The pass applies nothing itself; the sync loop hands its outcome to the coordinator
// and the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"
#include "core/db/account_databases.hpp"
#include "core/records/item.hpp"

namespace vessly::sync {

inline constexpr char kTextCursorNotAdvancing[] = "同步游标没有前进";
inline constexpr char kTextCursorWentBack[] = "服务器同步游标倒退";

// Event kinds that act; any other kind only moves the cursor.
inline constexpr std::string_view kEventCreated = "created";
inline constexpr std::string_view kEventExpired = "expired";
inline constexpr std::string_view kEventDeleted = "deleted";
inline constexpr std::string_view kEventPurged = "purged";

// Event requests of one pass; a longer backlog is left to the next pass.
inline constexpr int kMaxRequestsPerPass = 100;
// Seconds the server may hold the first request of a pass that resumes a stored cursor.
inline constexpr int kLongPollSeconds = 25;

// One entry of the server's event stream.
struct Event {
  std::int64_t cursor = 0;
  std::string item_id;
  std::string kind;
  std::string origin_device_id;

  bool operator==(const Event&) const = default;
};

// One reply of "/events": the events after the requested cursor, the position the reply brings
// the client to, and whether more are waiting.
struct Batch {
  std::vector<Event> events;
  std::int64_t cursor = 0;
  bool has_more = false;

  bool operator==(const Batch&) const = default;
};

// Strict reading of a reply: every member required and non-null, integers within i64, no
// repeated member, unknown members skipped; the positional array form is accepted.
Result<Batch> batch_from_value(const nlohmann::json& value);
Result<Batch> parse_batch(std::string_view text);

// What a successful pass returns.
struct SyncOutcome {
  // Items created by other devices, in event order.
  std::vector<Item> fetched_items;
  // Item ids of "expired", "deleted" and "purged" events, in event order, repeats kept.
  std::vector<std::string> items_to_delete;
  // Whether the pass processed at least one event.
  bool had_events = false;
  // The cursor stored at the end of the pass.
  std::int64_t cursor = 0;
};

// Runs one pass under `state`'s sync lock. "created" events are fetched only when a cursor
// was stored before the pass, `notifications` is set and the event's origin differs from
// `own_device_id`; a fetch answered "failed" or "expired", and an item id that cannot stand as
// one path segment, skip the event. Fails with the server exchange's task status (so that
// "needs_login" can be told apart), the reader's message, kTextCursorNotAdvancing,
// kTextCursorWentBack or the database's text; a failed pass stores nothing. Cancelling `token`
// abandons the open request and ends the pass with "CANCELLED". The pass owns copies of its
// arguments, so it may outlive its caller.
boost::asio::awaitable<Result<SyncOutcome>> sync_pass(
    db::SyncState state, api::ServerSession session, bool notifications, std::string own_device_id,
    CancellationToken token = CancellationToken::never());

// The stored cursor of cache.db, or none before the first finished pass.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> stored_cursor(db::SyncState state);

}  // namespace vessly::sync

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::sync::Event>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::sync::Batch>();

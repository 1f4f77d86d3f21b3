#include "core/sync/sync_pass.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api/path_segment.hpp"
#include "core/base/json_record.hpp"
#include "core/db/sqlite.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::sync::Event>() {
  using vessly::sync::Event;
  static const RecordSchema schema = describe<Event>(
      "Event", field("cursor", &Event::cursor), field("item_id", &Event::item_id),
      field("kind", &Event::kind), field("origin_device_id", &Event::origin_device_id));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::sync::Batch>() {
  using vessly::sync::Batch;
  static const RecordSchema schema =
      describe<Batch>("Batch", field("events", &Batch::events), field("cursor", &Batch::cursor),
                      field("has_more", &Batch::has_more));
  return schema;
}

namespace vessly::sync {
namespace {

constexpr const char* kSelectCursor = "SELECT cursor FROM sync_state WHERE id=1";
constexpr const char* kStoreCursor =
    "INSERT INTO sync_state(id,cursor) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
    "cursor=excluded.cursor";

constexpr std::string_view kItemsPath = "/items/";

Result<std::optional<std::int64_t>> read_cursor_job(db::Connection& conn) {
  std::optional<std::int64_t> cursor;
  auto r = conn.query(kSelectCursor, {}, [&](db::Statement& s) { cursor = s.column_int64(0); });
  if (!r) return r.error();
  return cursor;
}

Result<void> store_cursor_job(std::int64_t cursor, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(cursor);
  auto r = conn.execute(kStoreCursor, params);
  if (!r) return r.error();
  return {};
}

// The event request. Its reply is read here from its text, not through `request_json`'s
// parsed value, so that the batch reader sees a member given twice and names positions; the
// failures are the ones `request_json` gives.
boost::asio::awaitable<Result<Batch>> request_batch(const api::ServerSession& session,
                                                    std::int64_t after, int wait,
                                                    const CancellationToken& token) {
  const std::string path = fmt::format("/events?after={}&wait={}", after, wait);
  http::HttpRequest request = api::build_server_request(session, "GET", path);
  request.set_timeout(api::kEventsRequestTimeout);

  Result<http::HttpResponse> reply = co_await api::send_server_request(std::move(request), token);
  if (!reply) co_return reply.error();
  // A 204 has no JSON value; like any reply that is not a batch, it does not read.
  if (reply->status() == 204) co_return batch_from_value(nlohmann::json(nullptr));

  Result<std::string> text = co_await api::read_reply_text(*reply);
  if (!text) co_return text.error();
  // A body that is not JSON at all counts as no usable reply, as for every other request.
  if (auto syntax = api::reply_json_value(*text); !syntax) co_return syntax.error();
  co_return parse_batch(*text);
}

// A fetch answered "failed" (say, 404) or "expired" (410): the item is not there to be had.
bool item_is_gone(const Error& error) {
  const std::optional<TaskStatus>& status = error.task_status();
  if (!status) return false;
  return status->state == api::kStateFailed || status->state == api::kStateExpired;
}

// The item of a "created" event, or none when the event is to be skipped.
boost::asio::awaitable<Result<std::optional<Item>>> fetch_item(const api::ServerSession& session,
                                                               const std::string& item_id,
                                                               const CancellationToken& token) {
  std::optional<Item> skipped;
  // An id that cannot stay one path segment could reach another route; it is skipped as an
  // item that cannot be fetched.
  std::optional<std::string> segment = api::path_segment(item_id);
  if (!segment) co_return skipped;

  std::string path = std::string(kItemsPath) + *segment;
  Result<nlohmann::json> reply =
      co_await api::request_json(session, "GET", std::move(path), std::nullopt, token);
  if (!reply) {
    if (item_is_gone(reply.error())) co_return skipped;
    co_return reply.error();
  }
  Result<Item> item = item_from_value(*reply);
  if (!item) co_return item.error();
  co_return std::optional<Item>(std::move(*item));
}

bool removes_item(std::string_view kind) {
  return kind == kEventExpired || kind == kEventDeleted || kind == kEventPurged;
}

}  // namespace

Result<Batch> batch_from_value(const nlohmann::json& value) {
  return json::record_from_value<Batch>(value);
}

Result<Batch> parse_batch(std::string_view text) { return json::parse_record<Batch>(text); }

boost::asio::awaitable<Result<std::optional<std::int64_t>>> stored_cursor(db::SyncState state) {
  co_return co_await state.pool->run(&read_cursor_job);
}

boost::asio::awaitable<Result<SyncOutcome>> sync_pass(db::SyncState state,
                                                      api::ServerSession session,
                                                      bool notifications, std::string own_device_id,
                                                      CancellationToken token) {
  // Passes of one runtime run one at a time; the guard goes however the pass ends.
  Result<AsyncMutex::Guard> guard = co_await state.lock->lock(token);
  if (!guard) co_return guard.error();

  Result<std::optional<std::int64_t>> stored = co_await state.pool->run(&read_cursor_job, token);
  if (!stored) co_return stored.error();
  const bool resumed = stored->has_value();

  SyncOutcome outcome;
  outcome.cursor = stored->value_or(0);
  int requests = 0;
  bool more = true;
  while (more) {
    if (token.is_cancelled()) co_return cancelled_error();
    ++requests;
    // Resuming a stored cursor, the first request waits for news; once events came, or on a
    // device that never finished a pass, the server answers at once.
    const int wait = resumed && !outcome.had_events ? kLongPollSeconds : 0;
    Result<Batch> batch = co_await request_batch(session, outcome.cursor, wait, token);
    if (!batch) co_return batch.error();

    for (Event& event : batch->events) {
      if (removes_item(event.kind)) outcome.items_to_delete.push_back(event.item_id);
      // Each event must lie beyond the cursor the request asked after.
      if (event.cursor <= outcome.cursor) co_return Error(kTextCursorNotAdvancing);
      if (event.kind == kEventCreated && resumed && notifications &&
          event.origin_device_id != own_device_id) {
        auto fetched = co_await fetch_item(session, event.item_id, token);
        if (!fetched) co_return fetched.error();
        if (*fetched) outcome.fetched_items.push_back(std::move(**fetched));
      }
      outcome.had_events = true;
    }

    if (batch->cursor < outcome.cursor) co_return Error(kTextCursorWentBack);
    outcome.cursor = batch->cursor;
    more = batch->has_more && requests < kMaxRequestsPerPass;
  }

  // A pass that lost to the session's end stores nothing.
  if (token.is_cancelled()) co_return cancelled_error();
  auto store = std::bind_front(&store_cursor_job, outcome.cursor);
  Result<void> stored_now = co_await state.pool->run(std::move(store), token);
  if (!stored_now) co_return stored_now.error();
  co_return outcome;
}

}  // namespace vessly::sync

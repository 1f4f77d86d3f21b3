// The cache of temporary items that other devices relayed through the account server.

#include <algorithm>
#include <functional>
#include <utility>

#include "core/base/sha256.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"

namespace vessly {
namespace {

// The comparison is strict: a row expiring at 1,600 is no longer found at 1,600.
constexpr const char* kSelectCachedItem =
    "SELECT raw FROM server_items WHERE id=? AND expires_at>?";
// A conflict updates the row in place, so it keeps its rowid and with it its position in the
// listing, which orders by rowid.
constexpr const char* kUpsertServerItem =
    "INSERT INTO server_items(id,transfer_id,raw,expires_at) VALUES(?,?,?,?) ON CONFLICT(id) DO "
    "UPDATE SET raw=excluded.raw";
constexpr const char* kDeleteServerItem = "DELETE FROM server_items WHERE id=?";

constexpr std::string_view kKindText = "text";

Result<std::optional<std::string>> cached_raw_job(UnixSecondsClock clock, std::string id,
                                                  db::Connection& conn) {
  std::optional<std::string> raw;
  std::vector<db::Value> params;
  params.emplace_back(std::move(id));
  // The clock is read when the job runs, not when it is queued, so time spent waiting for the pool
  // counts against the item.
  params.emplace_back(clock());
  auto r = conn.query(kSelectCachedItem, params, [&](db::Statement& s) { raw = s.column_text(0); });
  if (!r) return r.error();
  return raw;
}

Result<void> upsert_job(std::string id, std::optional<std::string> transfer_id, std::string raw,
                        std::int64_t expires_at, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(id));
  if (transfer_id) {
    params.emplace_back(std::move(*transfer_id));
  } else {
    // An absent transfer id still fills its placeholder, which keeps the text and the expiry in
    // third and fourth position.
    params.emplace_back();
  }
  params.emplace_back(std::move(raw));
  params.emplace_back(expires_at);
  auto r = conn.execute(kUpsertServerItem, params);
  if (!r) return r.error();
  return {};
}

// Deleting an id that has no row changes nothing and is still a success.
Result<void> delete_job(std::string id, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(id));
  auto r = conn.execute(kDeleteServerItem, params);
  if (!r) return r.error();
  return {};
}

// The local copy of a relayed text, as this device would have received it.
TransferManifest relayed_text_manifest(const Item& item) {
  // The transfer id and the text must be set, as they are dereferenced unchecked;
  // cache_server_item tests both before calling. The size counts bytes, not characters: a UTF-8
  // "é" adds 2.
  TransferManifest manifest;
  manifest.transfer_id = *item.transfer_id;
  manifest.kind = std::string(kKindText);
  manifest.title = item.title;
  manifest.text = *item.text;
  manifest.size_bytes = static_cast<std::int64_t>(item.text->size());
  manifest.sha256 = sha256_hex(*item.text);
  return manifest;
}

// In these states the transfer is over on this device, so drop_retired_items hides a relayed item
// that carries its id. A completed or pinned one is not hidden here.
bool is_retired(std::string_view status) {
  return status == transfer_status::kSaved || status == transfer_status::kExpired ||
         status == transfer_status::kDeleted;
}

}  // namespace

// An unknown or expired id gives an empty optional, not an error; a stored text that does not
// parse is an error.
boost::asio::awaitable<Result<std::optional<Item>>> Coordinator::cached_server_item(
    std::string id) {
  auto job = std::bind_front(&cached_raw_job, clock_, std::move(id));
  auto raw = co_await pool_->run(std::move(job));
  if (!raw) co_return raw.error();
  std::optional<Item> found;
  if (!*raw) co_return found;
  auto item = parse_item_json(**raw);
  if (!item) co_return item.error();
  found = std::move(*item);
  co_return found;
}

// Items are handled in order and the first error ends the batch, with the items before it already
// stored.
boost::asio::awaitable<Result<void>> Coordinator::cache_server_item(std::vector<Item> items) {
  for (Item& item : items) {
    if (!item.expires_at) {
      // A permanent item: only its saved result is kept.
      auto stored = co_await store_saved_result(item, false);
      if (!stored) co_return stored.error();
      continue;
    }
    const std::int64_t expires_at = *item.expires_at;
    // An item that has run out is passed over entirely: it touches neither the delivery records
    // nor the local copy.
    if (expires_at <= clock_()) continue;

    if (item.transfer_id) {
      // This device's own send still open: the server has taken it.
      auto receipt = co_await temporary_->get_transfer_receipt(*item.transfer_id);
      // A receipt that cannot be read, or one in another state, does not stop the item: it goes on
      // to be cached.
      if (receipt && receipt->status == transfer_status::kOutgoing) {
        auto recorded = co_await record_peer_delivery(*item.transfer_id, std::string(kRouteServer),
                                                      std::nullopt, item.expires_at);
        if (!recorded) co_return recorded.error();
        auto retired = co_await retire_transfer_unless_saved(item.expires_at, *item.transfer_id,
                                                             std::string(kRouteServer), false);
        if (!retired) co_return retired.error();
      }
    }

    if (item.kind == kKindText && item.text && item.transfer_id) {
      // A local copy of the text; a registration that is refused leaves it uncopied.
      TransferManifest manifest = relayed_text_manifest(item);
      auto registered = co_await temporary_->register_transfer(std::move(manifest));
      // A transfer in another state, such as one already completed over the LAN, keeps its route
      // and expiry.
      if (registered && (registered->status == transfer_status::kPending ||
                         registered->status == transfer_status::kOutgoing)) {
        // The server route set here is what delete_server_item later looks for when it decides
        // whether the local copy goes too.
        auto completed = co_await temporary_->complete_transfer_via(
            *item.transfer_id, std::string(kRouteServer), expires_at);
        if (!completed) co_return completed.error();
      }
    }

    // The row is written last, so an error in the steps above leaves this item uncached.
    auto job =
        std::bind_front(&upsert_job, item.id, item.transfer_id, write_item_json(item), expires_at);
    auto cached = co_await pool_->run(std::move(job));
    if (!cached) co_return cached.error();
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> Coordinator::delete_server_item(std::string id) {
  // The row has to be read before it is deleted, because it holds the transfer id that leads to
  // the local copy. If it is missing or expired, the local copy is left alone and the deletion
  // below still runs.
  auto cached = co_await cached_server_item(id);
  if (!cached) co_return cached.error();
  if (*cached && (*cached)->transfer_id) {
    const std::string transfer_id = *(*cached)->transfer_id;
    // Only a local copy that came by the server goes; one received over the LAN stays, and so
    // does one pinned for a permanent save, which its save task still needs until it is sent.
    auto local = co_await temporary_->get_temporary_transfer(transfer_id);
    if (local && local->route == kRouteServer && !local->pinned) {
      auto deleted = co_await temporary_->mark_transfer_deleted(transfer_id);
      if (!deleted) co_return deleted.error();
    }
  }
  // The row goes after the local copy: if marking that copy fails, the row remains and the call
  // can be repeated.
  auto job = std::bind_front(&delete_job, std::move(id));
  auto removed = co_await pool_->run(std::move(job));
  if (!removed) co_return removed.error();
  changed_.notify();
  co_return Result<void>();
}

boost::asio::awaitable<std::vector<Item>> Coordinator::drop_retired_items(std::vector<Item> items) {
  std::vector<Item> visible;
  visible.reserve(items.size());
  for (Item& item : items) {
    // Without both a transfer id and an expiry there is nothing to compare, so the item passes
    // unchanged.
    if (!item.transfer_id || !item.expires_at) {
      visible.push_back(std::move(item));
      continue;
    }
    if (*item.expires_at <= clock_()) continue;
    auto receipt = co_await temporary_->get_transfer_receipt(*item.transfer_id);
    // Without a readable receipt the item stays visible with its own expiry.
    if (receipt) {
      if (is_retired(receipt->status)) continue;
      if (receipt->expires_at) {
        // The earlier end wins: an item good until 2,000 whose local receipt ends at 1,600 is
        // shown as ending at 1,600.
        item.expires_at = std::min(*item.expires_at, *receipt->expires_at);
      }
    }
    visible.push_back(std::move(item));
  }
  co_return visible;
}

}  // namespace vessly

// The temporary items listing: local transfers first, then the cached relayed items.

#include "core/coordinator/temporary_items.hpp"

#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/json_record.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/temporary/payload_files.hpp"

namespace vessly {
namespace {

// Both states are needed: a pinned transfer waiting for its permanent save must stay in the list.
constexpr const char* kSelectListedTransfers =
    "SELECT id FROM transfers WHERE status IN ('completed','pinned') ORDER BY rowid DESC";
constexpr const char* kSelectLiveCachedItems =
    "SELECT raw FROM server_items WHERE expires_at>? ORDER BY rowid DESC";
// Looked up by the relayed item's own id, not by its transfer id; a save in another state yields
// no row.
constexpr const char* kSelectUnconfirmedSave =
    "SELECT state FROM save_controls WHERE item_id=? AND state='unconfirmed'";

constexpr std::string_view kKindText = "text";
// A transfer completed without a named expiry lives this long, so its expiry less this is
// when it was completed.
constexpr std::int64_t kLocalLifetimeSeconds = 600;
constexpr std::int64_t kLocalVersion = 1;

// `value - amount` without running past INT64_MIN.
std::int64_t saturating_minus(std::int64_t value, std::int64_t amount) {
  // The limit is tested by adding to the minimum, which cannot overflow for an amount of zero or
  // more; subtracting first could. With amount 600, a value 100 above the minimum gives the
  // minimum.
  if (value < std::numeric_limits<std::int64_t>::min() + amount) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return value - amount;
}

Result<std::vector<std::string>> listed_ids_job(db::Connection& conn) {
  std::vector<std::string> ids;
  auto r = conn.query(kSelectListedTransfers, {},
                      [&](db::Statement& s) { ids.push_back(s.column_text(0)); });
  if (!r) return r.error();
  return ids;
}

// `now` is fixed by the caller before the job is queued, unlike a clock read inside the job.
Result<std::vector<std::string>> cached_raw_job(std::int64_t now, db::Connection& conn) {
  std::vector<std::string> raws;
  std::vector<db::Value> params;
  params.emplace_back(now);
  auto r = conn.query(kSelectLiveCachedItems, params,
                      [&](db::Statement& s) { raws.push_back(s.column_text(0)); });
  if (!r) return r.error();
  return raws;
}

Result<bool> unconfirmed_save_job(std::string item_id, db::Connection& conn) {
  bool found = false;
  std::vector<db::Value> params;
  params.emplace_back(std::move(item_id));
  // The row's content does not matter; its presence is the answer.
  auto r = conn.query(kSelectUnconfirmedSave, params, [&](db::Statement&) { found = true; });
  if (!r) return r.error();
  return found;
}

TemporaryItem local_entry(const TemporaryTransfer& transfer, const DeliveryCounts& counts) {
  const TransferManifest& manifest = transfer.manifest;
  TemporaryItem entry;
  Item& item = entry.item;
  item.id = std::string(kLocalItemPrefix) + manifest.transfer_id;
  item.kind = manifest.kind;
  item.title = manifest.title;
  item.text = manifest.text;
  item.filename = manifest.filename;
  // A text shows size 0 although its manifest may carry a byte count; other kinds show the
  // manifest's size.
  item.size_bytes = manifest.kind == kKindText ? 0 : manifest.size_bytes;
  item.version = kLocalVersion;
  // An expiry of 1,600 gives 1,000 for both times. Without an expiry they keep the defaults of
  // Item.
  if (transfer.expires_at) {
    item.created_at = saturating_minus(*transfer.expires_at, kLocalLifetimeSeconds);
    item.updated_at = item.created_at;
  }
  item.transfer_id = manifest.transfer_id;
  item.expires_at = transfer.expires_at;
  entry.route = transfer.route;
  // A local entry shows "pending" or nothing; "unconfirmed" is set for relayed entries alone.
  if (transfer.pinned) entry.save_state = std::string(kSaveStatePending);
  entry.local = true;
  entry.incoming = transfer.incoming;
  entry.received_count = counts.received;
  entry.failed_count = counts.failed.size();
  return entry;
}

// Steps under the store lock: the sweep, the listed ids, and each of their transfers.
boost::asio::awaitable<Result<std::vector<TemporaryTransfer>>> load_listed_transfers(
    TemporaryStore& store) {
  // `held` keeps the lock until this coroutine ends, so the ids and the transfers loaded by them
  // come from one state of the store.
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  // The sweep comes before the query, so the ids are read from what it leaves.
  auto swept = co_await held->sweep_transfers();
  if (!swept) co_return swept.error();
  auto ids = co_await held->pool().run(&listed_ids_job);
  if (!ids) co_return ids.error();
  std::vector<TemporaryTransfer> transfers;
  transfers.reserve(ids->size());
  for (std::string& id : *ids) {
    auto transfer = co_await held->load_transfer(std::move(id));
    // One transfer that does not load fails the whole listing rather than being left out.
    if (!transfer) co_return transfer.error();
    transfers.push_back(std::move(*transfer));
  }
  co_return transfers;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<TemporaryItem>>> list_temporary_items(
    Coordinator& coordinator) {
  // The store lock is released by the time this returns, so the waits below, one or more per
  // entry, do not hold it.
  auto transfers = co_await load_listed_transfers(coordinator.temporary());
  if (!transfers) co_return transfers.error();

  std::vector<TemporaryItem> entries;
  std::unordered_set<std::string> local_transfer_ids;
  for (const TemporaryTransfer& transfer : *transfers) {
    auto counts = co_await coordinator.delivery_counts(transfer.manifest.transfer_id);
    if (!counts) co_return counts.error();
    entries.push_back(local_entry(transfer, *counts));
    // Remembered for the second half, where a cached item with the same transfer id would show the
    // content twice.
    local_transfer_ids.insert(transfer.manifest.transfer_id);
  }

  auto raws = co_await coordinator.pool().run(std::bind_front(&cached_raw_job, coordinator.now()));
  if (!raws) co_return raws.error();
  for (const std::string& raw : *raws) {
    auto item = parse_item_json(raw);
    if (!item) co_return item.error();
    // The local entry already stands for that transfer.
    if (item->transfer_id && local_transfer_ids.contains(*item->transfer_id)) continue;
    std::vector<Item> single;
    single.push_back(std::move(*item));
    // The filter works on lists, so the item goes through as a batch of one and comes back as one
    // or none. It may return with an earlier expiry, so the entry must be built from the returned
    // item.
    std::vector<Item> live = co_await coordinator.drop_retired_items(std::move(single));
    if (live.empty()) continue;

    TemporaryItem entry;
    entry.item = std::move(live.front());
    // The id is taken from the entry, as the parsed item has been moved from by now.
    auto unconfirmed =
        co_await coordinator.pool().run(std::bind_front(&unconfirmed_save_job, entry.item.id));
    if (!unconfirmed) co_return unconfirmed.error();
    // The delivery counts are not set for a relayed entry and stay at zero: they describe this
    // device's own sends.
    entry.route = std::string(kRouteServer);
    if (*unconfirmed) entry.save_state = std::string(kSaveStateUnconfirmed);
    entry.local = false;
    entry.incoming = true;
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

nlohmann::ordered_json temporary_item_json(const TemporaryItem& entry) {
  // The ordered JSON type keeps insertion order, so the order of the assignments below is the
  // order of the keys in the output.
  nlohmann::ordered_json value = json::record_to_ordered_value(entry.item);
  value["route"] = entry.route;
  if (entry.save_state) {
    value["save_state"] = *entry.save_state;
  } else {
    // Written as an explicit null so that the key is present in either case.
    value["save_state"] = nullptr;
  }
  value["local"] = entry.local;
  value["incoming"] = entry.incoming;
  value["received_count"] = entry.received_count;
  value["failed_count"] = entry.failed_count;
  return value;
}

nlohmann::ordered_json temporary_items_json(const std::vector<TemporaryItem>& entries) {
  // Started as an array on purpose: a default-constructed value is null, and an empty list would
  // then be written as null instead of [].
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const TemporaryItem& entry : entries) array.push_back(temporary_item_json(entry));
  return array;
}

}  // namespace vessly

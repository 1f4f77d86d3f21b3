// The permanent form of items saved on the account server, and what saving retires locally.

#include <functional>
#include <utility>

#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"

namespace vessly {
namespace {

constexpr const char* kUpsertSavedResult =
    "INSERT INTO saved_results(transfer_id,raw,created_at) VALUES(?,?,?) ON "
    "CONFLICT(transfer_id) DO UPDATE SET raw=excluded.raw,created_at=excluded.created_at WHERE "
    "saved_results.raw!=excluded.raw";
constexpr const char* kDeleteServerItemsOfTransfer = "DELETE FROM server_items WHERE transfer_id=?";

// Whether the statement wrote a row (an unchanged text writes none).
Result<bool> saved_result_job(UnixSecondsClock clock, std::string transfer_id, std::string raw,
                              db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  params.emplace_back(std::move(raw));
  params.emplace_back(clock());
  auto changed = conn.execute(kUpsertSavedResult, params);
  if (!changed) return changed.error();
  return *changed > 0;
}

// Whether a cached relayed copy was deleted.
Result<bool> drop_cached_job(std::string transfer_id, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  auto changed = conn.execute(kDeleteServerItemsOfTransfer, params);
  if (!changed) return changed.error();
  return *changed > 0;
}

}  // namespace

boost::asio::awaitable<Result<bool>> Coordinator::store_saved_result(Item item, bool notify) {
  if (item.expires_at) co_return Error::msg(std::string(kTextTemporaryItemNotSaved));
  if (!item.transfer_id) co_return false;
  const std::string transfer_id = *item.transfer_id;

  // The coordinator's lock first; the store lock is taken inside it by the store's operation.
  auto held = co_await lock();
  if (!held) co_return held.error();

  auto write = std::bind_front(&saved_result_job, clock_, transfer_id, write_item_json(item));
  auto wrote = co_await pool_->run(std::move(write));
  if (!wrote) co_return wrote.error();

  auto retired = co_await temporary_->mark_transfer_saved(transfer_id);
  if (!retired) co_return retired.error();

  auto drop = std::bind_front(&drop_cached_job, transfer_id);
  auto dropped = co_await pool_->run(std::move(drop));
  if (!dropped) co_return dropped.error();

  const bool changed = *wrote || *retired || *dropped;
  held->unlock();
  if (notify && changed) changed_.notify();
  co_return changed;
}

}  // namespace vessly

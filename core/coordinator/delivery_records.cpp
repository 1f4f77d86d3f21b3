// Delivery records: which outgoing transfers were acknowledged, by which route and devices,
// which devices failed, and the finishing of the local copy once a delivery is known.

#include <functional>
#include <utility>

#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"

namespace vessly {
namespace {

constexpr const char* kInsertDelivery =
    "INSERT INTO deliveries(transfer_id,route,first_ack,expires_at) VALUES(?,?,?,?) ON "
    "CONFLICT(transfer_id) DO NOTHING";
constexpr const char* kInsertPeerDelivery =
    "INSERT OR IGNORE INTO peer_deliveries(transfer_id,device_id,acked_at) VALUES(?,?,?)";
constexpr const char* kDeleteFailedDelivery =
    "DELETE FROM failed_deliveries WHERE transfer_id=? AND device_id=?";
constexpr const char* kSelectDeliveryRoute =
    "SELECT route,expires_at FROM deliveries WHERE transfer_id=?";
constexpr const char* kSettleDelivery = "UPDATE deliveries SET settled=1 WHERE transfer_id=?";
constexpr const char* kCountPeerDeliveries =
    "SELECT COUNT(*) FROM peer_deliveries WHERE transfer_id=?";
constexpr const char* kSelectFailedDevices =
    "SELECT device_id FROM failed_deliveries WHERE transfer_id=? ORDER BY device_id";

db::Value optional_int(const std::optional<std::int64_t>& value) {
  if (value) return db::Value(*value);
  return db::Value();
}

Result<void> record_steps(const UnixSecondsClock& clock, const std::string& transfer_id,
                          const std::string& route, const std::optional<std::string>& device_id,
                          const std::optional<std::int64_t>& expires_at, db::Connection& conn) {
  std::vector<db::Value> delivery;
  delivery.emplace_back(transfer_id);
  delivery.emplace_back(route);
  delivery.emplace_back(clock());
  delivery.push_back(optional_int(expires_at));
  if (auto r = conn.execute(kInsertDelivery, delivery); !r) return r.error();
  if (!device_id) return {};

  std::vector<db::Value> peer;
  peer.emplace_back(transfer_id);
  peer.emplace_back(*device_id);
  peer.emplace_back(clock());
  if (auto r = conn.execute(kInsertPeerDelivery, peer); !r) return r.error();

  std::vector<db::Value> failed;
  failed.emplace_back(transfer_id);
  failed.emplace_back(*device_id);
  if (auto r = conn.execute(kDeleteFailedDelivery, failed); !r) return r.error();
  return {};
}

Result<void> record_job(UnixSecondsClock clock, std::string transfer_id, std::string route,
                        std::optional<std::string> device_id,
                        std::optional<std::int64_t> expires_at, db::Connection& conn) {
  return db::transaction(conn, [&]() -> Result<void> {
    return record_steps(clock, transfer_id, route, device_id, expires_at, conn);
  });
}

Result<std::optional<DeliveryRoute>> route_job(std::string transfer_id, db::Connection& conn) {
  std::optional<DeliveryRoute> found;
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  auto r = conn.query(kSelectDeliveryRoute, params, [&](db::Statement& s) {
    DeliveryRoute row;
    row.route = s.column_text(0);
    row.expires_at = s.column_optional_int64(1);
    found = std::move(row);
  });
  if (!r) return r.error();
  return found;
}

Result<void> settle_job(std::string transfer_id, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  auto r = conn.execute(kSettleDelivery, params);
  if (!r) return r.error();
  return {};
}

Result<DeliveryCounts> counts_job(std::string transfer_id, db::Connection& conn) {
  DeliveryCounts counts;
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  // Two statements, each on its own: the counts need not be one snapshot.
  auto counted = conn.query(kCountPeerDeliveries, params,
                            [&](db::Statement& s) { counts.received = s.column_int64(0); });
  if (!counted) return counted.error();
  auto listed = conn.query(kSelectFailedDevices, params,
                           [&](db::Statement& s) { counts.failed.push_back(s.column_text(0)); });
  if (!listed) return listed.error();
  return counts;
}

}  // namespace

boost::asio::awaitable<Result<void>> Coordinator::record_peer_delivery(
    std::string transfer_id, std::string route, std::optional<std::string> device_id,
    std::optional<std::int64_t> expires_at) {
  auto job = std::bind_front(&record_job, clock_, std::move(transfer_id), std::move(route),
                             std::move(device_id), expires_at);
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<std::optional<DeliveryRoute>>> Coordinator::delivery_route(
    std::string transfer_id) {
  auto job = std::bind_front(&route_job, std::move(transfer_id));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> Coordinator::settle_delivery(std::string transfer_id) {
  auto job = std::bind_front(&settle_job, std::move(transfer_id));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<DeliveryCounts>> Coordinator::delivery_counts(
    std::string transfer_id) {
  auto job = std::bind_front(&counts_job, std::move(transfer_id));
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<Result<void>> Coordinator::retire_outgoing_transfer(
    std::optional<std::int64_t> expires_at, std::string transfer_id, std::string route) {
  co_return co_await retire_transfer_unless_saved(expires_at, std::move(transfer_id),
                                                  std::move(route), true);
}

boost::asio::awaitable<Result<void>> Coordinator::retire_transfer_unless_saved(
    std::optional<std::int64_t> expires_at, std::string transfer_id, std::string route,
    bool notify) {
  if (!expires_at) {
    // The delivered item is permanent: the local copy is retired as saved.
    auto saved = co_await temporary_->mark_transfer_saved(std::move(transfer_id));
    if (!saved) co_return saved.error();
  } else if (*expires_at > clock_()) {
    auto completed = co_await temporary_->complete_transfer_via(std::move(transfer_id),
                                                                std::move(route), *expires_at);
    if (!completed) co_return completed.error();
  } else {
    auto deleted = co_await temporary_->mark_transfer_deleted(std::move(transfer_id));
    if (!deleted) co_return deleted.error();
  }
  if (notify) changed_.notify();
  co_return Result<void>();
}

}  // namespace vessly

#include "core/coordinator/housekeeping_sweep.hpp"

#include <array>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/db/sqlite.hpp"

namespace vessly {

namespace {

// One statement of the clean-up and how far before now its bound time lies.
struct SweepStatement {
  const char* sql;
  std::int64_t before_now;
};

// The peer and failed rows are found through their delivery rows, so those go last.
constexpr std::array<SweepStatement, 4> kSweepStatements = {{
    {"DELETE FROM server_items WHERE expires_at<=?", 0},
    {"DELETE FROM peer_deliveries WHERE transfer_id IN (SELECT transfer_id FROM deliveries "
     "WHERE settled=1 AND first_ack<=?)",
     kDeliveryRetentionSeconds},
    {"DELETE FROM failed_deliveries WHERE transfer_id IN (SELECT transfer_id FROM deliveries "
     "WHERE settled=1 AND first_ack<=?)",
     kDeliveryRetentionSeconds},
    {"DELETE FROM deliveries WHERE settled=1 AND first_ack<=?", kDeliveryRetentionSeconds},
}};

// Subtraction that stops at the smallest time instead of wrapping round.
std::int64_t seconds_before(std::int64_t now, std::int64_t seconds) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  if (now < kLowest + seconds) return kLowest;
  return now - seconds;
}

Result<void> sweep_job(UnixSecondsClock clock, db::Connection& conn) {
  return db::transaction(conn, [&]() -> Result<void> {
    for (const SweepStatement& statement : kSweepStatements) {
      // The time is read afresh for each statement.
      std::vector<db::Value> params;
      params.emplace_back(seconds_before(clock(), statement.before_now));
      auto done = conn.execute(statement.sql, params);
      if (!done) return done.error();
    }
    return {};
  });
}

}  // namespace

boost::asio::awaitable<Result<void>> sweep_expired_records(Coordinator& coordinator) {
  auto job = std::bind_front(&sweep_job, coordinator.clock());
  Result<void> swept = co_await coordinator.pool().run(std::move(job));
  if (!swept) co_return swept.error();
  coordinator.changed().notify();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> sweep_coordinator(Coordinator& coordinator) {
  Result<void> temporary = co_await coordinator.temporary().sweep_temporary_store();
  if (!temporary) co_return temporary.error();
  co_return co_await sweep_expired_records(coordinator);
}

}  // namespace vessly

#pragma once

// The schemas of the four account databases and their migrations. Each function runs its
// steps in order on one connection and stops at the first failure with that step's error;
// every step may run again on a file where it already took effect.

#include <string>
#include <vector>

#include "core/db/sqlite.hpp"

namespace vessly::db {

// temporary.db: `transfers` and `local_clock` (with its single row), then the route/incoming
// migration when `route` is missing.
Result<void> prepare_temporary_schema(Connection& conn);

// transfer-control.db: delivery records, server items, save controls and saved results.
Result<void> prepare_transfer_control_schema(Connection& conn);

// outbox.db: `tasks`, its migrations, and tasks that waited for a sign-in made pending again.
Result<void> prepare_outbox_schema(Connection& conn);

// cache.db: `sync_state`, left without a row.
Result<void> prepare_sync_state_schema(Connection& conn);

// The column names of `table` as "PRAGMA table_info" lists them.
Result<std::vector<std::string>> table_columns(Connection& conn, const std::string& table);

}  // namespace vessly::db

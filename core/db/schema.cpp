/*
 * Creates the tables of the four databases and brings older files up to date. Tables and indexes
 * use IF NOT EXISTS, while added columns are guarded by a look at the table's current column list,
 * because SQLite's ADD COLUMN fails on a column that is already there. A new file takes the same
 * path as an old one: it gets the base table first and the later columns right after.
 */
#include "core/db/schema.hpp"

#include <algorithm>

namespace vessly::db {
namespace {

// CHECK(id=1) holds local_clock to a single row. INSERT OR IGNORE writes last_seen 0 only on the
// first run, so reopening the file keeps the stored value.
constexpr const char* kTemporarySchema =
    "CREATE TABLE IF NOT EXISTS transfers(id TEXT PRIMARY KEY,manifest TEXT,status TEXT NOT "
    "NULL,offset INTEGER NOT NULL DEFAULT 0,expires_at INTEGER,retired_at INTEGER,created_at "
    "INTEGER NOT NULL,save_request TEXT UNIQUE); CREATE TABLE IF NOT EXISTS local_clock(id "
    "INTEGER PRIMARY KEY CHECK(id=1),last_seen INTEGER NOT NULL); INSERT OR IGNORE INTO "
    "local_clock VALUES(1,0);";
// SQLite accepts a NOT NULL column on an existing table only with a default that is not NULL. Rows
// already stored read as route 'lan' and incoming 1.
constexpr const char* kAddRoute =
    "ALTER TABLE transfers ADD COLUMN route TEXT NOT NULL DEFAULT 'lan'";
constexpr const char* kAddIncoming =
    "ALTER TABLE transfers ADD COLUMN incoming INTEGER NOT NULL DEFAULT 1";

constexpr const char* kControlSchema1 =
    "CREATE TABLE IF NOT EXISTS deliveries(transfer_id TEXT PRIMARY KEY,route TEXT NOT "
    "NULL,first_ack INTEGER NOT NULL,expires_at INTEGER,settled INTEGER NOT NULL DEFAULT 0); "
    "CREATE TABLE IF NOT EXISTS peer_deliveries(transfer_id TEXT NOT NULL,device_id TEXT NOT "
    "NULL,acked_at INTEGER NOT NULL,PRIMARY KEY(transfer_id,device_id)); CREATE TABLE IF NOT "
    "EXISTS server_items(id TEXT PRIMARY KEY,transfer_id TEXT,raw TEXT NOT NULL,expires_at "
    "INTEGER NOT NULL); CREATE TABLE IF NOT EXISTS save_controls(request_id TEXT PRIMARY "
    "KEY,item_id TEXT NOT NULL,transfer_id TEXT,expires_at INTEGER NOT NULL,state TEXT NOT "
    "NULL,error TEXT);";
// The unique index allows one save control per item_id. On a file that already holds two rows with
// the same item_id, creating it fails and so does the schema step.
constexpr const char* kControlSchema2 =
    "CREATE UNIQUE INDEX IF NOT EXISTS save_controls_item ON save_controls(item_id); CREATE "
    "TABLE IF NOT EXISTS saved_results(transfer_id TEXT PRIMARY KEY,raw TEXT NOT NULL,created_at "
    "INTEGER NOT NULL);";
constexpr const char* kControlSchema3 =
    "CREATE TABLE IF NOT EXISTS failed_deliveries(transfer_id TEXT NOT NULL,device_id TEXT NOT "
    "NULL,PRIMARY KEY(transfer_id,device_id))";

// Keep this base table as it is and add new columns through a migration, since IF NOT EXISTS
// leaves an existing table untouched. A new file starts with these 10 columns and ends with 13
// after both migrations.
constexpr const char* kOutboxSchema =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,kind TEXT NOT NULL,text TEXT,filename "
    "TEXT,mime TEXT,size_bytes INTEGER NOT NULL,title TEXT NOT NULL,state TEXT NOT NULL DEFAULT "
    "'pending',error TEXT,created_at INTEGER NOT NULL)";
constexpr const char* kAddTemporary =
    "ALTER TABLE tasks ADD COLUMN temporary INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddTransferId = "ALTER TABLE tasks ADD COLUMN transfer_id TEXT";
constexpr const char* kAddSha256 = "ALTER TABLE tasks ADD COLUMN sha256 TEXT";
constexpr const char* kResumeNeedsLogin =
    "UPDATE tasks SET state='pending' WHERE state='needs_login'";

// The CHECK allows only the row with id 1, so there is at most one cursor. No row means that no
// cursor has been stored yet.
constexpr const char* kSyncSchema =
    "CREATE TABLE IF NOT EXISTS sync_state(id INTEGER PRIMARY KEY CHECK(id=1),cursor INTEGER NOT "
    "NULL)";

bool has_column(const std::vector<std::string>& columns, const char* name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Both statements or neither.
Result<void> add_columns_together(Connection& conn, const char* first, const char* second) {
  // The callers test for the first column only. If it were added without the second, the next open
  // would find it, skip the migration and leave the second missing for good.
  return transaction(conn, [&]() -> Result<void> {
    if (auto r = conn.execute(first); !r) return r.error();
    if (auto r = conn.execute(second); !r) return r.error();
    return {};
  });
}

}  // namespace

Result<std::vector<std::string>> table_columns(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  // `table` is one of our own table names, never outside input. The columns of table_info are
  // cid, name, type, notnull, dflt_value, pk.
  auto r = conn.query("PRAGMA table_info(" + table + ")", {},
                      [&](Statement& row) { names.push_back(row.column_text(1)); });
  if (!r) return r.error();
  return names;
}

Result<void> prepare_temporary_schema(Connection& conn) {
  if (auto r = conn.exec(kTemporarySchema); !r) return r;
  auto columns = table_columns(conn, "transfers");
  if (!columns) return columns.error();
  // `route` alone decides: `incoming` came in the same migration.
  if (!has_column(*columns, "route")) return add_columns_together(conn, kAddRoute, kAddIncoming);
  return {};
}

Result<void> prepare_transfer_control_schema(Connection& conn) {
  if (auto r = conn.exec(kControlSchema1); !r) return r;
  if (auto r = conn.exec(kControlSchema2); !r) return r;
  if (auto r = conn.execute(kControlSchema3); !r) return r.error();
  return {};
}

Result<void> prepare_outbox_schema(Connection& conn) {
  if (auto r = conn.execute(kOutboxSchema); !r) return r.error();
  // The list is read once, before either migration.
  auto columns = table_columns(conn, "tasks");
  if (!columns) return columns.error();
  // Each migration has its own test, so a file that has temporary but not sha256 gets only the
  // second one. Neither adds the column the other looks for, so the list read above stays good for
  // both.
  if (!has_column(*columns, "temporary")) {
    if (auto r = add_columns_together(conn, kAddTemporary, kAddTransferId); !r) return r;
  }
  if (!has_column(*columns, "sha256")) {
    if (auto r = conn.execute(kAddSha256); !r) return r.error();
  }
  // Runs at each open, not just after a migration, and changes nothing when no task is in that
  // state.
  if (auto r = conn.execute(kResumeNeedsLogin); !r) return r.error();
  return {};
}

Result<void> prepare_sync_state_schema(Connection& conn) {
  if (auto r = conn.execute(kSyncSchema); !r) return r.error();
  return {};
}

}  // namespace vessly::db

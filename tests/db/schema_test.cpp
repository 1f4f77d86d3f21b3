/*
 * Runs the schema steps on real SQLite files that are new, already prepared or built by hand in an
 * older shape, then reads back columns, rows and settings. Preparing a file twice must keep its
 * rows, and a migration that fails must not leave half of its columns behind. The older tables are
 * created with plain SQL before the prepare call, since that call decides what to add from the
 * columns it finds.
 */
#include "core/db/schema.hpp"

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace vessly::db {
namespace {

// Write-ahead logging is the default here; the cache database is opened with it off, and its
// journal mode then reads "delete".
std::unique_ptr<Connection> open_db(const std::filesystem::path& path, bool wal = true) {
  auto conn = Connection::open({.path = path, .wal = wal});
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(*conn);
}

std::vector<std::string> names_of(Connection& conn, const char* sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(conn.query(sql, {}, [&](Statement& s) { out.push_back(s.column_text(0)); }));
  return out;
}

// Yields -1 when the query gives no row, so a missing row differs from a stored 0.
std::int64_t scalar(Connection& conn, const char* sql) {
  std::int64_t v = -1;
  EXPECT_TRUE(conn.query(sql, {}, [&](Statement& s) { v = s.column_int64(0); }));
  return v;
}

TEST(Schema, FreshFilesGetEveryTableAndTheClockRow) {
  test::Sandbox box;
  auto temp = open_db(box / "temporary.db");
  ASSERT_TRUE(prepare_temporary_schema(*temp));
  EXPECT_EQ(*table_columns(*temp, "transfers"),
            (std::vector<std::string>{"id", "manifest", "status", "offset", "expires_at",
                                      "retired_at", "created_at", "save_request", "route",
                                      "incoming"}));
  // The condition holds the expected values, so a count of 1 proves that the row exists and starts
  // at 0.
  EXPECT_EQ(scalar(*temp, "SELECT count(*) FROM local_clock WHERE id=1 AND last_seen=0"), 1);
  // Foreign key enforcement is a setting of the connection, not of the file, so it is read on the
  // same connection.
  EXPECT_EQ(scalar(*temp, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(names_of(*temp, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  auto control = open_db(box / "transfer-control.db");
  ASSERT_TRUE(prepare_transfer_control_schema(*control));
  // The name filter leaves out SQLite's own objects, such as the automatic indexes behind primary
  // keys. Indexes are listed with the tables, hence save_controls_item.
  EXPECT_EQ(names_of(*control, "SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"deliveries", "failed_deliveries", "peer_deliveries",
                                      "save_controls", "save_controls_item", "saved_results",
                                      "server_items"}));

  auto outbox = open_db(box / "outbox.db");
  ASSERT_TRUE(prepare_outbox_schema(*outbox));
  const auto cols = *table_columns(*outbox, "tasks");
  EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
            (std::vector<std::string>{"temporary", "transfer_id", "sha256"}));

  auto cache = open_db(box / "cache.db", false);
  ASSERT_TRUE(prepare_sync_state_schema(*cache));
  EXPECT_EQ(scalar(*cache, "SELECT count(*) FROM sync_state"), 0);
  EXPECT_EQ(names_of(*cache, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

TEST(Schema, EveryStepRunsAgainOnAPreparedFileAndKeepsItsRows) {
  test::Sandbox box;
  auto temp = open_db(box / "temporary.db");
  ASSERT_TRUE(prepare_temporary_schema(*temp));
  // 77 differs from the starting 0, so a second run that wrote the clock row anew would be
  // noticed.
  ASSERT_TRUE(temp->execute("UPDATE local_clock SET last_seen=77"));
  ASSERT_TRUE(prepare_temporary_schema(*temp));
  EXPECT_EQ(scalar(*temp, "SELECT last_seen FROM local_clock"), 77);

  auto cache = open_db(box / "cache.db", false);
  ASSERT_TRUE(prepare_sync_state_schema(*cache));
  ASSERT_TRUE(cache->execute("INSERT INTO sync_state VALUES(1,42)"));
  ASSERT_TRUE(prepare_sync_state_schema(*cache));
  EXPECT_EQ(scalar(*cache, "SELECT cursor FROM sync_state"), 42);
}

TEST(Schema, OldTransfersTableGainsRouteAndIncomingWithTheirDefaults) {
  test::Sandbox box;
  auto temp = open_db(box / "temporary.db");
  // This is the transfers table without route and incoming, holding one row. The row was there
  // before the columns, so the values read back, "lan" and 1, are the defaults that the migration
  // gives to existing rows.
  ASSERT_TRUE(temp->exec(
      "CREATE TABLE transfers(id TEXT PRIMARY KEY,manifest TEXT,status TEXT NOT NULL,offset "
      "INTEGER NOT NULL DEFAULT 0,expires_at INTEGER,retired_at INTEGER,created_at INTEGER NOT "
      "NULL,save_request TEXT UNIQUE); INSERT INTO transfers(id,status,created_at) "
      "VALUES('a','completed',1);"));
  ASSERT_TRUE(prepare_temporary_schema(*temp));
  EXPECT_EQ(names_of(*temp, "SELECT route FROM transfers"), std::vector<std::string>{"lan"});
  EXPECT_EQ(scalar(*temp, "SELECT incoming FROM transfers"), 1);
}

TEST(Schema, RouteAloneDecidesTheTransfersMigration) {
  test::Sandbox box;
  auto temp = open_db(box / "temporary.db");
  // Here route is present and incoming is missing. The last column is still route afterwards, so
  // finding route is enough to skip the migration, and incoming isn't added on its own.
  ASSERT_TRUE(temp->exec(
      "CREATE TABLE transfers(id TEXT PRIMARY KEY,manifest TEXT,status TEXT NOT NULL,offset "
      "INTEGER NOT NULL DEFAULT 0,expires_at INTEGER,retired_at INTEGER,created_at INTEGER NOT "
      "NULL,save_request TEXT UNIQUE,route TEXT);"));
  ASSERT_TRUE(prepare_temporary_schema(*temp));
  const auto cols = *table_columns(*temp, "transfers");
  EXPECT_EQ(cols.back(), "route");
}

TEST(Schema, OutboxMigrationsTakeOnlyWhatIsMissingAndReleaseLoginWaits) {
  // extra_columns is spliced in right after created_at and brings its own leading comma, so an
  // empty string still leaves a valid statement.
  struct Case {
    const char* extra_columns;
    std::vector<std::string> expected_tail;
  };
  // The cases lack all three later columns, only sha256, and none; each has to end with the same
  // four columns in the same order.
  const Case cases[] = {
      {"", {"created_at", "temporary", "transfer_id", "sha256"}},
      {",temporary INTEGER NOT NULL DEFAULT 0,transfer_id TEXT",
       {"created_at", "temporary", "transfer_id", "sha256"}},
      {",temporary INTEGER NOT NULL DEFAULT 0,transfer_id TEXT,sha256 TEXT",
       {"created_at", "temporary", "transfer_id", "sha256"}},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case, as CREATE TABLE would fail on a file that already has tasks.
    test::Sandbox box;
    auto outbox = open_db(box / "outbox.db");
    ASSERT_TRUE(outbox->exec(
        std::string("CREATE TABLE tasks(id TEXT PRIMARY KEY,kind TEXT NOT NULL,text TEXT,filename "
                    "TEXT,mime TEXT,size_bytes INTEGER NOT NULL,title TEXT NOT NULL,state TEXT NOT "
                    "NULL DEFAULT 'pending',error TEXT,created_at INTEGER NOT NULL") +
        c.extra_columns +
        "); INSERT INTO tasks(id,kind,size_bytes,title,state,created_at) VALUES"
        "('a','text',1,'t','needs_login',1),('b','text',1,'t','failed',1);"));
    ASSERT_TRUE(prepare_outbox_schema(*outbox)) << c.extra_columns;
    const auto cols = *table_columns(*outbox, "tasks");
    EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()), c.expected_tail);
    // Only 'needs_login' is turned back into 'pending'; the row that failed keeps its state.
    EXPECT_EQ(names_of(*outbox, "SELECT state FROM tasks ORDER BY id"),
              (std::vector<std::string>{"pending", "failed"}));
    // Both rows were inserted without a value for temporary, so they must hold its default of 0.
    EXPECT_EQ(scalar(*outbox, "SELECT count(*) FROM tasks WHERE temporary=0"), 2);
  }
}

TEST(Schema, FailedMigrationAddsNeitherColumnOfThePair) {
  test::Sandbox box;
  auto temp = open_db(box / "temporary.db");
  // A table that already has `incoming` makes the second ALTER fail inside the transaction.
  ASSERT_TRUE(temp->exec(
      "CREATE TABLE transfers(id TEXT PRIMARY KEY,manifest TEXT,status TEXT NOT NULL,offset "
      "INTEGER NOT NULL DEFAULT 0,expires_at INTEGER,retired_at INTEGER,created_at INTEGER NOT "
      "NULL,save_request TEXT UNIQUE,incoming INTEGER);"));
  const auto r = prepare_temporary_schema(*temp);
  ASSERT_FALSE(r);
  // The message names incoming, so the statement adding route had already gone through when the
  // second one failed.
  EXPECT_EQ(r.error().text(), "duplicate column name: incoming");
  const auto cols = *table_columns(*temp, "transfers");
  // With route added first, its absence now shows that the transaction was rolled back. Had it
  // stayed, the next run would find route and skip the migration.
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "route"), 0);
}

}  // namespace
}  // namespace vessly::db

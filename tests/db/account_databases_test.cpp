/*
 * Opens an account's databases on real files in a sandbox and checks the pool options, what is
 * left on disk and the error text when the directory can't be used. The opens are asynchronous, so
 * each is run to its end with block_on.
 */
#include "core/db/account_databases.hpp"

#include <gtest/gtest.h>

#include "core/base/async/runtime.hpp"
#include "core/db/schema.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::db {
namespace {

using boost::asio::awaitable;

// The table name is captured by value because the job runs later, after this function has
// returned.
auto columns_job(std::string table) {
  return [table](Connection& c) { return table_columns(c, table); };
}

// Taking the shared_ptr by value keeps the pool alive in the coroutine's frame while the job runs.
awaitable<Result<std::vector<std::string>>> columns_of(std::shared_ptr<Pool> pool,
                                                       std::string table) {
  auto job = columns_job(std::move(table));
  co_return co_await pool->run(std::move(job));
}

TEST(AccountDatabases, OpenOnAnEmptyDirectoryCreatesFilesAndFolders) {
  test::Sandbox box;
  RuntimeThread rt;
  // Neither level exists yet, so the open has to create both.
  const auto account = box / "acct" / "nested";
  auto sync = rt.block_on(open_sync_state(account, real_clock()));
  ASSERT_TRUE(sync) << sync.error().text();
  EXPECT_EQ(sync->pool->options().max_connections, 1u);
  EXPECT_FALSE(sync->pool->options().wal);
  EXPECT_TRUE(sync->lock);

  auto control = rt.block_on(open_transfer_control_db(account, real_clock()));
  ASSERT_TRUE(control) << control.error().text();
  EXPECT_EQ((*control)->options().max_connections, 2u);
  auto outbox = rt.block_on(open_outbox_db(account, real_clock()));
  ASSERT_TRUE(outbox) << outbox.error().text();
  EXPECT_EQ((*outbox)->options().max_connections, 2u);

  for (const char* name : {kCacheDb, kTransferControlDb, kOutboxDb}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(account / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(account / kPendingDir));
  auto cols = rt.block_on(columns_of(*outbox, "tasks"));
  ASSERT_TRUE(cols);
  // Finding the last column shows that the schema was applied, not just that a file was created.
  EXPECT_EQ(cols->back(), "sha256");
}

TEST(AccountDatabases, UnusableDirectoryFailsWithTheSystemText) {
  test::Sandbox box;
  RuntimeThread rt;
  test::write_file(box / "file", "x");
  // A regular file stands where a parent directory is needed, which the system reports as error
  // 20.
  auto sync = rt.block_on(open_sync_state(box / "file" / "acct", real_clock()));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().text(), "Not a directory (os error 20)");
  auto outbox = rt.block_on(open_outbox_db(box / "file", real_clock()));
  ASSERT_FALSE(outbox);
  EXPECT_NE(outbox.error().text().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace vessly::db

/*
 * Tests opening a coordinator: the files and tables it creates, the user ids it takes or refuses,
 * reopening over existing data, and a directory that cannot be made. The fixture provides a
 * coordinator that is already open in account_dir(), and the tests open further ones by passing a
 * directory and a user id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/coordinator/coordinator_fixture.hpp"

namespace vessly::test {
namespace {

std::vector<std::string> names_of(const Rows& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.front());
  // Sorted so that the comparison does not depend on the order in which the database lists its
  // tables.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CoordinatorTest, OpensTheStoreAndTheControlDatabaseInTheAccountDirectory) {
  EXPECT_TRUE(std::filesystem::is_directory(account_dir() / "temporary" / "payloads"));
  EXPECT_TRUE(std::filesystem::is_regular_file(account_dir() / "temporary" / "temporary.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(account_dir() / "transfer-control.db"));

  // The name filter leaves out what SQLite makes up itself, such as the automatic indexes behind
  // unique columns.
  const Rows tables = control(
      "SELECT name FROM sqlite_master WHERE type IN ('table','index') "
      "AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(names_of(tables),
            (std::vector<std::string>{"deliveries", "failed_deliveries", "peer_deliveries",
                                      "save_controls", "save_controls_item", "saved_results",
                                      "server_items"}));
  EXPECT_EQ(coordinator().account_id(), kUserId);
  EXPECT_EQ(coordinator().session().base, "http://127.0.0.1:9");
  EXPECT_EQ(coordinator().now(), kStart);
  EXPECT_EQ(coordinator().temporary().data_root(), account_dir() / "temporary");
  EXPECT_FALSE(coordinator().token().is_cancelled());
}

TEST_F(CoordinatorTest, AUserIdThatIsNoUuidFailsBeforeAnythingIsCreated) {
  for (const char* id : {"abc", "", "6f1c1bde-0c3b-4f7e-9a55-3a1d2b7c9e0", "not-a-uuid-at-all"}) {
    // Neither level of this path exists beforehand, so finding no refused directory shows that the
    // id was checked before any directory was made. The third id is one digit short of a full
    // UUID.
    const std::filesystem::path dir = box_ / "refused" / "account";
    auto opened = open(dir, id);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().text(), kTextUserIdNotUuid);
    EXPECT_FALSE(std::filesystem::exists(box_ / "refused")) << id;
  }
}

TEST_F(CoordinatorTest, EveryTextualFormOfAUuidIsAccepted) {
  const std::vector<std::string> forms = {
      "6f1c1bde0c3b4f7e9a553a1d2b7c9e01",
      "6F1C1BDE-0C3B-4F7E-9A55-3A1D2B7C9E01",
      "{6f1c1bde-0c3b-4f7e-9a55-3a1d2b7c9e01}",
      "urn:uuid:6f1c1bde-0c3b-4f7e-9a55-3a1d2b7c9e01",
  };
  int n = 0;
  for (const auto& form : forms) {
    const std::filesystem::path dir = box_ / ("form-" + std::to_string(n++));
    auto opened = open(dir, form);
    ASSERT_TRUE(opened) << form << ": " << opened.error().text();
    // The id is kept as it was given; only its form was checked.
    EXPECT_EQ((*opened)->account_id(), form);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "transfer-control.db"));
  }
}

TEST_F(CoordinatorTest, OpeningAgainKeepsTheRecordsOfTheLastRun) {
  auto recorded = run(coordinator().record_peer_delivery(new_uuid_v4(), "lan",
                                                         std::string(new_uuid_v4()), now() + 600));
  ASSERT_TRUE(recorded) << recorded.error().text();
  // The first coordinator is let go before the second opens the same databases, so the counts of 1
  // below come from what was stored on disk.
  coordinator_.reset();
  auto opened = open(account_dir(), kUserId);
  ASSERT_TRUE(opened) << opened.error().text();
  coordinator_ = std::move(*opened);
  EXPECT_EQ(control("SELECT COUNT(*) FROM deliveries"), (Rows{{"1"}}));
  EXPECT_EQ(control("SELECT COUNT(*) FROM peer_deliveries"), (Rows{{"1"}}));
}

TEST_F(CoordinatorTest, AnAccountDirectoryThatCannotBeCreatedFailsWithTheSystemText) {
  // A file where a parent directory should be.
  write_file(box_ / "blocked", "x");
  // The path runs through a regular file, so no directory can be created there. Only "os error" is
  // looked for, as the rest of the text can depend on the system.
  auto opened = open(box_ / "blocked" / "account", kUserId);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("os error"), std::string::npos) << opened.error().text();
}

}  // namespace
}  // namespace vessly::test

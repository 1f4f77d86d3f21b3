#include "core/base/atomic_file.hpp"

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace vessly {
namespace {

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporary) {
  test::Sandbox box;
  test::write_file(box / "settings.json", "old");
  ASSERT_TRUE(write_file_atomic(box / "settings.json", box / "settings.tmp", "{\"new\":1}"));
  EXPECT_EQ(test::read_file(box / "settings.json"), "{\"new\":1}");
  EXPECT_FALSE(std::filesystem::exists(box / "settings.tmp"));
}

TEST(AtomicFile, FailureKeepsTheOldFileAndReportsTheSystemText) {
  test::Sandbox box;
  std::filesystem::create_directory(box / "target-is-a-dir");
  std::filesystem::create_directory(box / "target-is-a-dir" / "child");
  const auto r = write_file_atomic(box / "target-is-a-dir", box / "x.tmp", "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error "), std::string::npos) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(box / "x.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(box / "target-is-a-dir"));

  const auto no_dir = write_file_atomic(box / "missing" / "f", box / "missing" / "f.tmp", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vessly

#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vessly {
namespace {

TEST(Error, CodeWordIsItsOwnTextUnlessGivenOne) {
  EXPECT_EQ(Error::code("NOT_FOUND").text(), "NOT_FOUND");
  EXPECT_TRUE(Error::code("NOT_FOUND").is("NOT_FOUND"));
  const Error e = Error::code("PEER_UNAVAILABLE", "device is offline");
  EXPECT_EQ(e.text(), "device is offline");
  EXPECT_TRUE(e.is("PEER_UNAVAILABLE"));
  EXPECT_FALSE(Error("NOT_FOUND").is("NOT_FOUND"));
  EXPECT_FALSE(Error::code("NOT_FOUND").is(""));
}

TEST(Error, TaskStatusCarriesStateAndMessage) {
  const Error e = Error::status("waiting_network", "网络不可用");
  EXPECT_EQ(e.text(), "网络不可用");
  ASSERT_TRUE(e.task_status().has_value());
  EXPECT_EQ(e.task_status()->state, "waiting_network");
  EXPECT_TRUE(e.code_word().empty());
}

TEST(Error, OsErrorTextEndsWithTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)).text(),
            "Permission denied (os error 13)");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "boom");
  EXPECT_THROW(bad.value(), std::runtime_error);
  Result<void> done;
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vessly

/*
 * Checks how the data, config and cache directories are worked out from environment variables, and
 * how an account gets its own directory below the data one. Each directory is a Result: an
 * absolute XDG variable wins, HOME is the fallback, and without either the error text is returned.
 * Account directories add a fingerprint of server and user to the data directory, so they fail
 * whenever that one does.
 */
#include "src/app/paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vessly::app {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kUserId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Resolves against a map in place of the real environment. A missing name gives nullopt and a
// variable set to nothing gives an empty string, so the tests can tell unset from empty.
AppPaths paths_for(const Environment& env) {
  return AppPaths::from_environment([&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Folds path and error into one string, so a single table column can expect either.
std::string shown(const Result<fs::path>& dir) {
  return dir ? dir->string() : "error: " + dir.error().text();
}

TEST(AppPaths, FollowTheXdgVariablesAndTheirHomeFallbacks) {
  struct Case {
    std::string name;
    Environment env;
    std::string data, config, cache;
  };
  const std::string no_home = "error: " + std::string(kTextNoHomeDirectory);
  // Each directory is resolved on its own: with just XDG_DATA_HOME set, data succeeds while config
  // and cache report the missing home. A relative HOME such as "home/u" counts as no home.
  const Case cases[] = {
      {"variables set",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_CONFIG_HOME", "/x/config"},
        {"XDG_CACHE_HOME", "/x/cache"}},
       "/x/data/app.vessly.client",
       "/x/config/app.vessly.client",
       "/x/cache/app.vessly.client"},
      {"only HOME",
       {{"HOME", "/home/u"}},
       "/home/u/.local/share/app.vessly.client",
       "/home/u/.config/app.vessly.client",
       "/home/u/.cache/app.vessly.client"},
      {"empty and relative variables are ignored",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", ""},
        {"XDG_CONFIG_HOME", "rel/config"},
        {"XDG_CACHE_HOME", "./cache"}},
       "/home/u/.local/share/app.vessly.client",
       "/home/u/.config/app.vessly.client",
       "/home/u/.cache/app.vessly.client"},
      {"variables without HOME",
       {{"XDG_DATA_HOME", "/x/data"}},
       "/x/data/app.vessly.client",
       no_home,
       no_home},
      {"nothing set", {}, no_home, no_home, no_home},
      {"relative HOME", {{"HOME", "home/u"}}, no_home, no_home, no_home},
  };
  for (const Case& c : cases) {
    const AppPaths paths = paths_for(c.env);
    EXPECT_EQ(shown(paths.data_dir()), c.data) << c.name;
    EXPECT_EQ(shown(paths.config_dir()), c.config) << c.name;
    EXPECT_EQ(shown(paths.cache_dir()), c.cache) << c.name;
  }
}

// Runs on the machine's real variables, so it can check the shape of the path but no fixed value.
TEST(AppPaths, ProcessEnvironmentAlwaysFindsAHome) {
  const AppPaths paths = AppPaths::from_process_environment();
  const auto data = paths.data_dir();
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_TRUE(data->is_absolute());
  EXPECT_EQ(data->filename(), "app.vessly.client");
}

// Injected paths get no application folder added, unlike those from the environment.
TEST(AppPaths, InjectedDirectoriesAreUsedAsGiven) {
  const AppPaths fixed = AppPaths::fixed("/a/d", "/a/c", "/a/k");
  EXPECT_EQ(shown(fixed.data_dir()), "/a/d");
  EXPECT_EQ(shown(fixed.config_dir()), "/a/c");
  EXPECT_EQ(shown(fixed.cache_dir()), "/a/k");

  const AppPaths under = AppPaths::under("/r");
  EXPECT_EQ(shown(under.data_dir()), "/r/data");
  EXPECT_EQ(shown(under.config_dir()), "/r/config");
  EXPECT_EQ(shown(under.cache_dir()), "/r/cache");
}

TEST(AccountFingerprint, IsTheDigestOfServerColonUserId) {
  EXPECT_EQ(account_fingerprint("https://inbox.example", kUserId),
            "925d45bb3d24b3181221ed97b96cebfeba88428773166616a8603ad6813e7f3d");
  // The server text is taken exactly as given: a trailing "/" makes another account.
  EXPECT_EQ(account_fingerprint("https://inbox.example/", kUserId),
            "22d71ce3e25fa4943c3215ad0fe7add1b58037c1622eed28d94df007fe8fd8f3");
}

TEST(AccountDataDir, IsTheDataDirectoryJoinedWithTheFingerprintPerServerAndUser) {
  const AppPaths paths = AppPaths::fixed("/d", "/c", "/k");
  const auto dir = paths.account_data_dir("https://inbox.example", kUserId);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir,
            fs::path("/d") / "925d45bb3d24b3181221ed97b96cebfeba88428773166616a8603ad6813e7f3d");

  // Changing the user alone or the server alone must each lead to a new directory, and the two
  // must not meet either.
  const auto other_user = paths.account_data_dir("https://inbox.example", "other");
  const auto other_server = paths.account_data_dir("https://other.example", kUserId);
  ASSERT_TRUE(other_user && other_server);
  EXPECT_NE(*other_user, *dir);
  EXPECT_NE(*other_server, *dir);
  EXPECT_NE(*other_user, *other_server);

  // The empty map is a temporary that lives to the end of this statement, so the lookup has to
  // happen within it.
  const auto no_data = paths_for({}).account_data_dir("https://inbox.example", kUserId);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().text(), kTextNoHomeDirectory);
}

}  // namespace
}  // namespace vessly::app

#include "core/lan/identity/identity_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::lan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kToken = "token-1";
// sha256("token-1")
constexpr std::string_view kTokenFingerprint =
    "3f08aace122ee2368432c1ca23a049bc640bafbf00fdf33a52429f38ba12dbf9";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string identity_json(std::string_view members) {
  return std::string(R"({"enrollment":{"instance_id":"i","ca_pem":"c","revoked_serials":[],)") +
         R"("server_time":1,"certificate_pem":"p","expires_at":2})" + std::string(members) + "}";
}

TEST(AtomicWrite, TemporaryNameReplacesTheExtensionWithTmpAndAUuid) {
  const fs::path json = temporary_sibling_path(fs::path("/d") / "lan-identity.json");
  EXPECT_EQ(json.parent_path(), fs::path("/d"));
  EXPECT_THAT(json.filename().string(), MatchesRegex("lan-identity\\.tmp-[0-9a-f-]{36}"));
  EXPECT_TRUE(is_canonical_uuid(json.filename().string().substr(17)));

  const fs::path bare = temporary_sibling_path(fs::path("/d") / "installation-id");
  EXPECT_THAT(bare.filename().string(), MatchesRegex("installation-id\\.tmp-[0-9a-f-]{36}"));
  EXPECT_NE(temporary_sibling_path("/d/x.json"), temporary_sibling_path("/d/x.json"));
}

TEST(AtomicWrite, ReplacesTheTargetWholeAndLeavesNoTemporary) {
  test::Sandbox box;
  test::write_file(box / "lan-identity.json", "old content that is longer");
  ASSERT_TRUE(write_file_atomically(box / "lan-identity.json", "new"));
  EXPECT_EQ(test::read_file(box / "lan-identity.json"), "new");
  EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"lan-identity.json"});
}

TEST(AtomicWrite, AFailedRenameKeepsTheTargetAndReportsTheSystemError) {
  test::Sandbox box;
  fs::create_directories(box / "lan-identity.json" / "child");
  const auto written = write_file_atomically(box / "lan-identity.json", "new");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().text(), HasSubstr("(os error "));
  EXPECT_TRUE(fs::is_directory(box / "lan-identity.json" / "child"));
  EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"lan-identity.json"});

  const auto no_dir = write_file_atomically(box / "missing" / "installation-id", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "No such file or directory (os error 2)");
}

TEST(InstallationId, IsCreatedOnceInCanonicalFormWithoutALineEnd) {
  test::Sandbox box;
  const fs::path dir = box / "deep" / "app.vessly.client";
  const auto first = load_installation_id(dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(is_canonical_uuid(*first));
  EXPECT_EQ(test::read_file(dir / "installation-id"), *first);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"installation-id"});

  const auto second = load_installation_id(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(InstallationId, ReadsStoredFormsAndRefusesAnythingElseWithoutRewriting) {
  struct Case {
    std::string content;
    std::optional<std::string> id;  // nothing: an error
  };
  const Case cases[] = {
      {"67E55044-10B1-426F-9247-BB680E5FE0C8\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"  \t67e55044-10b1-426f-9247-bb680e5fe0c8\r\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 67e55044", std::nullopt},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    test::Sandbox box;
    test::write_file(box / "installation-id", c.content);
    const auto id = load_installation_id(box.path());
    if (c.id) {
      ASSERT_TRUE(id) << c.content << ": " << id.error().text();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id) << c.content;
      EXPECT_EQ(id.error().text(), kTextInstallationIdInvalid);
    }
    EXPECT_EQ(test::read_file(box / "installation-id"), c.content);
    EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"installation-id"});
  }
}

TEST(InstallationId, AnUnreadableFileIsAnErrorAndNoNewIdIsWritten) {
  test::Sandbox box;
  fs::create_directory(box / "installation-id");
  const auto id = load_installation_id(box.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(box / "installation-id"));

  test::write_file(box / "not-a-dir", "x");
  const auto no_dir = load_installation_id(box / "not-a-dir" / "app");
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().text(), HasSubstr("(os error "));
}

boost::asio::awaitable<Result<std::string>> load_on_pool(BlockingPool* pool, fs::path dir) {
  co_return co_await load_installation_id(*pool, std::move(dir));
}

TEST(InstallationId, LoadsOnTheBlockingPool) {
  test::Sandbox box;
  BlockingPool pool(1);
  RuntimeThread runtime;
  const auto id = runtime.block_on(load_on_pool(&pool, box.path()));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(test::read_file(box / "installation-id"), *id);

  pool.join();
  const auto closed = runtime.block_on(load_on_pool(&pool, box.path()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "background task failed");
}

TEST(IdentityFile, ReadsAsNoIdentityWhenMissingUnreadableOrInvalid) {
  test::Sandbox box;
  const fs::path file = lan_identity_path(box.path());
  EXPECT_EQ(file, box / "lan-identity.json");
  EXPECT_FALSE(read_public_identity(file));
  test::write_file(file, "{");
  EXPECT_FALSE(read_public_identity(file));
  test::write_file(file, R"({"enrollment":null})");
  EXPECT_FALSE(read_public_identity(file));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(read_public_identity(file));
}

TEST(IdentityFile, WrittenRecordReadsBack) {
  test::Sandbox box;
  const fs::path file = lan_identity_path(box.path());
  PublicIdentity identity;
  identity.enrollment.instance_id = "i";
  identity.enrollment.revoked_serials = {"ab"};
  identity.enrollment.server_time = -3;
  identity.suspended = true;
  identity.session_fingerprint = std::string(kTokenFingerprint);
  ASSERT_TRUE(write_public_identity_file(file, identity));
  EXPECT_EQ(test::read_file(file), write_public_identity(identity));
  EXPECT_EQ(read_public_identity(file), identity);
}

TEST(SuspensionMarker, HoldsExactlyLoginRequiredAndIgnoresFailures) {
  test::Sandbox box;
  const fs::path marker = lan_suspended_path(box.path());
  EXPECT_EQ(marker, box / "lan-suspended");
  test::write_file(marker, "something much longer than the marker");
  write_lan_suspended_marker(marker);
  EXPECT_EQ(test::read_file(marker), "login-required");
  EXPECT_EQ(test::read_file(marker).size(), 14u);

  remove_lan_suspended_marker(marker);
  EXPECT_FALSE(fs::exists(marker));
  remove_lan_suspended_marker(marker);
  write_lan_suspended_marker(box / "missing" / "lan-suspended");
  EXPECT_FALSE(fs::exists(box / "missing"));
}

TEST(SessionFingerprint, IsTheLowerCaseHexDigestOfTheToken) {
  EXPECT_EQ(session_fingerprint(kToken), kTokenFingerprint);
}

TEST(SuspensionLift, FreshSignInAlwaysLiftsARestartOnlyUnderAnotherSession) {
  PublicIdentity same;
  same.session_fingerprint = std::string(kTokenFingerprint);
  PublicIdentity other;
  other.session_fingerprint = std::string(64, '0');
  const PublicIdentity empty;
  struct Case {
    bool new_sign_in;
    std::optional<PublicIdentity> identity;
    bool lifted;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, same, true},   {false, std::nullopt, false},
      {false, same, false},       {false, other, true}, {false, empty, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lan_suspension_lifted(c.new_sign_in, c.identity, kTokenFingerprint), c.lifted)
        << c.new_sign_in << " " << (c.identity ? c.identity->session_fingerprint : "none");
  }
}

TEST(ResumeCheck, FollowsTheMarkerAndTheStoredSessionFingerprint) {
  struct Case {
    std::string name;
    bool marker;
    std::optional<std::string> identity_file;  // nothing: no file
    bool allowed;
  };
  const std::string fp(kTokenFingerprint);
  const Case cases[] = {
      {"no marker, no identity", false, std::nullopt, true},
      {"no marker, same session", false, identity_json(R"(,"session_fingerprint":")" + fp + "\""),
       true},
      {"no marker, garbage", false, "not json", true},
      {"marker, no identity", true, std::nullopt, false},
      {"marker, garbage", true, "not json", false},
      {"marker, null enrollment", true, R"({"enrollment":null,"session_fingerprint":"x"})", false},
      {"marker, missing enrollment", true, R"({"session_fingerprint":"x"})", false},
      {"marker, same session", true,
       identity_json(R"(,"suspended":true,"session_fingerprint":")" + fp + "\""), false},
      {"marker, other session", true,
       identity_json(R"(,"suspended":true,"session_fingerprint":")" + std::string(64, 'f') + "\""),
       true},
      {"marker, empty fingerprint", true, identity_json(R"(,"session_fingerprint":"")"), true},
      {"marker, no fingerprint", true, identity_json(""), true},
      {"marker, upper-case fingerprint", true,
       identity_json(
           R"(,"session_fingerprint":"3F08AACE122EE2368432C1CA23A049BC640BAFBF00FDF33A52429F38BA12DBF9")"),
       true},
  };
  for (const Case& c : cases) {
    test::Sandbox box;
    if (c.marker) write_lan_suspended_marker(lan_suspended_path(box.path()));
    if (c.identity_file) test::write_file(lan_identity_path(box.path()), *c.identity_file);
    EXPECT_EQ(lan_resume_allowed(box.path(), kToken), c.allowed) << c.name;
  }
}

TEST(ResumeCheck, AMarkerWhoseMetadataCannotBeReadCountsAsAbsent) {
  test::Sandbox box;
  fs::create_symlink(box / "nowhere", lan_suspended_path(box.path()));
  EXPECT_TRUE(lan_resume_allowed(box.path(), kToken));
  EXPECT_TRUE(lan_resume_allowed(box / "no-such-account", kToken));
}

}  // namespace
}  // namespace vessly::lan

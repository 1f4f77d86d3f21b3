#include <gtest/gtest.h>

#include <set>

#include "core/base/hex.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, LenientReaderAcceptsEveryCommonForm) {
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    const auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_uuid(*parsed), kCanonical) << text;
  }
}

TEST(Uuid, ReaderRefusesMalformedText) {
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e55044+10b1-426f-9247-bb680e5fe0c8", "67e5504410b1-426f-9247-bb680e5fe0c8--",
        "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "../x", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Uuid, CanonicalCheckAcceptsOnlyLowerCaseHyphenated) {
  EXPECT_TRUE(is_canonical_uuid(kCanonical));
  EXPECT_TRUE(is_canonical_uuid("00000000-0000-0000-0000-000000000000"));
  for (const char* text : {"67E55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "", "..",
                           "67e55044-10b1-426f-9247_bb680e5fe0c8"}) {
    EXPECT_FALSE(is_canonical_uuid(text)) << text;
  }
}

TEST(Uuid, GeneratedIdsAreCanonicalVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(from_hex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(from_hex(""), std::string());
}

TEST(Sha256, MatchesKnownDigestsWholeAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update(std::string_view("a"));
  streamed.update(std::string_view(""));
  streamed.update(std::string_view("bc"));
  EXPECT_EQ(streamed.finish_hex(), sha256_hex("abc"));
  // After finishing the object starts over.
  EXPECT_EQ(streamed.finish_hex(), sha256_hex(""));
}

TEST(Sha256, HashesFilesAndReportsMissingOnes) {
  test::Sandbox box;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  test::write_file(box / "f", big);
  const auto digest = sha256_file_hex(box / "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(big));
  const auto missing = sha256_file_hex(box / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vessly

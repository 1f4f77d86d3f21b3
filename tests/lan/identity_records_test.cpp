/*
 * Pins down the JSON form of the LAN identity records from both sides: what the writers put out,
 * character for character, and what the readers take back or refuse. One sample enrollment and its
 * hand-written text are shared by the tests, so a change to either must be matched in the other.
 * The public identity tests wrap that same text in an outer object or array. Refusals are compared
 * by error text, which makes the wording part of the contract.
 */
#include "core/lan/identity/identity_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vessly::lan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The negative server_time shows that the sign survives writing and reading, and the PEM texts
// hold real line breaks that the writer must escape.
DeviceEnrollment sample_enrollment() {
  DeviceEnrollment enrollment;
  enrollment.instance_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  enrollment.ca_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  enrollment.revoked_serials = {"00ff", "1a"};
  enrollment.server_time = -5;
  enrollment.certificate_pem = "-----BEGIN CERTIFICATE-----\nDEV\n-----END CERTIFICATE-----\n";
  enrollment.expires_at = 1'800'000'000;
  return enrollment;
}

// Inside a raw string \n is a backslash and an n, which is the JSON escape for the real line break
// in sample_enrollment().
constexpr std::string_view kEnrollmentText =
    R"({"instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("ca_pem":"-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n",)"
    R"("revoked_serials":["00ff","1a"],"server_time":-5,)"
    R"("certificate_pem":"-----BEGIN CERTIFICATE-----\nDEV\n-----END CERTIFICATE-----\n",)"
    R"("expires_at":1800000000})";

TEST(DeviceEnrollmentRecord, WritesCompactInMemberOrderWithSignedTimesAndReadsBack) {
  const std::string text = write_device_enrollment(sample_enrollment());
  EXPECT_EQ(text, kEnrollmentText);
  const auto read = parse_device_enrollment(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, sample_enrollment());
}

TEST(PublicIdentityRecord, WritesEnrollmentThenSuspensionThenFingerprint) {
  PublicIdentity identity{sample_enrollment(), true, std::string(64, 'a')};
  const std::string text = write_public_identity(identity);
  EXPECT_EQ(text, std::string(R"({"enrollment":)") + std::string(kEnrollmentText) +
                      R"(,"suspended":true,"session_fingerprint":")" + std::string(64, 'a') +
                      "\"}");
  const auto read = parse_public_identity(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, identity);
}

TEST(PublicIdentityRecord, OptionalMembersDefaultAndTheArrayFormReads) {
  // The unknown member `comment` is skipped together with its nested value, while the two absent
  // members fall back to false and an empty string.
  const std::string bare = std::string(R"({"enrollment":)") + std::string(kEnrollmentText) +
                           R"(,"comment":{"nested":[1,2]}})";
  const auto read = parse_public_identity(bare);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->suspended);
  EXPECT_EQ(read->session_fingerprint, "");
  EXPECT_EQ(read->enrollment, sample_enrollment());

  // An array is read by position: enrollment, suspended, session_fingerprint. The two-character
  // fingerprint is taken as it stands, so the reader imposes no length of 64.
  const std::string positional = "[" + std::string(kEnrollmentText) + R"(,true,"ab"])";
  const auto array = parse_public_identity(positional);
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_TRUE(array->suspended);
  EXPECT_EQ(array->session_fingerprint, "ab");
}

TEST(PublicIdentityRecord, RefusesWhatTheReaderMustNotAccept) {
  const std::string enrollment(kEnrollmentText);
  struct Case {
    std::string text;
    // Compared as a prefix, so whatever follows it in the error may differ.
    std::string message_start;
  };
  // A null is not treated as an absent member: it fails on its type even for session_fingerprint,
  // which may be left out. A repeated member is refused though both values are booleans, and a
  // complete object followed by x fails on what comes after it.
  const Case cases[] = {
      {R"({"suspended":false})", "missing field `enrollment`"},
      {R"({"enrollment":null})", "invalid type: null, expected struct DeviceEnrollment"},
      {R"({"enrollment":)" + enrollment + R"(,"session_fingerprint":null})",
       "invalid type: null, expected a string"},
      {R"({"enrollment":)" + enrollment + R"(,"suspended":true,"suspended":false})",
       "duplicate field `suspended`"},
      {R"({"enrollment":{"instance_id":"x"}})", "missing field `ca_pem`"},
      {R"({"enrollment":)" + enrollment + R"(,"suspended":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"5", "invalid type: integer `5`, expected struct PublicIdentity"},
      {R"({"enrollment":)" + enrollment + "} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    const auto read = parse_public_identity(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().text(), StartsWith(c.message_start)) << c.text;
  }
}

TEST(DeviceTrustRecord, NamesItselfInTypeErrorsAndRequiresEveryMember) {
  const auto wrong = parse_device_trust("[]");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().text(), HasSubstr("struct DeviceTrust"));

  // Leaves out one member of four, so the error has just that one to name.
  const auto missing = parse_device_trust(R"({"instance_id":"i","ca_pem":"c","server_time":1})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("missing field `revoked_serials`"));

  DeviceTrust trust{"i", "c", {"01"}, -1};
  EXPECT_EQ(write_device_trust(trust),
            R"({"instance_id":"i","ca_pem":"c","revoked_serials":["01"],"server_time":-1})");
  const auto read = parse_device_trust(write_device_trust(trust));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, trust);
}

}  // namespace
}  // namespace vessly::lan

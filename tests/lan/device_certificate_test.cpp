/*
 * Checks how device certificates are verified against an account's LAN identity and how their
 * serials are matched for revocation. The fixture describes a valid certificate, a test alters
 * that description, and the test account issues it as DER for a verifier device of the same
 * account at a fixed time. Results are compared by error text, so the tests pin which rule refuses
 * a certificate as well as the refusal itself. Several cases break two rules at once to fix the
 * order of the checks. The last tests read serials directly from parsed certificates and from a
 * device's own enrollment.
 */
#include "core/lan/identity/device_certificate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/uuid.hpp"
#include "core/lan/identity/pem.hpp"
#include "tests/lan/test_ca.hpp"

namespace vessly::lan {
namespace {

using test::CertificateFields;
using test::SubjectEntry;

// The manual clock stands at this second, so the validity cases can test exact boundaries without
// depending on real time.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr char kOk[] = "";

// The cast to unsigned char is needed because std::toupper is undefined for negative char values
// other than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DeviceCertificateTest : public ::testing::Test {
 protected:
  // A certificate of this account's instance for a new device, valid around kNow.
  CertificateFields fields() const {
    // Each call draws a new device id, so two results describe different devices. The window runs
    // 100 seconds to either side of kNow, and what is not set here, such as the serial, keeps the
    // defaults of CertificateFields.
    CertificateFields s;
    s.device_id = new_uuid_v4();
    s.account_id = account_.account_id;
    s.instance_id = account_.instance_id;
    s.not_before = kNow - 100;
    s.not_after = kNow + 100;
    return s;
  }

  // The check's text, or kOk when it passes (then it must name the certificate's device).
  std::string check(const CertificateFields& s, std::optional<std::string> expected = {},
                    const LanIdentity* identity = nullptr) {
    // An absent `expected` accepts whichever device the certificate names; a null `identity` means
    // the verifier's own, which has the same account and instance as fields().
    const auto result = verify_device_certificate(identity ? *identity : verifier_.identity,
                                                  account_.certificate_der(s), expected, clock_);
    if (!result) return result.error().text();
    // This expectation is not fatal: a wrong device id marks the test as failed, but kOk is still
    // returned.
    EXPECT_EQ(*result, s.device_id);
    return kOk;
  }

  // Works on a copy with a revocation set of its own, so verifier_ stays unchanged for other
  // checks.
  LanIdentity with_revoked(std::vector<std::string> serials) const {
    LanIdentity identity = verifier_.identity;
    identity.revoked_serials =
        std::make_shared<const std::unordered_set<std::string>>(serials.begin(), serials.end());
    return identity;
  }

  // Must be declared before verifier_, whose initializer calls it; members are initialized in
  // order of declaration.
  test::TestAccount account_;
  test::TestDevice verifier_ = account_.device();
  ManualClock clock_{system_time_from_unix_seconds(kNow)};
};

// One table row: `change` turns a valid description into the case, and `expected` is the text that
// check() must return.
struct CertificateCase {
  const char* name;
  std::function<void(CertificateFields&)> change;
  const char* expected;
};

TEST_F(DeviceCertificateTest, ChecksEachRuleWithItsText) {
  const std::string other_account = new_uuid_v4();
  const std::vector<CertificateCase> cases = {
      {"valid", [](CertificateFields&) {}, kOk},
      {"ends this very second", [](CertificateFields& s) { s.not_after = kNow; }, kOk},
      {"expired by one second", [](CertificateFields& s) { s.not_after = kNow - 1; },
       kTextInvalidDeviceCertificate},
      {"starts this very second", [](CertificateFields& s) { s.not_before = kNow; }, kOk},
      {"not yet valid", [](CertificateFields& s) { s.not_before = kNow + 1; },
       kTextInvalidDeviceCertificate},
      {"a CA", [](CertificateFields& s) { s.basic_constraints = {true}; },
       kTextInvalidDeviceCertificate},
      {"CA in a second basic-constraints extension",
       [](CertificateFields& s) {
         // One entry per extension. Reading only the first one, which is no CA, would let this
         // certificate through.
         s.basic_constraints = {false, true};
       },
       kTextInvalidDeviceCertificate},
      {"no basic constraints", [](CertificateFields& s) { s.basic_constraints = {}; }, kOk},
      {"two equal common names",
       [](CertificateFields& s) {
         // Even equal values count as ambiguous: the number of entries decides, before any value
         // is compared.
         s.subject = {{NID_organizationName, s.instance_id},
                      {NID_organizationalUnitName, s.account_id},
                      {NID_commonName, s.device_id},
                      {NID_commonName, s.device_id}};
       },
       kTextAmbiguousCertificateIdentity},
      {"two organizational units",
       [](CertificateFields& s) {
         s.subject = {{NID_organizationalUnitName, s.account_id},
                      {NID_organizationName, s.instance_id},
                      {NID_commonName, s.device_id},
                      {NID_organizationalUnitName, s.account_id}};
       },
       kTextAmbiguousCertificateIdentity},
      {"no organizational unit",
       [](CertificateFields& s) {
         s.subject = {{NID_organizationName, s.instance_id}, {NID_commonName, s.device_id}};
       },
       kTextMissingCertificateIdentity},
      {"organization as a BMPString",
       [](CertificateFields& s) {
         // The length is given because the string starts with a NUL byte; the two bytes are one
         // BMPString character, "a". The expected text shows that the string type is refused
         // before the organization is compared with the instance.
         s.subject = {{NID_organizationName, std::string("\0a", 2), V_ASN1_BMPSTRING},
                      {NID_organizationalUnitName, s.account_id},
                      {NID_commonName, s.device_id}};
       },
       kTextInvalidAttributeValue},
      {"attributes as PrintableString",
       [](CertificateFields& s) {
         s.subject = {{NID_organizationName, s.instance_id, V_ASN1_PRINTABLESTRING},
                      {NID_organizationalUnitName, s.account_id, V_ASN1_PRINTABLESTRING},
                      {NID_commonName, s.device_id, V_ASN1_PRINTABLESTRING}};
       },
       kOk},
      {"another account of the same instance",
       [&](CertificateFields& s) { s.account_id = other_account; }, kTextDifferentAccount},
      {"another server instance", [](CertificateFields& s) { s.instance_id = new_uuid_v4(); },
       kTextDifferentAccount},
      {"another account before a bad device id",
       [&](CertificateFields& s) {
         // Both the account and the device id are wrong; the account's text must win, so the
         // device id is judged later.
         s.account_id = other_account;
         s.device_id = "not-a-uuid";
       },
       kTextDifferentAccount},
      {"expired before another account",
       [&](CertificateFields& s) {
         // The dates are judged before the subject, so the expiry text wins over the account's.
         s.account_id = other_account;
         s.not_after = kNow - 1;
       },
       kTextInvalidDeviceCertificate},
      {"upper-case common name",
       [](CertificateFields& s) {
         // The SAN is rebuilt from the altered id, leaving the form of the common name as the
         // fault under test.
         s.device_id = upper(s.device_id);
         s.san = std::vector<std::vector<std::string>>{{lan_host_name(s.device_id)}};
       },
       kTextInvalidSignedDeviceId},
      {"common name without hyphens",
       [](CertificateFields& s) {
         std::erase(s.device_id, '-');
         s.san = std::vector<std::vector<std::string>>{{lan_host_name(s.device_id)}};
       },
       kTextInvalidSignedDeviceId},
      {"no SAN", [](CertificateFields& s) { s.san = std::vector<std::vector<std::string>>{}; },
       kTextMissingDeviceSan},
      {"SAN of another device",
       [](CertificateFields& s) {
         s.san = std::vector<std::vector<std::string>>{{lan_host_name(new_uuid_v4())}};
       },
       kTextDeviceSanMismatch},
      {"SAN in upper case",
       [](CertificateFields& s) {
         // The host name is compared by exact case, unlike usual DNS matching.
         s.san = std::vector<std::vector<std::string>>{{upper(lan_host_name(s.device_id))}};
       },
       kTextDeviceSanMismatch},
      {"SAN with other names beside the device's",
       [](CertificateFields& s) {
         // One extension with three names: the inner list holds names, the outer one extensions.
         // One matching name is enough, in any position.
         s.san = std::vector<std::vector<std::string>>{
             {"example.org", lan_host_name(s.device_id), "other.vessly.local"}};
       },
       kOk},
      {"two SAN extensions",
       [](CertificateFields& s) {
         s.san = std::vector<std::vector<std::string>>{{lan_host_name(s.device_id)},
                                                       {lan_host_name(s.device_id)}};
       },
       kTextDuplicateExtension},
      {"serverAuth only", [](CertificateFields& s) { s.eku = {{NID_server_auth}}; },
       kTextInvalidDeviceEku},
      {"clientAuth only", [](CertificateFields& s) { s.eku = {{NID_client_auth}}; },
       kTextInvalidDeviceEku},
      {"serverAuth, clientAuth and codeSigning",
       [](CertificateFields& s) {
         // Further usages are accepted beside the two required ones, except anyExtendedKeyUsage,
         // as the next case shows.
         s.eku = {{NID_server_auth, NID_client_auth, NID_code_sign}};
       },
       kOk},
      {"anyExtendedKeyUsage besides",
       [](CertificateFields& s) {
         s.eku = {{NID_server_auth, NID_client_auth, NID_anyExtendedKeyUsage}};
       },
       kTextInvalidDeviceEku},
      {"no EKU", [](CertificateFields& s) { s.eku = {}; }, kTextMissingDeviceEku},
      {"two EKU extensions",
       [](CertificateFields& s) {
         s.eku = {{NID_server_auth, NID_client_auth}, {NID_server_auth, NID_client_auth}};
       },
       kTextDuplicateExtension},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a change cannot carry over into the next case.
    CertificateFields s = fields();
    c.change(s);
    EXPECT_EQ(check(s), c.expected) << c.name;
  }
}

TEST_F(DeviceCertificateTest, ComparesTheExpectedDeviceExactly) {
  const CertificateFields s = fields();
  EXPECT_EQ(check(s, s.device_id), kOk);
  EXPECT_EQ(check(s, new_uuid_v4()), kTextUnexpectedDevice);
  // The same UUID in upper case is another device here: the comparison is by text, not by UUID
  // value.
  EXPECT_EQ(check(s, upper(s.device_id)), kTextUnexpectedDevice);
}

TEST_F(DeviceCertificateTest, RefusesBytesThatAreNotOneCertificate) {
  const std::string der = account_.certificate_der(fields());
  // Empty input, arbitrary text, a whole certificate followed by one extra byte, and one cut short
  // by its last byte. The third shows that the parser must consume the input to its end.
  for (const std::string& bytes :
       {std::string(), std::string("garbage"), der + '\0', der.substr(0, der.size() - 1)}) {
    const auto result = verify_device_certificate(verifier_.identity, bytes, {}, clock_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kTextCertificateParseFailed);
  }
}

TEST_F(DeviceCertificateTest, RevokesBySerialTextWithItsEncodedLeadingZero) {
  CertificateFields high = fields();
  // The top bit of 0x80 is set, so DER puts a zero byte in front to keep the integer positive: 80
  // 0a ff becomes "00800aff". The serial 01 02 needs none and stays "0102".
  high.serial = {0x80, 0x0a, 0xff};
  CertificateFields low = fields();
  low.serial = {0x01, 0x02};

  const LanIdentity encoded = with_revoked({"00800aff", "0102"});
  EXPECT_EQ(check(high, {}, &encoded), kTextRevokedDeviceCertificate);
  EXPECT_EQ(check(low, {}, &encoded), kTextRevokedDeviceCertificate);

  // Entries match as exact text, so leaving out the leading zero or writing upper-case hex revokes
  // nothing.
  const LanIdentity magnitude_only = with_revoked({"800aff"});
  EXPECT_EQ(check(high, {}, &magnitude_only), kOk);
  const LanIdentity upper_case = with_revoked({"00800AFF"});
  EXPECT_EQ(check(high, {}, &upper_case), kOk);
}

TEST_F(DeviceCertificateTest, RevokedBeforeTheSubjectIsLookedAt) {
  CertificateFields s = fields();
  s.account_id = new_uuid_v4();
  // fields() sets no serial, so this entry relies on the default serial of CertificateFields. The
  // foreign account would otherwise give kTextDifferentAccount.
  const LanIdentity revoked = with_revoked({"123456"});
  EXPECT_EQ(check(s, {}, &revoked), kTextRevokedDeviceCertificate);
}

TEST(CertificateSerial, IsTheDerIntegersContentInLowerCaseHex) {
  test::TestAccount account;
  struct SerialCase {
    std::vector<unsigned char> serial;
    const char* text;
  };
  // The boundary is the first byte's top bit: 7f ff stays "7fff", while 80 becomes "0080".
  const std::vector<SerialCase> cases = {
      {{0x01}, "01"}, {{0x7f, 0xff}, "7fff"}, {{0x80}, "0080"}, {{0xab, 0xcd, 0xef}, "00abcdef"}};
  for (const auto& c : cases) {
    // Plain defaults are enough, since the certificate is only parsed and never verified against
    // an identity.
    CertificateFields s;
    s.serial = c.serial;
    const std::string der = account.certificate_der(s);
    const X509Ptr certificate = parse_der_certificate(der);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate_serial_text(certificate.get()), c.text);
  }
}

TEST(CertificateSerial, OwnSerialAndItsRevocationInTheEnrollment) {
  test::TestAccount account;
  CertificateFields s;
  s.serial = {0x9a, 0x01};
  test::TestDevice device = account.device(s);
  ASSERT_FALSE(device.identity.device_id.empty());

  const auto serial = own_certificate_serial(device.identity);
  ASSERT_TRUE(serial) << serial.error().text();
  EXPECT_EQ(*serial, "009a01");

  EXPECT_FALSE(certificate_serial_revoked(device.enrollment));
  // Neither entry matches "009a01": one is another serial, the other differs in case. Only the
  // exact text added below counts as revoked.
  device.enrollment.revoked_serials = {"ffff", "009A01"};
  EXPECT_FALSE(certificate_serial_revoked(device.enrollment));
  device.enrollment.revoked_serials.push_back("009a01");
  EXPECT_TRUE(certificate_serial_revoked(device.enrollment));
  // The list still holds the matching serial, but no serial can be read from this text, so the
  // answer is false rather than an error.
  device.enrollment.certificate_pem = "not a certificate";
  EXPECT_FALSE(certificate_serial_revoked(device.enrollment));
}

}  // namespace
}  // namespace vessly::lan

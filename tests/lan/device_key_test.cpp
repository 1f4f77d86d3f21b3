#include "core/lan/identity/device_key.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lan/test_certificates.hpp"

namespace vessly::lan {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DeviceKey, IsAnUnencryptedPkcs8PemOfAP256Key) {
  const auto pem = generate_device_key();
  ASSERT_TRUE(pem) << pem.error().text();
  const std::vector<std::string> lines = lines_of(*pem);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END PRIVATE KEY-----");
  EXPECT_EQ(pem->back(), '\n');
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);

  test::KeyPtr key = test::read_key(*pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t group_length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length), 1);
  EXPECT_EQ(std::string(group, group_length), "prime256v1");

  const auto other = generate_device_key();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *pem);
}

TEST(DeviceKey, MatchesOnlyTheCertificateOfItsOwnPublicKey) {
  const std::string key = *generate_device_key();
  const std::string other_key = *generate_device_key();
  const std::string certificate = test::self_signed_certificate(key);
  ASSERT_FALSE(certificate.empty());

  EXPECT_TRUE(device_key_matches_certificate(key, certificate));
  EXPECT_FALSE(device_key_matches_certificate(other_key, certificate));
  EXPECT_FALSE(device_key_matches_certificate(key, "not a certificate"));
  EXPECT_FALSE(device_key_matches_certificate(key, ""));
  EXPECT_FALSE(device_key_matches_certificate("not a key", certificate));
}

TEST(DeviceKey, ReadsTheKeyFormsTheIdentityAcceptsAndNothingElse) {
  const std::string key = *generate_device_key();
  EXPECT_TRUE(is_readable_private_key(key));
  EXPECT_TRUE(is_readable_private_key(test::sec1_form(key)));
  EXPECT_FALSE(is_readable_private_key(""));
  EXPECT_FALSE(
      is_readable_private_key("-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(is_readable_private_key(test::self_signed_certificate(key)));
}

}  // namespace
}  // namespace vessly::lan

#include "core/lan/identity/device_key.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/lan/identity/pem.hpp"
#include "tests/lan/test_certificates.hpp"
#include "tests/support/sandbox.hpp"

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

// What `openssl req` (a reader we did not write) says of a request: its verification line and
// its text, or nothing when it could not run.
std::string openssl_req_text(const std::string& request_pem) {
  const test::Sandbox sandbox;
  const std::string file = (sandbox.path() / "request.pem").string();
  {
    std::ofstream out(file);
    out << request_pem;
  }
  FILE* pipe = popen(("openssl req -in " + file + " -noout -verify -text 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  return text;
}

TEST(CertificateRequest, IsAPkcs10RequestOverTheKeySignedWithEcdsaSha256AndOneCommonName) {
  const std::string key = *generate_device_key();
  const auto pem = make_certificate_request(key);
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\n")) << *pem;

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), &X509_REQ_free);
  ASSERT_TRUE(request);
  test::KeyPtr own = test::read_key(key);
  EXPECT_EQ(X509_REQ_verify(request.get(), own.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), own.get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 0);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<std::size_t>(ASN1_STRING_length(cn))),
            kCertificateRequestSubject);

  const std::string text = openssl_req_text(*pem);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = vessly device\n"), std::string::npos) << text;

  // Each request is signed anew (ECDSA signatures are randomised).
  EXPECT_NE(*make_certificate_request(key), *pem);
}

TEST(CertificateRequest, RefusesATextThatHoldsNoKeyWithoutQuotingIt) {
  for (const std::string& text :
       {std::string(), std::string("secret words"),
        std::string("-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n")}) {
    const auto request = make_certificate_request(text);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), kTextPrivateKeyUnreadable) << text;
  }
}

}  // namespace
}  // namespace vessly::lan

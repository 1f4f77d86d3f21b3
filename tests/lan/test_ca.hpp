#pragma once

// A certificate authority made at test time, issuing device certificates the way the account
// server does (subject O = server instance, OU = account, CN = device; CA:FALSE; the device's
// DNS name; serverAuth and clientAuth), and any of the deviations the certificate checks must
// catch: validity, serial, CA flag, subject attributes, SAN and EKU extensions (none, one or
// several of each).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/openssl_handles.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/identity/pem.hpp"
#include "tests/lan/test_certificates.hpp"

namespace vessly::test {

// Raw OpenSSL peers in the tests write to sockets that the other side may have closed.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using CaKeyPtr = ossl::KeyPtr;
using CaX509Ptr = ossl::X509Ptr;

inline std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A new P-256 key as PKCS#8 PEM.
inline std::string new_key_pem() {
  CaKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation");
  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(out.get());
}

inline CaKeyPtr key_from_pem(const std::string& pem) { return CaKeyPtr(read_key(pem).release()); }

inline std::string certificate_pem(X509* cert) {
  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  return bio_text(out.get());
}

// The DER of the first certificate of `pem`; empty when there is none.
inline std::string pem_to_der(const std::string& pem) {
  auto ders = lan::pem_certificate_ders(pem);
  return ders && !ders->empty() ? ders->front() : std::string();
}

// One subject attribute: its NID, its bytes and its ASN.1 string type.
struct SubjectEntry {
  int nid;
  std::string value;
  int type = V_ASN1_UTF8STRING;
};

struct CertificateFields {
  std::string device_id;
  std::string account_id;
  std::string instance_id;
  std::int64_t not_before = unix_now() - 3600;
  std::int64_t not_after = unix_now() + 30 * 86400;
  // The serial's big-endian magnitude.
  std::vector<unsigned char> serial = {0x12, 0x34, 0x56};
  // Each entry one basic-constraints extension with that CA flag.
  std::vector<bool> basic_constraints = {false};
  // The subject in order; the default (O, OU, CN from the identifiers) when empty.
  std::vector<SubjectEntry> subject;
  // Each entry one SAN extension with these DNS names; the default is one with the device's.
  std::optional<std::vector<std::vector<std::string>>> san;
  // Each entry one EKU extension with these usages.
  std::vector<std::vector<int>> eku = {{NID_server_auth, NID_client_auth}};
  // The certified key (PEM); a new one when empty.
  std::string key_pem;
};

// A device of the test CA: its key, certificate and the identity built from them.
struct TestDevice {
  std::string device_id;
  std::string key_pem;
  std::string certificate_pem;
  lan::DeviceEnrollment enrollment;
  lan::LanIdentity identity;
};

class TestCa {
 public:
  explicit TestCa(std::string name = "Vessly test CA", std::int64_t not_before = unix_now() - 7200,
                  std::int64_t not_after = unix_now() + 365 * 86400, bool ca_flag = true)
      : key_(CaKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))) {
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_NAME* name_entry = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_NID(name_entry, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name_entry);
    set_validity(cert_.get(), not_before, not_after);
    X509_set_pubkey(cert_.get(), key_.get());
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = ca_flag ? 0xFF : 0;
    X509_add1_ext_i2d(cert_.get(), NID_basic_constraints, bc, 1, X509V3_ADD_APPEND);
    BASIC_CONSTRAINTS_free(bc);
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    pem_ = certificate_pem(cert_.get());
  }

  const std::string& pem() const { return pem_; }

  std::string issue(const CertificateFields& fields) const {
    CaKeyPtr subject_key = fields.key_pem.empty()
                               ? CaKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))
                               : key_from_pem(fields.key_pem);
    CaX509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    BIGNUM* bn = BN_bin2bn(fields.serial.data(), static_cast<int>(fields.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    std::vector<SubjectEntry> entries = fields.subject;
    if (entries.empty()) {
      entries = {{NID_organizationName, fields.instance_id},
                 {NID_organizationalUnitName, fields.account_id},
                 {NID_commonName, fields.device_id}};
    }
    for (const auto& e : entries) {
      X509_NAME_add_entry_by_NID(subject, e.nid, e.type,
                                 reinterpret_cast<const unsigned char*>(e.value.data()),
                                 static_cast<int>(e.value.size()), -1, 0);
    }
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    set_validity(cert.get(), fields.not_before, fields.not_after);
    X509_set_pubkey(cert.get(), subject_key.get());
    for (const bool ca : fields.basic_constraints) {
      BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
      bc->ca = ca ? 0xFF : 0;
      X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc, 1, X509V3_ADD_APPEND);
      BASIC_CONSTRAINTS_free(bc);
    }
    const std::vector<std::vector<std::string>> sans =
        fields.san ? *fields.san
                 : std::vector<std::vector<std::string>>{{lan::lan_host_name(fields.device_id)}};
    for (const auto& dns_names : sans) {
      GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
      for (const auto& dns : dns_names) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, name);
      }
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_APPEND);
      GENERAL_NAMES_free(names);
    }
    for (const auto& usages : fields.eku) {
      EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
      for (const int nid : usages) sk_ASN1_OBJECT_push(eku, OBJ_dup(OBJ_nid2obj(nid)));
      X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_APPEND);
      EXTENDED_KEY_USAGE_free(eku);
    }
    X509_sign(cert.get(), key_.get(), EVP_sha256());
    return certificate_pem(cert.get());
  }

  // A device of `account_id` on `instance_id` with a certificate made from `fields` (its
  // identifiers filled in from the device), and the identity built from it.
  TestDevice device(const std::string& account_id, const std::string& instance_id,
                    CertificateFields fields = {}) const {
    TestDevice device;
    device.device_id = fields.device_id.empty() ? new_uuid_v4() : fields.device_id;
    device.key_pem = fields.key_pem.empty() ? new_key_pem() : fields.key_pem;
    fields.device_id = device.device_id;
    fields.account_id = fields.account_id.empty() ? account_id : fields.account_id;
    fields.instance_id = fields.instance_id.empty() ? instance_id : fields.instance_id;
    fields.key_pem = device.key_pem;
    device.certificate_pem = issue(fields);
    device.enrollment.instance_id = instance_id;
    device.enrollment.ca_pem = pem_;
    device.enrollment.server_time = unix_now();
    device.enrollment.certificate_pem = device.certificate_pem;
    device.enrollment.expires_at = fields.not_after;
    auto identity =
        lan::build_lan_identity(account_id, device.device_id, device.key_pem, device.enrollment);
    if (identity) device.identity = std::move(*identity);
    return device;
  }

 private:
  static void set_validity(X509* cert, std::int64_t not_before, std::int64_t not_after) {
    ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before));
    ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after));
  }

  CaKeyPtr key_;
  CaX509Ptr cert_;
  std::string pem_;
};

// An account with its server instance and CA, and devices in it.
struct TestAccount {
  TestCa ca;
  std::string account_id = new_uuid_v4();
  std::string instance_id = new_uuid_v4();

  TestDevice device(CertificateFields fields = {}) const {
    return ca.device(account_id, instance_id, std::move(fields));
  }

  // The DER of a certificate made from `fields`, its empty identifiers filled in with a new
  // device and this account and instance.
  std::string certificate_der(CertificateFields fields) const {
    if (fields.device_id.empty()) fields.device_id = new_uuid_v4();
    if (fields.account_id.empty()) fields.account_id = account_id;
    if (fields.instance_id.empty()) fields.instance_id = instance_id;
    return pem_to_der(ca.issue(fields));
  }
};

}  // namespace vessly::test

#pragma once

// The checks that bind a device certificate to one account, one server instance and one
// device, beyond the chain check that TLS makes against the account's CA: validity (both ends
// inclusive, in whole seconds), not a CA, not revoked, the subject's account, instance and
// device identifier, the device's DNS name, and its key usages. Also the serial text by which
// certificates are revoked and named.
//
// Serial text: the content octets of the certificate's DER INTEGER serial (a leading zero
// octet included when the encoding has one), two lower-case hexadecimal digits each.

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "core/lan/identity/lan_identity.hpp"

namespace vessly::lan {

inline constexpr char kTextCertificateParseFailed[] = "invalid X.509 certificate";
inline constexpr char kTextInvalidDeviceCertificate[] = "expired or invalid device certificate";
inline constexpr char kTextRevokedDeviceCertificate[] = "revoked device certificate";
inline constexpr char kTextMissingCertificateIdentity[] = "missing certificate identity";
inline constexpr char kTextAmbiguousCertificateIdentity[] = "ambiguous certificate identity";
inline constexpr char kTextInvalidAttributeValue[] = "invalid X.509 attribute value";
inline constexpr char kTextDifferentAccount[] = "different account or server instance";
inline constexpr char kTextInvalidSignedDeviceId[] = "invalid signed device ID";
inline constexpr char kTextUnexpectedDevice[] = "unexpected device certificate";
inline constexpr char kTextDuplicateExtension[] = "duplicate X.509 extension";
inline constexpr char kTextInvalidExtension[] = "invalid X.509 extension";
inline constexpr char kTextMissingDeviceSan[] = "missing device SAN";
inline constexpr char kTextDeviceSanMismatch[] = "device SAN mismatch";
inline constexpr char kTextMissingDeviceEku[] = "missing device EKU";
inline constexpr char kTextInvalidDeviceEku[] = "invalid device EKU";

// The DNS name that a device's certificate carries and that TLS expects of a peer:
// "d-" + device id + ".vessly.local".
std::string lan_host_name(std::string_view device_id);

// Checks `certificate_der` as a device certificate of `identity`'s account and server instance
// (and, when given, of device `expected_device`), at `clock`'s system time. The first failing
// check gives its text. Returns the certificate's device id (its common name).
Result<std::string> verify_device_certificate(const LanIdentity& identity,
                                              std::string_view certificate_der,
                                              std::optional<std::string_view> expected_device,
                                              const Clock& clock = real_clock());
// The same for a certificate already parsed.
Result<std::string> verify_device_certificate(const LanIdentity& identity, const X509* certificate,
                                              std::optional<std::string_view> expected_device,
                                              const Clock& clock = real_clock());

// The one subject attribute with `nid` as text: "missing certificate identity" without one,
// "ambiguous certificate identity" with two; its value must be a UTF8String, NumericString,
// PrintableString or IA5String holding valid UTF-8.
Result<std::string> certificate_subject_value(const X509_NAME* subject, int nid);

// The serial text of `certificate`; empty when the serial cannot be encoded.
std::string certificate_serial_text(const X509* certificate);

// notBefore and notAfter in Unix seconds.
struct CertificateValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};
std::optional<CertificateValidity> certificate_validity(const X509* certificate);

// The identity's own (first) certificate, parsed.
Result<std::shared_ptr<X509>> own_certificate(const LanIdentity& identity);

// The serial text of the identity's own (first) certificate, after checking it as this
// device's certificate.
Result<std::string> own_certificate_serial(const LanIdentity& identity,
                                           const Clock& clock = real_clock());

// Whether the enrollment's (first) certificate is on its revoked list; false when the
// certificate cannot be read.
bool certificate_serial_revoked(const DeviceEnrollment& enrollment);

}  // namespace vessly::lan

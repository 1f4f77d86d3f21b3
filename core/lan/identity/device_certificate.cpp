/*
 * Decides whether an X.509 certificate belongs to a device of the given identity, and reads out
 * the values that decision needs. verify_device_certificate runs its checks in a fixed order
 * (validity, CA mark, revocation, subject, host name, key usage), and the first to fail supplies
 * the error; on success it returns the device id from the subject. The helpers above it decode
 * single extensions and names with OpenSSL and free what they decode. own_certificate supplies the
 * local certificate, and own_certificate_serial puts it through the same checks before giving out
 * its serial.
 */
#include "core/lan/identity/device_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "core/base/hex.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/pem.hpp"
#include "core/temporary/payload_files.hpp"

namespace vessly::lan {
namespace {

constexpr std::string_view kHostPrefix = "d-";
constexpr std::string_view kHostSuffix = ".vessly.local";

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end: January and February belong to
  // the year before. An era is 400 years, or 146097 days, and 719468 is the distance from
  // 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and the day within it 0, giving 730485 -
  // 719468 = 11017.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Computed by hand from the calendar fields, so neither the local time zone nor the range of
// time_t plays a part.
std::optional<std::int64_t> unix_seconds_of(const ASN1_TIME* time) {
  std::tm tm{};
  // OpenSSL takes a null time to mean the current time, so null is turned away before the call.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    // Errors left in the thread's OpenSSL queue could be taken for the failure of a later,
    // unrelated call.
    ERR_clear_error();
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0.
  const std::int64_t days =
      days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900,
                      static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The extensions of `certificate` with `nid`, counted by their identifier.
int extension_count(const X509* certificate, int nid) {
  int count = 0;
  const int total = X509_get_ext_count(certificate);
  for (int i = 0; i < total; ++i) {
    if (OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i))) == nid) ++count;
  }
  return count;
}

// The extension still belongs to the certificate and must not be freed. Callers first make sure
// with extension_count that there is exactly one.
X509_EXTENSION* first_extension(const X509* certificate, int nid) {
  const int at = X509_get_ext_by_NID(certificate, nid, -1);
  return at < 0 ? nullptr : X509_get_ext(certificate, at);
}

// Owns the decoded form of one extension and releases it with the matching OpenSSL function.
// `value` is null when the extension can't be decoded, which callers must test before use. Copying
// is off because two owners would free the same value.
template <class T, void (*Free)(T*)>
struct Decoded {
  explicit Decoded(X509_EXTENSION* extension) : value(static_cast<T*>(X509V3_EXT_d2i(extension))) {
    ERR_clear_error();
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() {
    if (value != nullptr) Free(value);
  }
  T* value;
};

using DecodedBasicConstraints = Decoded<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using DecodedNames = Decoded<GENERAL_NAMES, GENERAL_NAMES_free>;
using DecodedKeyUsages = Decoded<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;

// Whether any basic-constraints extension marks the certificate a CA. A certificate that
// carries the extension twice is malformed; neither copy may make it a CA.
Result<bool> marked_as_ca(const X509* certificate) {
  // Walks all extensions instead of asking for the first match, so a second copy counts as well. A
  // copy that can't be decoded is an error, unless an earlier one already said CA.
  const int total = X509_get_ext_count(certificate);
  for (int i = 0; i < total; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_basic_constraints) continue;
    DecodedBasicConstraints constraints(extension);
    if (constraints.value == nullptr) return Error(kTextInvalidExtension);
    if (constraints.value->ca != 0) return true;
  }
  return false;
}

// The string types whose bytes can be taken as UTF-8 as they are. Types with wider characters,
// such as BMPString, would need converting and are refused.
bool is_text_string(int type) {
  return type == V_ASN1_UTF8STRING || type == V_ASN1_NUMERICSTRING ||
         type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING;
}

// Uses the stored length and not a terminator, so a zero byte inside the string stays part of it
// and can't make a longer name pass for a shorter one. The view is valid only as long as `s` is.
std::string_view string_bytes(const ASN1_STRING* s) {
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Requires exactly one subject-alternative-name extension, with the device's host name among its
// DNS entries. Further names are allowed. The comparison is byte by byte, so neither another case
// nor a wildcard matches.
Result<void> check_device_san(const X509* certificate, const std::string& device_id) {
  const int count = extension_count(certificate, NID_subject_alt_name);
  if (count > 1) return Error(kTextDuplicateExtension);
  if (count == 0) return Error(kTextMissingDeviceSan);
  DecodedNames names(first_extension(certificate, NID_subject_alt_name));
  if (names.value == nullptr) return Error(kTextInvalidExtension);
  const std::string expected = lan_host_name(device_id);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.value); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.value, i);
    if (name->type == GEN_DNS && string_bytes(name->d.dNSName) == expected) return {};
  }
  return Error(kTextDeviceSanMismatch);
}

// Requires exactly one extended-key-usage extension naming both server and client authentication.
// The catch-all usage is refused even beside those two, while other usages make no difference.
Result<void> check_device_eku(const X509* certificate) {
  const int count = extension_count(certificate, NID_ext_key_usage);
  if (count > 1) return Error(kTextDuplicateExtension);
  if (count == 0) return Error(kTextMissingDeviceEku);
  DecodedKeyUsages usages(first_extension(certificate, NID_ext_key_usage));
  if (usages.value == nullptr) return Error(kTextInvalidExtension);
  bool server = false;
  bool client = false;
  bool any = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.value); ++i) {
    switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.value, i))) {
      case NID_server_auth:
        server = true;
        break;
      case NID_client_auth:
        client = true;
        break;
      case NID_anyExtendedKeyUsage:
        any = true;
        break;
      default:
        break;
    }
  }
  if (!server || !client || any) return Error(kTextInvalidDeviceEku);
  return {};
}

}  // namespace

// Joins the parts without checking the id: "X" gives "d-X.vessly.local". verify_device_certificate
// tests for a canonical UUID before it gets here.
std::string lan_host_name(std::string_view device_id) {
  std::string host;
  host.reserve(kHostPrefix.size() + device_id.size() + kHostSuffix.size());
  host.append(kHostPrefix).append(device_id).append(kHostSuffix);
  return host;
}

// Both ends as seconds since 1970, or nothing if either can't be read.
std::optional<CertificateValidity> certificate_validity(const X509* certificate) {
  const auto not_before = unix_seconds_of(X509_get0_notBefore(certificate));
  const auto not_after = unix_seconds_of(X509_get0_notAfter(certificate));
  if (!not_before || !not_after) return std::nullopt;
  return CertificateValidity{*not_before, *not_after};
}

// The hex digits of the serial's DER content octets. A leading zero octet that DER adds to keep a
// number positive stays in: serial 128 is encoded 02 02 00 80 and gives "0080". Entries of a
// revocation list must have this same form to match.
std::string certificate_serial_text(const X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
  if (length < 2) {
    OPENSSL_free(der);
    ERR_clear_error();
    return {};
  }
  // Tag, then the length in short or long form, then the content octets.
  std::size_t at = 2;
  // In the long form the low seven bits say how many length octets follow; 0x81 means one, so the
  // content starts at 3.
  if ((der[1] & 0x80) != 0) at += der[1] & 0x7f;
  std::string text;
  if (at <= static_cast<std::size_t>(length)) {
    text = to_hex(std::string_view(reinterpret_cast<const char*>(der) + at,
                                   static_cast<std::size_t>(length) - at));
  }
  OPENSSL_free(der);
  return text;
}

// Returns the one value of a subject attribute. A missing, repeated, non-text or non-UTF-8 value
// is an error, so the caller never has to choose between two identities.
Result<std::string> certificate_subject_value(const X509_NAME* subject, int nid) {
  const int first = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (first < 0) return Error(kTextMissingCertificateIdentity);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
  if (value == nullptr || !is_text_string(ASN1_STRING_type(value))) {
    return Error(kTextInvalidAttributeValue);
  }
  const std::string_view bytes = string_bytes(value);
  if (!is_valid_utf8(bytes)) return Error(kTextInvalidAttributeValue);
  // The search goes on after `first`, so any hit is a second attribute of the same kind.
  if (X509_NAME_get_index_by_NID(subject, nid, first) >= 0) {
    return Error(kTextAmbiguousCertificateIdentity);
  }
  return std::string(bytes);
}

// The parsed certificate lives only for this call; the returned id is a string of its own.
Result<std::string> verify_device_certificate(const LanIdentity& identity,
                                              std::string_view certificate_der,
                                              std::optional<std::string_view> expected_device,
                                              const Clock& clock) {
  const X509Ptr certificate = parse_der_certificate(certificate_der);
  if (!certificate) return Error(kTextCertificateParseFailed);
  return verify_device_certificate(identity, certificate.get(), expected_device, clock);
}

// Returns the device id from the common name. Without `expected_device`, any device of the same
// account and instance is accepted.
Result<std::string> verify_device_certificate(const LanIdentity& identity, const X509* certificate,
                                              std::optional<std::string_view> expected_device,
                                              const Clock& clock) {
  const auto validity = certificate_validity(certificate);
  if (!validity) return Error(kTextCertificateParseFailed);

  const std::int64_t now = clock.unix_seconds_or_zero();
  // Both ends count as valid. A clock reading of 0 lies before any validity that starts after
  // 1970, so such a certificate is then refused.
  if (now < validity->not_before || now > validity->not_after) {
    return Error(kTextInvalidDeviceCertificate);
  }
  auto ca = marked_as_ca(certificate);
  if (!ca) return ca.error();
  if (*ca) return Error(kTextInvalidDeviceCertificate);

  if (identity.revoked_serials &&
      identity.revoked_serials->contains(certificate_serial_text(certificate))) {
    return Error(kTextRevokedDeviceCertificate);
  }

  const X509_NAME* subject = X509_get_subject_name(certificate);
  auto account = certificate_subject_value(subject, NID_organizationalUnitName);
  if (!account) return account.error();
  auto instance = certificate_subject_value(subject, NID_organizationName);
  if (!instance) return instance.error();
  auto device = certificate_subject_value(subject, NID_commonName);
  if (!device) return device.error();

  // The organizational unit holds the account and the organization the instance; both must match
  // exactly.
  if (*account != identity.account_id || *instance != identity.instance_id) {
    return Error(kTextDifferentAccount);
  }
  // Must come before the host name check, which builds the expected name from this id.
  if (!is_canonical_uuid(*device)) return Error(kTextInvalidSignedDeviceId);
  if (expected_device && *expected_device != *device) return Error(kTextUnexpectedDevice);

  if (auto san = check_device_san(certificate, *device); !san) return san.error();
  if (auto eku = check_device_eku(certificate); !eku) return eku.error();
  return std::move(*device);
}

// Prefers the certificate already parsed in the identity. Otherwise it parses the first one of the
// PEM text on each call and doesn't store it, since the identity is const.
Result<std::shared_ptr<X509>> own_certificate(const LanIdentity& identity) {
  if (identity.own_certificate) return identity.own_certificate;
  auto ders = pem_certificate_ders(identity.certificate_pem);
  if (!ders) return ders.error();
  if (ders->empty()) return Error(kTextOneDeviceCertificate);
  X509Ptr certificate = parse_der_certificate(ders->front());
  if (!certificate) return Error(kTextCertificateParseFailed);
  // The deleter is passed along so that the shared pointer frees through OpenSSL and not with
  // delete.
  return std::shared_ptr<X509>(certificate.release(), ossl::X509Free());
}

Result<std::string> own_certificate_serial(const LanIdentity& identity, const Clock& clock) {
  auto own = own_certificate(identity);
  if (!own) return own.error();
  // The identity's own device id is the expected one, so a certificate issued for another device
  // is refused here.
  auto verified = verify_device_certificate(identity, own->get(), identity.device_id, clock);
  if (!verified) return verified.error();
  return certificate_serial_text(own->get());
}

// Looks only at the first certificate of the PEM text. False also covers text from which no
// certificate can be read, so only true is a definite answer.
bool certificate_serial_revoked(const DeviceEnrollment& enrollment) {
  auto ders = pem_certificate_ders(enrollment.certificate_pem);
  if (!ders || ders->empty()) return false;
  const X509Ptr certificate = parse_der_certificate(ders->front());
  if (!certificate) return false;
  const std::string serial = certificate_serial_text(certificate.get());
  for (const auto& revoked : enrollment.revoked_serials) {
    if (revoked == serial) return true;
  }
  return false;
}

}  // namespace vessly::lan

/*
 * Builds a device's LAN identity from its enrollment and works out how long a TLS session between
 * this device and a peer may last. Building goes from the identifiers to the device certificate,
 * the pinned root and its signature, and ends with a trial server configuration; the first failure
 * returns its error and no identity. The session check takes the finished identity, verifies the
 * peer's certificate and the device's own against the clock, and turns the earlier end into a
 * monotonic deadline.
 */
#include "core/lan/identity/lan_identity.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/base/uuid.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/identity/pem.hpp"

namespace vessly::lan {
namespace {

// The pinned root must be a CA by exactly one basic-constraints extension, and valid now.
bool usable_root(const X509* root, std::int64_t now) {
  // The scan does not stop at the first match: a root with two basic-constraints extensions gives
  // a count of 2 and is refused, whatever either of them says.
  int count = 0;
  bool ca = false;
  const int total = X509_get_ext_count(root);
  for (int i = 0; i < total; ++i) {
    X509_EXTENSION* extension = X509_get_ext(root, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_basic_constraints) continue;
    ++count;
    // An extension that does not decode is still counted but leaves `ca` as it was, so a lone
    // malformed one ends with count 1 and `ca` false.
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(extension));
    if (constraints != nullptr) {
      ca = constraints->ca != 0;
      BASIC_CONSTRAINTS_free(constraints);
    }
    // A failed decode leaves entries on this thread's OpenSSL queue, which a later
    // `take_openssl_error` would otherwise report as its own.
    ERR_clear_error();
  }
  if (count != 1 || !ca) return false;
  const auto validity = certificate_validity(root);
  return validity && validity->not_before <= now && now <= validity->not_after;
}

// The earlier notAfter of the two certificates.
Result<std::int64_t> earlier_end(const X509* first, const X509* second) {
  const auto a = certificate_validity(first);
  const auto b = certificate_validity(second);
  if (!a || !b) return Error(kTextCertificateParseFailed);
  return std::min(a->not_after, b->not_after);
}

}  // namespace

Result<LanIdentity> build_lan_identity(std::string account_id, std::string device_id,
                                       std::string device_key, const DeviceEnrollment& enrollment,
                                       const Clock& clock) {
  const std::initializer_list<const std::string*> ids = {&account_id, &device_id,
                                                         &enrollment.instance_id};
  // This loop must come before the moves below, which take the text out of `account_id` and
  // `device_id`.
  for (const std::string* id : ids) {
    if (!parse_uuid(*id)) return Error(kTextInvalidUuid);
  }
  LanIdentity identity;
  identity.account_id = std::move(account_id);
  identity.device_id = std::move(device_id);
  identity.instance_id = enrollment.instance_id;
  identity.certificate_pem = enrollment.certificate_pem;
  identity.ca_pem = enrollment.ca_pem;
  // Repeated serials collapse into one entry. The set and the key sit behind shared pointers to
  // const, so copies of the identity share them.
  identity.revoked_serials = std::make_shared<const std::unordered_set<std::string>>(
      enrollment.revoked_serials.begin(), enrollment.revoked_serials.end());
  identity.device_key = std::make_shared<const std::string>(std::move(device_key));

  auto devices = pem_certificate_ders(identity.certificate_pem);
  if (!devices) return devices.error();
  if (devices->size() != 1) return Error(kTextOneDeviceCertificate);
  // `device_id` was moved from above, so the expected id is read from the identity.
  auto verified = verify_device_certificate(identity, devices->front(), identity.device_id, clock);
  if (!verified) return verified.error();
  X509Ptr device = parse_der_certificate(devices->front());
  if (!device) return Error(kTextCertificateParseFailed);

  auto roots = pem_certificate_ders(identity.ca_pem);
  if (!roots) return roots.error();
  if (roots->size() != 1) return Error(kTextOnePinnedRoot);
  const X509Ptr root = parse_der_certificate(roots->front());
  if (!root) return Error(kTextCertificateParseFailed);
  if (!usable_root(root.get(), clock.unix_seconds_or_zero())) return Error(kTextInvalidPinnedRoot);

  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  // `X509_verify` answers 1 for a match, 0 for a mismatch and a negative value for an error, hence
  // the comparison with 1. `root_key` is borrowed from `root` and not freed here.
  const bool signed_by_root = root_key != nullptr && X509_verify(device.get(), root_key) == 1;
  ERR_clear_error();
  if (!signed_by_root) return Error(kTextRootSignatureMismatch);

  // The configuration itself is dropped; making it shows that the key text holds a key that fits
  // the certificate.
  if (auto server = lan_server_tls_config(identity); !server) return server.error();
  identity.own_certificate = std::shared_ptr<X509>(device.release(), ossl::X509Free());
  return identity;
}

Result<Clock::Instant> check_session_certificates(const LanIdentity& identity,
                                                  std::string_view peer_certificate_der,
                                                  const Clock& clock) {
  const X509Ptr peer = parse_der_certificate(peer_certificate_der);
  if (!peer) return Error(kTextCertificateParseFailed);
  // `peer` needs to live only for this call, as the result is a point in time.
  return check_session_certificates(identity, peer.get(), clock);
}

Result<Clock::Instant> check_session_certificates(const LanIdentity& identity,
                                                  const X509* peer_certificate,
                                                  const Clock& clock) {
  // No expected device id is given for the peer, whereas the own certificate below is held to the
  // identity's id.
  auto peer = verify_device_certificate(identity, peer_certificate, std::nullopt, clock);
  if (!peer) return peer.error();
  auto own = own_certificate(identity);
  if (!own) return own.error();
  auto verified = verify_device_certificate(identity, own->get(), identity.device_id, clock);
  if (!verified) return verified.error();

  auto end = earlier_end(peer_certificate, own->get());
  if (!end) return end.error();
  if (*end < 0) return Error(kTextValidityBeforeEpoch);
  const Clock::SystemTime end_time = system_time_from_unix_seconds(*end);
  const Clock::SystemTime now = clock.system_now();
  if (end_time < now) return Error(kTextSessionExpired);
  const Clock::Instant monotonic = clock.now();
  // Adding the remaining wall-clock time to the monotonic clock keeps later changes of the system
  // time from moving the deadline. With an end at 10:00 and a system time of 9:30, it lies 30
  // minutes after `monotonic`.
  return monotonic + std::chrono::duration_cast<Clock::Duration>(end_time - now);
}

}  // namespace vessly::lan

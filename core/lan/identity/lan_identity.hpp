#pragma once

// `LanIdentity`: who this device is on the local network (device, account, server instance),
// its certificate and key, the account's CA and the revoked serials. Every certificate check
// and both TLS configurations are made from it. Immutable once built and cheap to copy: a new
// enrollment, trust bundle or key gives a new identity.

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"

namespace vessly::lan {

inline constexpr char kTextOneDeviceCertificate[] = "one device certificate required";
inline constexpr char kTextOnePinnedRoot[] = "one pinned root required";
inline constexpr char kTextInvalidPinnedRoot[] = "invalid pinned root";
inline constexpr char kTextInvalidUuid[] = "invalid UUID";
inline constexpr char kTextRootSignatureMismatch[] =
    "the device certificate is not signed by the pinned root";
inline constexpr char kTextCertificateUnreadable[] = "unreadable certificate";
inline constexpr char kTextSessionExpired[] = "the TLS session's certificates have expired";
inline constexpr char kTextValidityBeforeEpoch[] = "certificate validity ends before 1970";

struct LanIdentity {
  // Each as given (checked to read as a UUID, not normalised): the certificate checks compare
  // them byte for byte.
  std::string account_id;
  std::string device_id;
  std::string instance_id;
  // The device certificate first, then any chain, PEM.
  std::string certificate_pem;
  // The account's CA, PEM: the only trust anchor of both TLS configurations.
  std::string ca_pem;
  // The device's private key (PEM). A secret: never logged or put into an error.
  std::shared_ptr<const std::string> device_key;
  // Serial texts of revoked device certificates, exactly as the server listed them.
  std::shared_ptr<const std::unordered_set<std::string>> revoked_serials;
  // The first certificate of `certificate_pem`, parsed once by `build_lan_identity` (decoding a
  // certificate costs far more than checking it). Without it the checks read `certificate_pem`.
  std::shared_ptr<X509> own_certificate;
};

// Builds and checks the identity: the three identifiers read as UUIDs; the enrollment holds
// exactly one device certificate, valid for this device by `verify_device_certificate`, and
// exactly one CA certificate that is a CA valid now and whose key signed the device
// certificate; the server TLS configuration can be made from it (which needs the key).
Result<LanIdentity> build_lan_identity(std::string account_id, std::string device_id,
                                       std::string device_key, const DeviceEnrollment& enrollment,
                                       const Clock& clock = real_clock());

// How long a TLS session with the peer that presented `peer_certificate_der` may last: checks
// the peer's certificate and this device's own, then answers the moment on `clock`'s
// monotonic time at which the earlier of the two ends. Fails when either check fails or that
// moment has passed.
Result<Clock::Instant> check_session_certificates(const LanIdentity& identity,
                                                  std::string_view peer_certificate_der,
                                                  const Clock& clock = real_clock());
// The same for a certificate already parsed (the one a TLS session holds).
Result<Clock::Instant> check_session_certificates(const LanIdentity& identity,
                                                  const X509* peer_certificate,
                                                  const Clock& clock = real_clock());

}  // namespace vessly::lan

#pragma once

// The device's answer to a presence challenge: the signing text is checked line by line
// against what the device knows of itself and what it has just announced, and only a text
// that names exactly this server instance, account, device, certificate, challenge, expiry
// and endpoint set is signed with the device key (ECDSA P-256 over SHA-256, DER, as
// lower-case hexadecimal).

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/rendezvous/presence_records.hpp"

namespace vessly::rendezvous {

inline constexpr char kTextInvalidChallenge[] = "invalid challenge";
inline constexpr char kTextInvalidChallengeId[] = "invalid challenge id";
inline constexpr char kTextInvalidChallengeExpiry[] = "invalid challenge expiry";
inline constexpr char kTextInvalidSigningDomain[] = "invalid signing domain";
inline constexpr char kTextChallengeContextMismatch[] = "challenge context mismatch";
inline constexpr char kTextMissingEndpointBinding[] = "missing endpoint binding";
inline constexpr char kTextChallengeEndpointsChanged[] = "challenge endpoints changed";
inline constexpr char kTextMissingDeviceKey[] = "missing device key";
inline constexpr char kTextUnsupportedSigningKey[] = "unsupported presence signing key";
inline constexpr char kTextUnreadableKeyText[] = "device key text cannot be read";
inline constexpr char kTextUnloadableKey[] = "device key cannot be loaded";
inline constexpr char kTextSigningFailed[] = "presence signing failed";

// The first line of every signing text.
inline constexpr char kSigningDomain[] = "Vessly LAN presence v1";
// The longest signing text accepted, in bytes.
inline constexpr std::size_t kMaxSigningTextBytes = 8192;
// The accepted validity of a challenge, `expires_at` - `server_time`, in seconds.
inline constexpr std::int64_t kMinChallengeSeconds = 1;
inline constexpr std::int64_t kMaxChallengeSeconds = 15;

// What presence reads of the device's LAN identity.
struct PresenceIdentity {
  std::string instance_id;  // the server instance of the enrollment, a canonical UUID
  std::string account_id;   // the signed-in account, a canonical UUID
  std::string device_id;    // this device, a canonical UUID
  // The device certificate (first of its chain) in PEM form, sent as it is.
  std::string certificate_pem;
  // The device certificate's serial as lower-case hexadecimal, as the server knows it, or the
  // certificate reader's error.
  Result<std::string> certificate_serial;
  // The device's private key as PEM text. A secret: it never appears in an error.
  std::string key_pem;
};

// Checks `challenge` against `identity` and the endpoint list `sent` in the challenge request
// and signs its text; the lease request body, or the error of the first failing check (the
// texts above, the endpoint reader's or the endpoint check's error, or the certificate
// serial's error).
Result<PresenceLeaseRequest> check_presence_signing_text(const PresenceIdentity& identity,
                                                         const PresenceChallenge& challenge,
                                                         const std::vector<LanEndpoint>& sent);

}  // namespace vessly::rendezvous

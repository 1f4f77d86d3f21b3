#pragma once

// The stored forms of the device's LAN identity: the account's trust bundle as the server
// sends it, the device's enrollment (the trust bundle's members plus the issued certificate),
// and the content of `lan-identity.json`, which wraps the current enrollment with the
// suspension flag and the fingerprint of the session that obtained it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly::lan {

// The reply of GET "/devices/trust". All members are required.
struct DeviceTrust {
  std::string instance_id;                   // the server instance, a UUID in text form
  std::string ca_pem;                        // the account's CA certificate, PEM
  std::vector<std::string> revoked_serials;  // lower-case hexadecimal serials
  std::int64_t server_time = 0;              // the server's clock, Unix seconds

  bool operator==(const DeviceTrust&) const = default;
};

// The reply of POST "/devices/enroll" and the stored enrollment: the trust members at the same
// level, then the device certificate and its end as the server states it.
struct DeviceEnrollment {
  std::string instance_id;
  std::string ca_pem;
  std::vector<std::string> revoked_serials;
  std::int64_t server_time = 0;
  std::string certificate_pem;
  std::int64_t expires_at = 0;

  bool operator==(const DeviceEnrollment&) const = default;
};

// The content of `lan-identity.json`. There is no form without an enrollment.
struct PublicIdentity {
  DeviceEnrollment enrollment;
  // The identity waits for the user to sign in again.
  bool suspended = false;
  // Lower-case hexadecimal SHA-256 of the bearer token under which the enrollment was obtained;
  // empty when unknown.
  std::string session_fingerprint;

  bool operator==(const PublicIdentity&) const = default;
};

// Compact text in declaration order.
std::string write_device_trust(const DeviceTrust& trust);
std::string write_device_enrollment(const DeviceEnrollment& enrollment);
std::string write_public_identity(const PublicIdentity& identity);

// Strict readers: unknown members skipped, a listed member given twice or a required one
// missing refused, the positional array form accepted.
Result<DeviceTrust> parse_device_trust(std::string_view text);
Result<DeviceEnrollment> parse_device_enrollment(std::string_view text);
Result<PublicIdentity> parse_public_identity(std::string_view text);

}  // namespace vessly::lan

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::DeviceTrust>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::DeviceEnrollment>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::PublicIdentity>();

#pragma once

// The JSON records of the presence exchange with the account server: the two request bodies
// the device writes (its announcement and its signed answer) and the three replies it reads
// (the challenge, the lease and the snapshot of the account's present devices), with the
// endpoint record that both directions share.
//
// The readers are strict: a JSON object (unknown keys skipped, a listed key given twice or
// missing refused, null refused everywhere) or the positional array of the field values in
// declaration order; integers only as integer literals within their type's range; nothing but
// whitespace after the record. The value checks beyond types belong to the callers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly::rendezvous {

// The protocol number of both request bodies, and the only one accepted in replies.
inline constexpr std::uint8_t kPresenceProtocol = 1;

// One LAN address of a device as announced: an IP address in text form and its LAN server's
// TCP port. The reader takes any string; the address rule is the callers'.
struct LanEndpoint {
  std::string ip;
  std::uint16_t port = 0;

  bool operator==(const LanEndpoint&) const = default;
};

// The body of the challenge request: the device's certificate as it holds it and the
// endpoints it announces.
struct PresenceChallengeRequest {
  std::uint8_t protocol = kPresenceProtocol;
  std::string certificate_pem;
  std::vector<LanEndpoint> endpoints;
};

// The server's challenge: the exact text the device is to sign, valid from `server_time` to
// `expires_at` (the server's Unix seconds).
struct PresenceChallenge {
  std::string challenge_id;
  std::uint8_t protocol = 0;
  std::string signing_text;
  std::int64_t server_time = 0;
  std::int64_t expires_at = 0;

  bool operator==(const PresenceChallenge&) const = default;
};

// The body of the lease request: the challenge answered and the signature over its text.
struct PresenceLeaseRequest {
  std::uint8_t protocol = kPresenceProtocol;
  std::string challenge_id;
  std::string signature_hex;

  bool operator==(const PresenceLeaseRequest&) const = default;
};

// A granted lease; its length is `expires_at` - `server_time`.
struct PresenceLease {
  std::uint8_t protocol = 0;
  std::int64_t server_time = 0;
  std::int64_t expires_at = 0;

  bool operator==(const PresenceLease&) const = default;
};

// One present device of the account, with the end of its lease on the server's clock.
struct PresencePeer {
  std::string device_id;
  std::int64_t expires_at = 0;
  std::vector<LanEndpoint> endpoints;

  bool operator==(const PresencePeer&) const = default;
};

// The server's list of the account's present devices.
struct PresenceSnapshot {
  std::vector<PresencePeer> peers;
  std::uint8_t protocol = 0;
  std::int64_t server_time = 0;

  bool operator==(const PresenceSnapshot&) const = default;
};

// Compact JSON in declaration order, as sent with "Content-Type: application/json".
std::string write_challenge_request(const PresenceChallengeRequest& request);
std::string write_lease_request(const PresenceLeaseRequest& request);

// The strict readers of whole reply bodies.
Result<PresenceChallenge> parse_presence_challenge(std::string_view text);
Result<PresenceLease> parse_presence_lease(std::string_view text);
Result<PresenceSnapshot> parse_presence_snapshot(std::string_view text);

// A JSON array of endpoints (objects or positional pairs), with only whitespace around it:
// the endpoint binding of a signing text.
Result<std::vector<LanEndpoint>> parse_endpoint_list(std::string_view text);

}  // namespace vessly::rendezvous

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::rendezvous::LanEndpoint>();
template <>
const vessly::json::RecordSchema&
vessly::json::record_schema<vessly::rendezvous::PresenceChallengeRequest>();
template <>
const vessly::json::RecordSchema&
vessly::json::record_schema<vessly::rendezvous::PresenceChallenge>();
template <>
const vessly::json::RecordSchema&
vessly::json::record_schema<vessly::rendezvous::PresenceLeaseRequest>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::rendezvous::PresenceLease>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::rendezvous::PresencePeer>();
template <>
const vessly::json::RecordSchema&
vessly::json::record_schema<vessly::rendezvous::PresenceSnapshot>();

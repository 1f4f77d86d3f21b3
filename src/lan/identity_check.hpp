#pragma once

// The identity check of the LAN runtime: what the device asks the account server about its
// certificate. It refreshes the account's trust bundle, enrolls a new device certificate when
// the device has none, when its certificate ends within three days or when a new session asks
// for one, writes the identity to `lan-identity.json`, and says when the server no longer
// accepts the device or the session, so that the runtime suspends the LAN identity.
//
// The server instance and the account's CA are pinned by the first enrollment: a trust bundle
// or an enrollment from another instance or with another CA (compared as exact texts, so a
// change of line endings counts) suspends the identity and never replaces the pins. A user
// whose server really was replaced recovers by removing the device identity files (see the
// README).
//
// Requests go through the session's client with its bearer token; no request is repeated
// within one check (the runtime's schedule is the only retry).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"

namespace vessly::lan {

inline constexpr char kPathDeviceTrust[] = "/devices/trust";
inline constexpr char kPathDeviceEnroll[] = "/devices/enroll";
// A certificate that ends this close to now (or closer) is renewed.
inline constexpr std::int64_t kRenewalWindowSeconds = 259'200;
// An enrollment reply from another server instance or with another CA.
inline constexpr char kTextServerIdentityChanged[] = "服务器设备身份已变更";
inline constexpr char kTextEnrollmentNotObject[] = "the enrollment reply is not a JSON object";

// What the LAN runtime keeps of the identity between its checks.
struct IdentityState {
  // The device counts as enrolled while it holds one.
  std::optional<PublicIdentity> identity;
  // The next check enrolls a new certificate whatever the current one's end.
  bool force_enroll = false;
  // Set and cleared within one check.
  bool enroll_now = false;
  // An enrollment failed in a way that asks for a new sign-in.
  bool suspend_requested = false;
};

// Whether an enrollment can serve as this device's LAN identity with its key (the LAN identity
// can be built from it); the error is dropped by the check.
using EnrollmentCheck = std::function<Result<void>(const DeviceEnrollment&)>;

struct IdentityCheckContext {
  api::ServerSession session;
  std::string device_id;
  // The device key, PEM; a secret. Empty when the key store could not be read.
  std::string device_key;
  // The fingerprint of this session's token, stored with every new enrollment.
  std::string session_fingerprint;
  std::filesystem::path identity_path;
  EnrollmentCheck usable;
  // The system time decides the renewal; the file is written on the pool.
  Clock* clock = nullptr;
  BlockingPool* blocking = nullptr;
  // Ends the requests; a cancelled check leaves the state as far as it came.
  CancellationToken token = CancellationToken::never();
};

// One check, in order: the decision what to ask (a suspended identity asks nothing and ends
// the check at once), the trust refresh, the enrollment when one is due, the identity written
// whole (whenever one is held; a failed write is ignored). Answers whether the identity must now be
// suspended: an enrollment failure that asks for a new sign-in, or a suspended identity.
boost::asio::awaitable<bool> check_device_identity(IdentityState& state,
                                                   const IdentityCheckContext& context);

// The request body of an enrollment: the device id and a new certificate request over `key`.
Result<nlohmann::json> enrollment_request(std::string_view device_id, std::string_view key);

}  // namespace vessly::lan

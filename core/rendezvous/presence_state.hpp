#pragma once

// The state that the presence task shares with its handle and its readers: the status and
// error words of the latest pass, the lease deadline, the challenge last signed and the
// presence hints. It lives behind one asynchronous mutex; every holder keeps it only for a
// short update, never across a request.

#include <optional>
#include <string>
#include <vector>

#include "core/base/async/clock.hpp"
#include "core/base/async/mutex.hpp"
#include "core/rendezvous/presence_validation.hpp"

namespace vessly::rendezvous {

// The status words.
inline constexpr char kStatusStarting[] = "starting";
inline constexpr char kStatusReady[] = "ready";
inline constexpr char kStatusNoRoutedAddress[] = "no_routed_address";
inline constexpr char kStatusLoginRequired[] = "login_required";
inline constexpr char kStatusRejected[] = "rejected";
inline constexpr char kStatusUnsupported[] = "unsupported";
inline constexpr char kStatusOffline[] = "offline";

// The error words.
inline constexpr char kErrorServerUnreachable[] = "server_unreachable";
inline constexpr char kErrorServerRejected[] = "server_rejected";
inline constexpr char kErrorServerResponse[] = "server_response";
inline constexpr char kErrorServerResponseTooLarge[] = "server_response_too_large";
inline constexpr char kErrorServerResponseInvalid[] = "server_response_invalid";
inline constexpr char kErrorServerHintsInvalid[] = "server_hints_invalid";
inline constexpr char kErrorChallengeContextInvalid[] = "challenge_context_invalid";
inline constexpr char kErrorServerLeaseInvalid[] = "server_lease_invalid";

struct PresenceState {
  // The outcome of the latest pass ("starting" before the first has ended).
  std::string status = kStatusStarting;
  // The latest pass's error word; empty when it had none.
  std::string error;
  // The end of the lease last granted, on the monotonic clock.
  std::optional<Clock::Instant> lease_until;
  // The challenge last signed, which a withdrawal names.
  std::optional<std::string> challenge_id;
  // Routes to the account's other devices, each until its deadline.
  std::vector<PresenceHint> hints;
};

// `state` is read and written only while `mutex` is held.
struct SharedPresence {
  AsyncMutex mutex;
  PresenceState state;
};

}  // namespace vessly::rendezvous

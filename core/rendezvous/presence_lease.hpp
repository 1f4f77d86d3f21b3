#pragma once

// The device's presence lease on the account server: a challenge that binds the device's
// identity and endpoints, checked and signed, answered for a lease of 1 to 90 seconds. Also
// the one way every presence request is sent and its reply read: 2 seconds for the whole
// exchange, only 2xx replies read, at most 131,072 bytes of body, and a failure word for each
// way it can go wrong.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/api/http_client.hpp"
#include "core/api/server_session.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/rendezvous/presence_records.hpp"
#include "core/rendezvous/presence_signing.hpp"
#include "core/rendezvous/presence_state.hpp"

namespace vessly::rendezvous {

// Each presence request, from connecting to the last byte of the reply body.
inline constexpr std::chrono::seconds kPresenceRequestTimeout{2};
// The largest reply body read; one byte more is refused.
inline constexpr std::size_t kMaxPresenceReplyBytes = 131'072;
// The accepted length of a lease, `expires_at` - `server_time`, in seconds.
inline constexpr std::int64_t kMinLeaseSeconds = 1;
inline constexpr std::int64_t kMaxLeaseSeconds = 90;

inline constexpr char kPathPresenceChallenge[] = "/devices/lan-presence/challenge";
inline constexpr char kPathPresence[] = "/devices/lan-presence";

// One error word; "server_rejected" carries the reply's status.
struct PresenceError {
  std::string word;
  std::optional<int> status;

  bool operator==(const PresenceError&) const = default;
};

// A presence request's record, or its failure.
template <class T>
using PresenceOutcome = std::variant<T, PresenceError>;

// The whole body of a 2xx reply to `request` (which carries its own time limit), or the
// failure: "server_unreachable" when it could not be sent or no reply head came,
// "server_rejected" with the status of another reply (whose body is not read),
// "server_response" when the body broke off or ran out of time, "server_response_too_large"
// as soon as it would pass kMaxPresenceReplyBytes. "CANCELLED" when `token` stopped it.
boost::asio::awaitable<Result<PresenceOutcome<std::string>>> receive_presence_body(
    http::HttpRequest request, CancellationToken token);

// `receive_presence_body`, then the body read by `parse` into the expected record; a body
// that is not one is "server_response_invalid".
template <class T>
boost::asio::awaitable<Result<PresenceOutcome<T>>> send_presence_request(
    http::HttpRequest request, Result<T> (*parse)(std::string_view), CancellationToken token) {
  auto body = co_await receive_presence_body(std::move(request), std::move(token));
  if (!body) co_return body.error();
  if (auto* failure = std::get_if<PresenceError>(&*body)) {
    co_return PresenceOutcome<T>(std::in_place_index<1>, std::move(*failure));
  }
  auto record = parse(std::get<std::string>(*body));
  if (!record) {
    co_return PresenceOutcome<T>(std::in_place_index<1>,
                                 PresenceError{kErrorServerResponseInvalid, std::nullopt});
  }
  co_return PresenceOutcome<T>(std::in_place_index<0>, std::move(*record));
}

// A presence request for `path` under the session's API: its bearer token, `timeout` for the
// whole exchange and, when given, `body` as JSON.
http::HttpRequest presence_request(const api::ServerSession& session, std::string method,
                                   std::string_view path, Clock::Duration timeout,
                                   std::optional<std::string> body = std::nullopt);

// The device has no endpoint to announce: nothing was sent.
struct NoLease {};
// The lease runs until `deadline` on the monotonic clock.
struct LeaseGranted {
  Clock::Instant deadline;
};
using LeaseOutcome = std::variant<NoLease, LeaseGranted, PresenceError>;

// Announces `endpoints` for a lease: the challenge request, the check and signature of its
// text ("challenge_context_invalid" for any refusal, and nothing more is sent), the
// challenge's id recorded in `shared` (kept whatever follows), then the lease request, whose
// lease must be of protocol 1 and last 1 to 90 seconds ("server_lease_invalid"). A granted
// lease runs from the moment its reply was read on `clock`. With no endpoints nothing is sent
// and `shared` is not touched. "CANCELLED" when `token` stopped it; it may also be dropped at
// any wait. The arguments are owned by the call, which may outlive its caller in a race;
// `clock` must outlive it.
boost::asio::awaitable<Result<LeaseOutcome>> acquire_presence_lease(
    std::vector<LanEndpoint> endpoints, api::ServerSession session, PresenceIdentity identity,
    std::shared_ptr<SharedPresence> shared, Clock& clock,
    CancellationToken token = CancellationToken::never());

}  // namespace vessly::rendezvous

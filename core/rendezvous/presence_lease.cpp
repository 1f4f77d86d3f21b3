/*
 * Obtains a presence lease from the server in two exchanges and turns it into a deadline on the
 * local clock. The challenge reply is checked against the identity and endpoints, its id is stored
 * in the shared state, and the resulting answer is sent to get the lease. Failures travel on two
 * levels: the outer Result carries errors such as cancellation that end the call, while a
 * PresenceError inside the outcome says what went wrong with the exchange.
 */
#include "core/rendezvous/presence_lease.hpp"

#include <utility>

namespace vessly::rendezvous {
namespace {

PresenceError failure(const char* word, std::optional<int> status = std::nullopt) {
  return PresenceError{word, status};
}

}  // namespace

boost::asio::awaitable<Result<PresenceOutcome<std::string>>> receive_presence_body(
    http::HttpRequest request, CancellationToken token) {
  using Outcome = PresenceOutcome<std::string>;
  auto reply = co_await http::send(std::move(request), token);
  // Tested before the reply, so that a send cut short by cancellation is not reported as an
  // unreachable server.
  if (token.is_cancelled()) co_return cancelled_error();
  if (!reply) co_return Outcome(std::in_place_index<1>, failure(kErrorServerUnreachable));
  const int status = reply->status();
  if (status < 200 || status > 299) {
    // The reply goes unread; letting it go closes its connection.
    co_return Outcome(std::in_place_index<1>, failure(kErrorServerRejected, status));
  }
  std::string body;
  for (;;) {
    auto piece = co_await reply->read_chunk();
    if (token.is_cancelled()) co_return cancelled_error();
    if (!piece) co_return Outcome(std::in_place_index<1>, failure(kErrorServerResponse));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // The body never exceeds the limit, so this subtraction cannot wrap, and the piece is refused
    // before it is appended. A piece that exactly fills the remaining room is accepted.
    if (piece->size() > kMaxPresenceReplyBytes - body.size()) {
      co_return Outcome(std::in_place_index<1>, failure(kErrorServerResponseTooLarge));
    }
    body.append(*piece);
  }
  co_return Outcome(std::in_place_index<0>, std::move(body));
}

http::HttpRequest presence_request(const api::ServerSession& session, std::string method,
                                   std::string_view path, Clock::Duration timeout,
                                   std::optional<std::string> body) {
  http::HttpRequest request = api::build_server_request(session, std::move(method), path);
  request.set_timeout(timeout);
  if (body) {
    request.add_header("Content-Type", "application/json");
    request.set_body(std::move(*body));
  }
  return request;
}

// The clock is held by reference across every wait and must outlive the coroutine; the other
// arguments are taken by value.
boost::asio::awaitable<Result<LeaseOutcome>> acquire_presence_lease(
    std::vector<LanEndpoint> endpoints, api::ServerSession session, PresenceIdentity identity,
    std::shared_ptr<SharedPresence> shared, Clock& clock, CancellationToken token) {
  if (endpoints.empty()) co_return LeaseOutcome(NoLease{});

  PresenceChallengeRequest announcement;
  announcement.protocol = kPresenceProtocol;
  announcement.certificate_pem = identity.certificate_pem;
  // Copied rather than moved, because the same endpoints are needed again to check the challenge.
  announcement.endpoints = endpoints;
  auto challenge = co_await send_presence_request<PresenceChallenge>(
      presence_request(session, "POST", kPathPresenceChallenge, kPresenceRequestTimeout,
                       write_challenge_request(announcement)),
      &parse_presence_challenge, token);
  if (!challenge) co_return challenge.error();
  if (auto* failed = std::get_if<PresenceError>(&*challenge)) co_return LeaseOutcome(*failed);
  const PresenceChallenge& issued = std::get<PresenceChallenge>(*challenge);

  auto answer = check_presence_signing_text(identity, issued, endpoints);
  if (!answer) co_return LeaseOutcome(failure(kErrorChallengeContextInvalid));

  // The challenge is recorded before the lease request, so that a withdrawal names it even
  // when that request fails.
  {
    // The guard's scope closes before the lease request, so the mutex is not held during that
    // network wait.
    auto guard = co_await shared->mutex.lock(token);
    if (!guard) co_return guard.error();
    shared->state.challenge_id = issued.challenge_id;
  }

  auto lease = co_await send_presence_request<PresenceLease>(
      presence_request(session, "PUT", kPathPresence, kPresenceRequestTimeout,
                       write_lease_request(*answer)),
      &parse_presence_lease, token);
  if (!lease) co_return lease.error();
  if (auto* failed = std::get_if<PresenceError>(&*lease)) co_return LeaseOutcome(*failed);
  const PresenceLease& granted = std::get<PresenceLease>(*lease);

  std::int64_t length = 0;
  // Both times are the server's, so the local clock need not agree with it: server_time 1,000 and
  // expires_at 1,090 give a length of 90. The built-in returns true when the difference does not
  // fit, which keeps extreme values from overflowing; the length is compared with its bounds after
  // that test has passed.
  if (granted.protocol != kPresenceProtocol ||
      __builtin_sub_overflow(granted.expires_at, granted.server_time, &length) ||
      length < kMinLeaseSeconds || length > kMaxLeaseSeconds) {
    co_return LeaseOutcome(failure(kErrorServerLeaseInvalid));
  }
  co_return LeaseOutcome(LeaseGranted{clock.now() + std::chrono::seconds(length)});
}

}  // namespace vessly::rendezvous

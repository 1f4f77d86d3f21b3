/*
 * Keeps the device announced to the account server and turns the server's replies into routes that
 * readers can copy. start_presence prepares the endpoints and spawns run_presence, which
 * alternates presence_pass with wait_for_next_pass until its token is cancelled. A pass finishes
 * both network exchanges before it takes the lock of the shared state, and does not suspend while
 * holding it. Readers go through presence_hints_snapshot under the same lock. The destructor stops
 * the loop first and only then sends the withdrawal, which needs nothing from the destroyed
 * object.
 */
#include "core/rendezvous/presence_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/deadline.hpp"
#include "core/base/async/race.hpp"

namespace vessly::rendezvous {
namespace {

constexpr char kSnapshotQuery[] = "?device_id=";
constexpr char kWithdrawSerialQuery[] = "?certificate_serial=";
constexpr char kWithdrawChallengeQuery[] = "&challenge_id=";

// What every pass of one loop works with; fixed for the loop's life.
struct PassContext {
  std::vector<LanEndpoint> endpoints;
  api::ServerSession session;
  PresenceIdentity identity;
  std::vector<PresenceInterface> interfaces;
  std::shared_ptr<SharedPresence> shared;
  // Borrowed, so it must outlive every pass; run_presence sets it from a reference, so a pass may
  // dereference it unchecked.
  Clock* clock = nullptr;
};

// A failure without an HTTP status, such as a timeout or a 2xx body that cannot be parsed, gives
// the same status as a 500: offline. Only the error word tells them apart.
const char* status_after_failed_snapshot(const PresenceError& failure) {
  if (!failure.status) return kStatusOffline;
  switch (*failure.status) {
    case 401:
      return kStatusLoginRequired;
    case 403:
      return kStatusRejected;
    case 404:
    case 405:
      return kStatusUnsupported;
    default:
      return kStatusOffline;
  }
}

// One pass: the lease, the snapshot, then the state update under the lock. A cancelled pass
// changes nothing.
boost::asio::awaitable<void> presence_pass(std::shared_ptr<const PassContext> context,
                                           CancellationToken token) {
  // The reference stays valid across the waits because the coroutine's own parameter shares
  // ownership of the context.
  const PassContext& c = *context;
  // A refused lease is a PresenceError inside the outcome, not an error of the Result, so the pass
  // still goes on to the snapshot. An error of the Result itself ends the pass here.
  auto lease = co_await acquire_presence_lease(c.endpoints, c.session, c.identity, c.shared,
                                               *c.clock, token);
  if (!lease) co_return;
  auto snapshot = co_await send_presence_request<PresenceSnapshot>(
      presence_request(c.session, "GET",
                       std::string(kPathPresence) + kSnapshotQuery + c.identity.device_id,
                       kPresenceRequestTimeout),
      &parse_presence_snapshot, token);
  if (!snapshot) co_return;

  // The token is checked again once the lock is held, because it may have been cancelled during
  // the wait and a stopped presence must not be updated.
  auto guard = co_await c.shared->mutex.lock(token);
  if (!guard || token.is_cancelled()) co_return;
  PresenceState& state = c.shared->state;
  // Stored before the snapshot is looked at, so a granted lease counts even when the snapshot
  // failed. Without a grant the earlier deadline stays.
  if (const auto* granted = std::get_if<LeaseGranted>(&*lease)) {
    state.lease_until = granted->deadline;
  }
  // The snapshot's failure word takes precedence over the lease's: with "server_lease_invalid"
  // from the lease and a 503 for the snapshot, the state shows offline and "server_rejected".
  if (const auto* failed = std::get_if<PresenceError>(&*snapshot)) {
    state.status = status_after_failed_snapshot(*failed);
    state.error = failed->word;
    state.hints.clear();
    co_return;
  }
  const PresenceSnapshot& accepted = std::get<PresenceSnapshot>(*snapshot);
  auto routes = validate_presence_snapshot(accepted, c.identity.device_id, c.interfaces);
  if (!routes) {
    // The hints already held run out by their own deadlines.
    state.status = kStatusRejected;
    state.error = kErrorServerHintsInvalid;
    co_return;
  }
  state.hints = filter_hint_endpoints(*routes, accepted, c.clock->now());
  // Ready can stand beside an error word: if the lease request was answered with 500 but the
  // snapshot was accepted, the status is ready and the error is "server_rejected".
  state.status = c.endpoints.empty() ? kStatusNoRoutedAddress : kStatusReady;
  const auto* lease_failure = std::get_if<PresenceError>(&*lease);
  state.error = lease_failure != nullptr ? lease_failure->word : std::string();
}

// Waits for the next pass; false once `token` is cancelled. The timer's token is looked at
// before a stored wake, so when both are due the timer starts the pass and the wake stays
// stored for the wait after it.
boost::asio::awaitable<bool> wait_for_next_pass(Clock& clock, Clock::Instant next, WakeSignal wake,
                                                CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  if (clock.now() >= next) co_return true;
  // A wake raised during the last pass is taken here without arming a timer, so the next pass
  // follows at once.
  if (wake.is_stored()) {
    [[maybe_unused]] auto taken = co_await wake.wait(token);
  } else {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Only the time still left is waited for. The timer must stay in scope during the wait, since
    // its token is what ends the wait when no wake comes.
    Deadline timer(ex, clock, next - clock.now(), token);
    [[maybe_unused]] auto woken = co_await wake.wait(timer.token());
  }
  // The wait's own result is dropped because a wake and a timeout both mean another pass; only the
  // caller's token means stop.
  co_return !token.is_cancelled();
}

// Whether `text` is the canonical text of an address of a usable interface of its family.
bool on_usable_interface(const std::string& text, const boost::asio::ip::address& address,
                         const std::vector<PresenceInterface>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const PresenceInterface& i) {
    return i.usable &&
           std::any_of(i.addresses.begin(), i.addresses.end(), [&](const InterfaceAddress& a) {
             return a.address.is_v4() == address.is_v4() &&
                    canonical_address_text(a.address) == text;
           });
  });
}

}  // namespace

LanPresence::LanPresence(Parts parts, TaskHandle task)
    : parts_(std::move(parts)), task_(std::move(task)) {}

LanPresence::~LanPresence() {
  parts_.token.cancel();
  task_.abort();
  // Never waits: when a pass holds the state at this instant, no withdrawal is sent.
  auto guard = parts_.shared->mutex.try_lock();
  // Without a recorded challenge there is nothing to name in the withdrawal.
  if (!guard || !parts_.shared->state.challenge_id) return;
  // Copied while the lock is held, since the state may change once it is released.
  std::string challenge_id = *parts_.shared->state.challenge_id;
  guard->unlock();
  // The withdrawal takes its arguments by value and no token, so it can outlive this object and is
  // not stopped by the cancellation above.
  spawn(parts_.executor,
        withdraw_presence(parts_.session, parts_.certificate_serial, std::move(challenge_id)));
}

// The view shares ownership of the state, but its clock is a plain pointer that the holder must
// not use after the clock is gone.
PresenceView LanPresence::view() const {
  return PresenceView{parts_.shared, parts_.wake, parts_.token.child(), parts_.clock};
}

std::vector<LanEndpoint> own_presence_endpoints(const std::vector<lan::SocketAddress>& addresses,
                                                const std::vector<PresenceInterface>& interfaces) {
  std::vector<LanEndpoint> endpoints;
  for (const auto& socket : addresses) {
    if (socket.port == 0) continue;
    std::string text = canonical_address_text(socket.address);
    if (!parse_presence_address(text)) continue;
    if (!on_usable_interface(text, socket.address, interfaces)) continue;
    endpoints.push_back(LanEndpoint{std::move(text), socket.port});
  }
  return endpoints;
}

Result<std::unique_ptr<LanPresence>> start_presence(const boost::asio::any_io_executor& ex,
                                                    api::ServerSession session,
                                                    PresenceIdentity identity,
                                                    std::vector<PresenceInterface> interfaces,
                                                    const std::vector<lan::SocketAddress>& listen,
                                                    Clock& clock) {
  // The serial is itself a Result; returning its error here is what allows the dereference further
  // down.
  if (!identity.certificate_serial) return identity.certificate_serial.error();
  std::vector<LanEndpoint> endpoints = own_presence_endpoints(listen, interfaces);
  std::sort(endpoints.begin(), endpoints.end(), [](const LanEndpoint& a, const LanEndpoint& b) {
    return a.ip != b.ip ? a.ip < b.ip : a.port < b.port;
  });
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  if (endpoints.size() > kMaxPresenceEndpoints) endpoints.resize(kMaxPresenceEndpoints);

  LanPresence::Parts parts;
  parts.executor = ex;
  // The session and serial are copied before the lambda below moves their sources into the loop;
  // the destructor needs them for the withdrawal.
  parts.session = session;
  parts.certificate_serial = *identity.certificate_serial;
  parts.shared = std::make_shared<SharedPresence>();
  parts.clock = &clock;
  // Captures by reference and moves the locals out, so it can serve one call only, made before
  // this function returns.
  auto make = [&](CancellationToken child) {
    return run_presence(std::move(endpoints), std::move(session), std::move(identity),
                        std::move(interfaces), parts.shared, parts.wake, std::move(child), clock);
  };
  TaskHandle task = TaskHandle::spawn(ex, parts.token, make);
  // The parts are moved only after the spawn, which still reads their token, state and wake
  // signal.
  return std::make_unique<LanPresence>(std::move(parts), std::move(task));
}

boost::asio::awaitable<void> run_presence(std::vector<LanEndpoint> endpoints,
                                          api::ServerSession session, PresenceIdentity identity,
                                          std::vector<PresenceInterface> interfaces,
                                          std::shared_ptr<SharedPresence> shared, WakeSignal wake,
                                          CancellationToken token, Clock& clock) {
  if (token.is_cancelled()) co_return;
  auto context = std::make_shared<const PassContext>(
      PassContext{std::move(endpoints), std::move(session), std::move(identity),
                  std::move(interfaces), std::move(shared), &clock});
  for (;;) {
    // The pass runs under a child token that is cancelled when `token` is, so that it stops
    // at its next wait; the loop does not wait for it then.
    auto make = [&context](CancellationToken child) {
      // The pass receives its own copy of the shared pointer, so a dropped pass that is still
      // unwinding keeps its data after the loop has returned.
      return presence_pass(context, std::move(child));
    };
    auto pass = race_biased(token, make);
    auto ran = co_await std::move(pass);
    if (!ran || token.is_cancelled()) co_return;
    // Measured after the pass, so a pass of 3 seconds makes the next one start 33 seconds after it
    // began.
    const Clock::Instant next = clock.now() + kPresenceInterval;
    const bool go_on = co_await wait_for_next_pass(clock, next, wake, token);
    if (!go_on) co_return;
  }
}

boost::asio::awaitable<void> withdraw_presence(api::ServerSession session, std::string serial,
                                               std::string challenge_id) {
  auto request = presence_request(session, "DELETE",
                                  std::string(kPathPresence) + kWithdrawSerialQuery + serial +
                                      kWithdrawChallengeQuery + challenge_id,
                                  kWithdrawTimeout);
  // The reply head or the failure ends it; the reply is let go unread.
  [[maybe_unused]] auto reply = co_await http::send(std::move(request));
}

boost::asio::awaitable<std::vector<LanRoute>> presence_hints_snapshot(PresenceView view) {
  std::vector<LanRoute> routes;
  if (view.token.is_cancelled()) co_return routes;
  // Cancellation while waiting for the lock also gives an empty list and leaves the hints as they
  // are.
  auto guard = co_await view.shared->mutex.lock(view.token);
  if (!guard) co_return routes;
  std::vector<PresenceHint>& hints = view.shared->state.hints;
  Clock& clock = *view.clock;
  // A hint whose deadline equals the current time is already out. The reference to the hints is
  // valid only under the guard, so the routes are copied before it is released.
  std::erase_if(hints, [&clock](const PresenceHint& hint) { return hint.deadline <= clock.now(); });
  routes.reserve(hints.size());
  for (const auto& hint : hints) routes.push_back(hint.route);
  co_return routes;
}

}  // namespace vessly::rendezvous

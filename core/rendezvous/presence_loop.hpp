#pragma once

// The presence loop: every 30 seconds (counted from the end of the previous pass) the device
// renews its presence lease with the account server, fetches the server's snapshot of the
// account's present devices, checks it and keeps the routes it gives as presence hints with
// local deadlines, for the LAN device search and the sender beside the peers that multicast
// DNS finds. The status and error words of each pass are kept for the LAN diagnostics.
// Releasing the handle stops the loop and withdraws the device's presence from the server.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/rendezvous/presence_lease.hpp"
#include "core/rendezvous/presence_signing.hpp"
#include "core/rendezvous/presence_state.hpp"
#include "core/rendezvous/presence_validation.hpp"

namespace vessly::rendezvous {

// From the end of one pass to the start of the next.
inline constexpr std::chrono::seconds kPresenceInterval{30};
// The withdrawal's whole exchange.
inline constexpr std::chrono::seconds kWithdrawTimeout{1};

// What the presence's readers hold: the shared state, the loop's wake signal (raising it
// starts a pass at once, or as soon as the running one has ended) and a child of the
// presence's token, cancelled once the presence is stopped.
struct PresenceView {
  std::shared_ptr<SharedPresence> shared;
  WakeSignal wake;
  CancellationToken token;
  Clock* clock = nullptr;
};

// The running presence. Made by `start_presence`; released on the runtime thread, it cancels
// the loop and, unless the shared state is locked at that instant, withdraws the last signed
// challenge from the server (a separate task, limited to 1 second). The state stays readable
// through views after that.
class LanPresence {
 public:
  struct Parts {
    boost::asio::any_io_executor executor;
    api::ServerSession session;
    std::string certificate_serial;
    std::shared_ptr<SharedPresence> shared;
    WakeSignal wake;
    CancellationToken token;
    Clock* clock = nullptr;
  };

  // `task` is the loop, running on a child of `parts.token`.
  LanPresence(Parts parts, TaskHandle task);
  ~LanPresence();
  LanPresence(const LanPresence&) = delete;
  LanPresence& operator=(const LanPresence&) = delete;

  const std::shared_ptr<SharedPresence>& shared() const noexcept { return parts_.shared; }
  const WakeSignal& wake() const noexcept { return parts_.wake; }
  const CancellationToken& token() const noexcept { return parts_.token; }
  const TaskHandle& task() const noexcept { return task_; }
  // A view for a reader, with a new child of the presence's token.
  PresenceView view() const;

 private:
  Parts parts_;
  TaskHandle task_;
};

// The listening addresses that presence announces, in the order given: each with a port, a
// canonically printed presence address and an address of
// a usable interface of the same family.
std::vector<LanEndpoint> own_presence_endpoints(const std::vector<lan::SocketAddress>& addresses,
                                                const std::vector<PresenceInterface>& interfaces);

// Starts the presence loop on `ex` for the device's LAN server listening on `listen`: the
// own endpoints (those of `own_presence_endpoints`, sorted by address text and port, without
// repeats, at most eight), the state at "starting", and `run_presence` as a task. Fails with
// the certificate serial's error, starting nothing. Times and waits come from `clock`, which
// must outlive the presence and its task.
Result<std::unique_ptr<LanPresence>> start_presence(const boost::asio::any_io_executor& ex,
                                                    api::ServerSession session,
                                                    PresenceIdentity identity,
                                                    std::vector<PresenceInterface> interfaces,
                                                    const std::vector<lan::SocketAddress>& listen,
                                                    Clock& clock = real_clock());

// The loop: a pass at once, then after each pass has ended the first of, in this order,
// `token` cancelled (the end), 30 seconds passed, `wake` raised. A pass requests a lease
// (when there are own endpoints) and then, whatever became of it, the snapshot; the state is
// updated under its lock: a failed snapshot request sets the status by its HTTP status (401
// "login_required", 403 "rejected", 404 and 405 "unsupported", else "offline"), its error
// word, and empties the hints; a snapshot refused by its check sets "rejected" and
// "server_hints_invalid" and keeps the hints; an accepted one replaces the hints and sets
// "ready" ("no_routed_address" without own endpoints) with the lease's error word. Cancelling
// drops a pass wherever it stands, changing nothing.
boost::asio::awaitable<void> run_presence(std::vector<LanEndpoint> endpoints,
                                          api::ServerSession session, PresenceIdentity identity,
                                          std::vector<PresenceInterface> interfaces,
                                          std::shared_ptr<SharedPresence> shared, WakeSignal wake,
                                          CancellationToken token, Clock& clock);

// DELETE of the device's presence by its certificate serial and last challenge, limited to
// 1 second; the outcome is dropped.
boost::asio::awaitable<void> withdraw_presence(api::ServerSession session, std::string serial,
                                               std::string challenge_id);

// The routes of the hints that have not run out, in order, as copies; the run-out ones are
// removed from the state for good. Nothing once the presence is stopped (the state is then
// left alone). Never fails.
boost::asio::awaitable<std::vector<LanRoute>> presence_hints_snapshot(PresenceView view);

}  // namespace vessly::rendezvous

#pragma once

// The LAN server: receives the transfers that the user's other devices send over the local
// network into the temporary store. One server listens on one address; it accepts TCP
// connections and serves each as its own task (server_connection.hpp) through the router of
// the LAN protocol (router.hpp).
//
// Limits per server: 16 connections and 4 TLS handshakes at once. Both are taken without
// waiting as a connection is accepted: a connection beyond either limit is closed at once,
// before any TLS, and one refused for the handshake limit takes no connection slot.
//
// Accept errors: a transient one (no descriptors or memory left, a connection aborted before
// it was accepted, and the like) is survived after a short pause; only a listener that has
// been closed ends the accept loop, which then ends every connection of the server.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/temporary/temporary_store.hpp"

namespace vessly::lan {

struct LanServerOptions {
  // Every time limit of the server and its connections, and the certificates' "now".
  Clock* clock = &real_clock();
  // The pause after a transient accept error.
  Clock::Duration accept_pause = std::chrono::milliseconds(100);
};

// A running server. Dropping it stops the server: the accept loop ends and every one of its
// connections is closed at once (requests in progress end without an answer). Runtime thread
// only: make it, use it and drop it there.
class LanServer {
 public:
  LanServer(boost::asio::ip::tcp::endpoint local_addr, CancellationToken cancel,
            TaskHandle accept_task, Notifier received);
  LanServer(LanServer&&) noexcept = default;
  LanServer& operator=(LanServer&& other) noexcept;
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;
  ~LanServer();

  // The address the listener is bound to, with the port the system chose for port 0.
  const boost::asio::ip::tcp::endpoint& local_addr() const noexcept { return local_addr_; }
  // Signalled when a completion answers a completed or pinned transfer.
  const Notifier& received() const noexcept { return received_; }
  // Whether the accept loop still runs.
  bool accepting() const noexcept;

 private:
  void stop() noexcept;

  boost::asio::ip::tcp::endpoint local_addr_;
  CancellationToken cancel_;
  TaskHandle accept_task_;
  Notifier received_;
};

// Starts a server for `identity` on `listen` (port 0: the system chooses) on `ex` (the runtime
// thread's executor). Fails, binding nothing, when the server TLS configuration cannot be made;
// fails with the system's error when the address cannot be bound.
Result<LanServer> serve_lan(const boost::asio::any_io_executor& ex, const LanIdentity& identity,
                            std::shared_ptr<TemporaryStore> store,
                            const boost::asio::ip::tcp::endpoint& listen,
                            LanServerOptions options = {});

}  // namespace vessly::lan

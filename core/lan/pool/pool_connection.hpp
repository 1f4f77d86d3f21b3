#pragma once

// What the connection pool needs of one verified connection to a peer, and of whatever makes
// such connections. The pool decides when a connection is made, reused, probed and let go; how
// bytes reach the peer (TCP, TLS, HTTP/1.1) lives behind these two interfaces, so that the
// pool's rules can be exercised against connections that a test scripts.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"

namespace vessly::lan {

// One mutually authenticated connection to one peer device. Shared by the pool's slot and
// whoever leases it; the pool observes it through a weak reference, so a connection the pool
// let go never lingers. Runtime thread only.
class PoolConnection {
 public:
  // Dropping the last reference closes the socket and stops the connection's reader, whatever
  // path let the connection go.
  virtual ~PoolConnection() = default;

  // Whether the connection may carry a request, tested in this order: its closed flag is
  // clear, its reader still runs, the monotonic time lies strictly before its session deadline,
  // and both certificates still pass their checks.
  virtual bool usable() const = 0;

  // Sets the closed flag (for good) and stops the reader, which closes the socket.
  virtual void close() noexcept = 0;

  // One request below the LAN prefix ("/identity", "/transfers/<id>" ...): the reply's JSON
  // value, a code error for an HTTP error status (the connection stays usable), or a plain
  // error after which the connection is closed for good. `token` abandons the request, which
  // also closes the connection. The caller holds a reference to the connection until the
  // request has ended.
  virtual boost::asio::awaitable<Result<nlohmann::json>> request(std::string method,
                                                                 std::string path,
                                                                 std::optional<std::string> body,
                                                                 CancellationToken token) = 0;
};

// Makes new connections along one route: the socket sent out through the route's interface
// (and from its source address), the connection to the route's endpoint, the TLS session with
// the peer's certificate checked as the route's device, and the connection's reader started.
// The pool checks the route before it asks and asks the peer's identity afterwards.
class PeerDialer {
 public:
  virtual ~PeerDialer() = default;

  // A new connection, or the failing step's error. Cancelling `token` abandons the attempt and
  // closes whatever it had opened.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PoolConnection>>> dial(
      LanRoute route, CancellationToken token) = 0;
};

}  // namespace vessly::lan

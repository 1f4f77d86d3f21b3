#pragma once

// The pool's connections over the LAN transport: the socket along the route, the mutually
// authenticated TLS session with the peer's certificate checked as the route's device, and the
// HTTP/1.1 connection with its reader; and the pool made with them for an identity.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/pool/connection_pool.hpp"
#include "core/lan/pool/pool_connection.hpp"
#include "core/lan/transport/client_connection.hpp"

namespace vessly::lan {

// A transport connection held by the pool. Letting it go closes the socket and stops the
// reader at once, even while a request that was cut off still holds the connection.
class TlsPoolConnection final : public PoolConnection {
 public:
  explicit TlsPoolConnection(std::shared_ptr<LanConnection> connection);
  ~TlsPoolConnection() override;

  bool usable() const override;
  void close() noexcept override;
  boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, std::string path,
                                                         std::optional<std::string> body,
                                                         CancellationToken token) override;

  const std::shared_ptr<LanConnection>& transport() const noexcept { return connection_; }

 private:
  std::shared_ptr<LanConnection> connection_;
};

// Dials with the client TLS configuration of `identity`, made afresh for every connection.
// `clock` (the session deadlines and certificate checks) outlives the dialer.
class TlsPeerDialer final : public PeerDialer {
 public:
  TlsPeerDialer(LanIdentity identity, Clock& clock);

  boost::asio::awaitable<Result<std::shared_ptr<PoolConnection>>> dial(
      LanRoute route, CancellationToken token) override;

 private:
  LanIdentity identity_;
  Clock& clock_;
};

// The pool of `identity` (the device no route may name) over TLS connections, under `token`.
std::shared_ptr<ConnectionPool> start_lan_pool(PoolServices services, const LanIdentity& identity,
                                               const CancellationToken& token);

}  // namespace vessly::lan

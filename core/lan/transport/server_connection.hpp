#pragma once

// One accepted connection of a LAN server: the TLS handshake as the server within 3 s, the
// peer's device certificate checked (before any HTTP), the session's deadline worked out, then
// HTTP/1.1 through the router until the peer goes, the connection fails, or the deadline (the
// earlier end of the two certificates) passes, which cuts the connection at once whatever it
// is doing. Every failure ends the connection silently.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/semaphore.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/transport/router.hpp"

namespace vessly::lan {

// The permits are the accept loop's: the handshake permit goes back as soon as the handshake
// has ended (either way), the connection permit when the connection does. `abort` closes the
// connection at once. Runs on the socket's executor (the runtime thread).
boost::asio::awaitable<void> serve_lan_connection(boost::asio::ip::tcp::socket socket,
                                                  LanIdentity identity, TlsConfig tls_config,
                                                  std::shared_ptr<const LanRouter> router,
                                                  Semaphore::Permit connection_permit,
                                                  Semaphore::Permit handshake_permit, Clock& clock,
                                                  CancellationToken abort);

}  // namespace vessly::lan

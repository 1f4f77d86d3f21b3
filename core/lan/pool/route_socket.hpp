#pragma once

// The TCP side of a new peer connection along one route: a socket of the endpoint's family,
// sent out through the route's interface and from its source address, connected, with
// TCP_NODELAY. On Linux a socket is tied to an interface by binding it to the route's source
// address (scoped to the interface for an IPv6 link-local one) and, where the process may, to
// the interface itself (SO_BINDTODEVICE); a loopback route needs neither.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"

namespace vessly::lan {

// The local address a route's socket is bound to: its source with port 0, an IPv6 source in
// fe80::/10 scoped to the route's interface index, any other IPv6 source unscoped. None
// without a source.
std::optional<boost::asio::ip::tcp::endpoint> source_bind_endpoint(const LanRoute& route);

// The peer's address as the connection goes to it, with the IPv6 flow information and scope
// identifier the route gives.
boost::asio::ip::tcp::endpoint peer_endpoint(const LanRoute& route);

// A socket of the endpoint's family, tied to the route's interface and bound to its source
// ("missing interface index" for an interface without an index), connected to the endpoint,
// with TCP_NODELAY set; otherwise the failing call's system error. Cancelling `token`
// abandons the connect and closes the socket.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_route(
    boost::asio::any_io_executor ex, LanRoute route, CancellationToken token);

}  // namespace vessly::lan

#include "core/lan/pool/route_socket.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vessly::lan {
namespace {

namespace ip = boost::asio::ip;
using boost::asio::awaitable;

constexpr char kTextMissingInterfaceIndex[] = "missing interface index";

Error system_error(const boost::system::error_code& ec) { return os_error(std::error_code(ec)); }

bool is_link_local(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// Ties the socket to the interface where the process may: binding to a device needs a
// capability on older kernels, and without it the source address alone steers the socket.
Result<void> bind_to_interface(ip::tcp::socket& socket, const NetworkInterface& interface) {
  if (interface.index == 0) return Error(kTextMissingInterfaceIndex);
  std::string name = interface.name;
  if (name.empty()) {
    char buffer[IF_NAMESIZE] = {};
    if (::if_indextoname(interface.index, buffer) == nullptr) return last_os_error();
    name = buffer;
  }
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    if (errno == EPERM || errno == EACCES) return Result<void>();
    return last_os_error();
  }
  return Result<void>();
}

Result<ip::tcp::socket> open_route_socket(const boost::asio::any_io_executor& ex,
                                          const LanRoute& route) {
  ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(route.endpoint.address.is_v4() ? ip::tcp::v4() : ip::tcp::v6(), ec);
  if (ec) return system_error(ec);
  if (route.interface) {
    if (auto bound = bind_to_interface(socket, *route.interface); !bound) return bound.error();
  }
  if (auto source = source_bind_endpoint(route)) {
    socket.bind(*source, ec);
    if (ec) return system_error(ec);
  }
  return socket;
}

}  // namespace

std::optional<ip::tcp::endpoint> source_bind_endpoint(const LanRoute& route) {
  if (!route.source) return std::nullopt;
  if (route.source->is_v4()) return ip::tcp::endpoint(route.source->to_v4(), 0);
  const ip::address_v6 plain(route.source->to_v6().to_bytes());
  const std::uint32_t scope = is_link_local(plain) && route.interface ? route.interface->index : 0;
  return ip::tcp::endpoint(ip::address_v6(plain.to_bytes(), scope), 0);
}

ip::tcp::endpoint peer_endpoint(const LanRoute& route) {
  ip::tcp::endpoint endpoint(route.endpoint.address, route.endpoint.port);
  if (!route.endpoint.address.is_v4()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(endpoint.data());
    in6->sin6_flowinfo = htonl(route.endpoint.flow_info);
  }
  return endpoint;
}

awaitable<Result<ip::tcp::socket>> connect_route(boost::asio::any_io_executor ex, LanRoute route,
                                                 CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  auto opened = open_route_socket(ex, route);
  if (!opened) co_return opened.error();
  ip::tcp::socket socket = std::move(*opened);

  boost::system::error_code ec;
  {
    // A cancellation closes the socket, which ends the connect.
    const CancelRegistration closes = token.on_cancel([&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    co_await socket.async_connect(peer_endpoint(route),
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (token.is_cancelled()) co_return cancelled_error();
  if (ec) co_return system_error(ec);
  socket.set_option(ip::tcp::no_delay(true), ec);
  if (ec) co_return system_error(ec);
  co_return socket;
}

}  // namespace vessly::lan

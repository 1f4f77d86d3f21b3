/*
 * Checks how a LAN route becomes a connected TCP socket, first as computed addresses and then over
 * real loopback connections. The address tests call the endpoint helpers directly and need no
 * runtime. The socket tests open a kernel listener, run the connect on the runtime thread through
 * `block_on`, and compare a plain snapshot of the socket's options. Expected error texts carry
 * Linux errno numbers, so these tests are tied to that platform.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/async/runtime.hpp"
#include "core/lan/pool/route_socket.hpp"
#include "tests/coordinator/fake_lan.hpp"

namespace vessly::test {
namespace {

namespace ip = boost::asio::ip;
using boost::asio::awaitable;

// Leaves interface and source unset; tests that need them add them to the returned route.
lan::LanRoute route_to(const std::string& endpoint, std::uint16_t port) {
  lan::LanRoute route;
  route.device_id = device(1);
  route.endpoint.address = ip::make_address(endpoint);
  route.endpoint.port = port;
  return route;
}

// Plain values copied out of the socket, which is closed once the coroutine that made it ends.
struct Connected {
  bool ok = false;
  std::string error;
  std::string local_address;
  bool no_delay = false;
  std::string device;  // the interface the socket is bound to, if any
};

awaitable<Connected> connect_and_look(lan::LanRoute route) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto socket = co_await lan::connect_route(ex, std::move(route), CancellationToken::never());
  Connected out;
  if (!socket) {
    out.error = socket.error().text();
    co_return out;
  }
  out.ok = true;
  out.local_address = socket->local_endpoint().address().to_string();
  int flag = 0;
  socklen_t length = sizeof flag;
  ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &flag, &length);
  out.no_delay = flag != 0;
  // Zeroed and one byte longer than the longest interface name, so the text stays terminated. An
  // unbound socket reports length 0, which makes `device` empty; a failed query leaves it empty
  // too.
  char name[IF_NAMESIZE + 1] = {};
  socklen_t name_length = sizeof name;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &name_length) == 0) {
    out.device.assign(name, ::strnlen(name, name_length));
  }
  co_return out;
}

class RouteSocketTest : public ::testing::Test {
 public:
  // A listener on `address` with port 0 that accepts nothing (the kernel completes connects).
  std::uint16_t listen(const char* address) {
    // Replaces any earlier listener, so a port returned by a previous call stops accepting
    // connects.
    acceptor_.emplace(rt_.executor(), ip::tcp::endpoint(ip::make_address(address), 0));
    return acceptor_->local_endpoint().port();
  }
  Connected connect(lan::LanRoute route) {
    return rt_.block_on(connect_and_look(std::move(route)));
  }

  // Declared before the acceptor so that it is destroyed after it: the acceptor uses this
  // runtime's executor.
  RuntimeThread rt_;
  std::optional<ip::tcp::acceptor> acceptor_;
};

TEST(RouteSocketAddressTest, TheSourceIsBoundWithPortZeroAndScopedOnlyWhenLinkLocal) {
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::string bound;  // empty: nothing is bound
    std::uint32_t scope;
  };
  // The /10 prefix fixes only the top ten bits, so link-local runs from fe80 to febf; fd00 lies
  // outside it and gets no scope.
  const Case cases[] = {
      {"no source", std::nullopt, "", 0},
      {"IPv4", "192.168.1.10", "192.168.1.10", 0},
      {"IPv6 link-local", "fe80::1", "fe80::1%7", 7},
      {"IPv6 link-local, upper part of fe80::/10", "febf::1", "febf::1%7", 7},
      {"IPv6 global", "2001:db8::1", "2001:db8::1", 0},
      {"IPv6 unique local", "fd00::5", "fd00::5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lan::LanRoute route = route_to("192.168.1.20", 4000);
    // Every case has index 7, so a scope of 0 comes from the kind of address and not from a
    // missing index.
    route.interface = lan::NetworkInterface{"eth0", 7};
    if (c.source) route.source = ip::make_address(*c.source);
    auto bound = lan::source_bind_endpoint(route);
    if (c.bound.empty()) {
      EXPECT_FALSE(bound);
      continue;
    }
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->port(), 0);
    EXPECT_EQ(bound->address().to_string(), c.bound);
    // IPv4 addresses have no scope id, so that row's `scope` is not compared.
    if (bound->address().is_v6()) {
      EXPECT_EQ(bound->address().to_v6().scope_id(), c.scope);
    }
  }
}

TEST(RouteSocketAddressTest, ThePeerEndpointKeepsFlowInformationAndScope) {
  lan::LanRoute route;
  route.endpoint.address = ip::address_v6(ip::make_address_v6("fe80::2").to_bytes(), 3);
  route.endpoint.port = 5000;
  route.endpoint.flow_info = 0x12345;
  const auto endpoint = lan::peer_endpoint(route);
  // Asio has no accessor for flow information, so the raw structure is read. Flow information and
  // port are in network byte order, the scope id in host order.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
  EXPECT_EQ(ntohl(in6->sin6_flowinfo), 0x12345u);
  EXPECT_EQ(in6->sin6_scope_id, 3u);
  EXPECT_EQ(ntohs(in6->sin6_port), 5000);
}

TEST_F(RouteSocketTest, ALoopbackRouteConnectsWithoutInterfaceOverBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const auto port = listen(address);
    auto connected = connect(route_to(address, port));
    ASSERT_TRUE(connected.ok) << connected.error;
    EXPECT_TRUE(connected.no_delay);
    EXPECT_EQ(connected.device, "");
  }
}

TEST_F(RouteSocketTest, ARouteWithInterfaceAndSourceLeavesFromThem) {
  const auto port = listen("127.0.0.1");
  lan::LanRoute route = route_to("127.0.0.1", port);
  // The index is looked up because the kernel assigns it.
  route.interface = lan::NetworkInterface{"lo", ::if_nametoindex("lo")};
  route.source = ip::make_address("127.0.0.1");
  auto connected = connect(route);
  ASSERT_TRUE(connected.ok) << connected.error;
  EXPECT_EQ(connected.local_address, "127.0.0.1");
  EXPECT_TRUE(connected.no_delay);
  // Tied to the device where the process may (always as root).
  if (::geteuid() == 0) {
    EXPECT_EQ(connected.device, "lo");
  }
  // Without root the bind to the device may be refused, and the connection must still succeed;
  // only a different device is wrong.
  EXPECT_TRUE(connected.device.empty() || connected.device == "lo") << connected.device;
}

TEST_F(RouteSocketTest, FailuresAreTheSystemsOrTheMissingIndex) {
  lan::LanRoute unindexed = route_to("127.0.0.1", listen("127.0.0.1"));
  // Index 0 never names a real interface.
  unindexed.interface = lan::NetworkInterface{"lo", 0};
  unindexed.source = ip::make_address("127.0.0.1");
  EXPECT_EQ(connect(unindexed).error, "missing interface index");

  // Taking a port and then dropping its listener gives a number that was just free, so the connect
  // is refused.
  const auto closed = listen("127.0.0.1");
  acceptor_.reset();
  EXPECT_EQ(connect(route_to("127.0.0.1", closed)).error, "Connection refused (os error 111)");

  lan::LanRoute foreign_source = route_to("127.0.0.1", listen("127.0.0.1"));
  foreign_source.interface = lan::NetworkInterface{"lo", ::if_nametoindex("lo")};
  // An address reserved for documentation, which the host is not expected to own. The listener is
  // live and the index valid, so the error comes from binding the source.
  foreign_source.source = ip::make_address("192.0.2.1");
  EXPECT_EQ(connect(foreign_source).error, "Cannot assign requested address (os error 99)");
}

}  // namespace
}  // namespace vessly::test

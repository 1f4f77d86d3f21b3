// The server's HTTP service over a local socket pair whose buffers are made small, so that a
// peer that stops reading stalls the service's writes at once.

#include "core/lan/transport/http_service.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tests/lan/router_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;
using Socket = boost::asio::local::stream_protocol::socket;

awaitable<int> serve_until_cut(Socket& server, std::shared_ptr<const lan::LanRouter> router,
                               Clock& clock) {
  co_await lan::http_service::serve_http_requests(server, std::move(router), clock,
                                                  CancellationToken());
  co_return 0;
}

awaitable<int> send_requests(Socket& client, std::string bytes) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(client, boost::asio::buffer(bytes),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return 0;
}

TEST_F(RouterTest, APeerThatStopsReadingIsCutWhenAnAnswerWaitsThirtySecondsToBeWritten) {
  ManualClock clock;
  Socket server(rt_.executor());
  Socket client(rt_.executor());
  boost::asio::local::connect_pair(server, client);
  const int small = 4096;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "GET /lan/v1/identity HTTP/1.1\r\n\r\n";
  auto sent = boost::asio::co_spawn(rt_.executor(), send_requests(client, std::move(many)),
                                    boost::asio::use_future);
  auto served = boost::asio::co_spawn(rt_.executor(), serve_until_cut(server, router_, clock),
                                      boost::asio::use_future);
  // With nothing read, the service can only be waiting to write; each 30 seconds cut the
  // write that waits then.
  for (int i = 0; i < 5 && served.wait_for(0s) != std::future_status::ready; ++i) {
    ASSERT_TRUE(wait_for([&] { return on_runtime([&clock] { return clock.sleepers(); }) >= 2; }));
    on_runtime([&clock] {
      clock.advance(30s);
      return 0;
    });
    served.wait_for(1s);
  }
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  on_runtime([&client] {
    client.close();
    return 0;
  });
  sent.wait();
}

}  // namespace
}  // namespace vessly::test

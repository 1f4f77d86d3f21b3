#include "core/lan/transport/server_connection.hpp"

#include <openssl/ssl.h>

#include <string>
#include <utility>

#include <boost/asio/ssl/stream.hpp>

#include "core/base/async/deadline.hpp"
#include "core/lan/transport/http_service.hpp"

namespace vessly::lan {

namespace asio = boost::asio;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> serve_lan_connection(asio::ip::tcp::socket socket, LanIdentity identity,
                                           TlsConfig tls_config,
                                           std::shared_ptr<const LanRouter> router,
                                           Semaphore::Permit connection_permit,
                                           Semaphore::Permit handshake_permit, Clock& clock,
                                           CancellationToken abort) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream stream(std::move(socket), *tls_config);
  auto aborted = abort.on_cancel([&stream] { http_service::close_stream(stream); });

  error_code ec;
  {
    Deadline handshake(ex, clock, kHandshakeTimeout, abort);
    auto cut = handshake.token().on_cancel([&stream] { http_service::close_stream(stream); });
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  handshake_permit.release();
  if (ec || abort.is_cancelled()) co_return;

  // The client's own certificate; the chain above it was checked by the handshake.
  X509* peer = SSL_get0_peer_certificate(stream.native_handle());
  if (peer == nullptr) co_return;
  // The session check begins with the device certificate check of the peer (any device of the
  // account and server instance), then takes the earlier end of the two certificates.
  const auto session_end = check_session_certificates(identity, peer, clock);
  if (!session_end) co_return;

  Deadline session(ex, clock, *session_end - clock.now(), abort);
  auto expired = session.token().on_cancel([&stream] { http_service::close_stream(stream); });
  co_await http_service::serve_http_requests(stream, std::move(router), clock, session.token());
  http_service::close_stream(stream);
  connection_permit.release();
}

}  // namespace vessly::lan

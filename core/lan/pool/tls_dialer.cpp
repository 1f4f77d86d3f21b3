#include "core/lan/pool/tls_dialer.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/pool/route_socket.hpp"

namespace vessly::lan {

TlsPoolConnection::TlsPoolConnection(std::shared_ptr<LanConnection> connection)
    : connection_(std::move(connection)) {}

TlsPoolConnection::~TlsPoolConnection() { connection_->close(); }

bool TlsPoolConnection::usable() const { return connection_->usable(); }

void TlsPoolConnection::close() noexcept { connection_->close(); }

boost::asio::awaitable<Result<nlohmann::json>> TlsPoolConnection::request(
    std::string method, std::string path, std::optional<std::string> body,
    CancellationToken token) {
  co_return co_await lan_request(connection_, std::move(method), std::move(path), std::move(body),
                                 std::move(token));
}

TlsPeerDialer::TlsPeerDialer(LanIdentity identity, Clock& clock)
    : identity_(std::move(identity)), clock_(clock) {}

boost::asio::awaitable<Result<std::shared_ptr<PoolConnection>>> TlsPeerDialer::dial(
    LanRoute route, CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto socket = co_await connect_route(ex, route, token);
  if (!socket) co_return socket.error();
  auto config = lan_client_tls_config(identity_);
  if (!config) co_return config.error();
  auto connection = co_await open_lan_connection(std::move(*socket), identity_, std::move(*config),
                                                 route.device_id, clock_, token);
  if (!connection) co_return connection.error();
  co_return std::static_pointer_cast<PoolConnection>(
      std::make_shared<TlsPoolConnection>(std::move(*connection)));
}

std::shared_ptr<ConnectionPool> start_lan_pool(PoolServices services, const LanIdentity& identity,
                                               const CancellationToken& token) {
  auto dialer = std::make_shared<TlsPeerDialer>(identity, *services.clock);
  return start_lan_pool(std::move(services), identity.device_id, std::move(dialer), token);
}

}  // namespace vessly::lan

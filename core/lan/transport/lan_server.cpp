/*
 * Binds a TCP listener and turns each connection it takes into a task of its own, bounded by two
 * semaphores. serve_lan makes the TLS configuration, the bound socket and the shared router, then
 * spawns run_lan_accept_loop with them. The LanServer it returns holds that loop's token and task
 * handle, and stopping goes through both. Connections run under a child of the loop's token, so
 * they end with the loop whichever way it ends.
 */
#include "core/lan/transport/lan_server.hpp"

#include <utility>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/semaphore.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/transport/handlers.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/lan/transport/router.hpp"
#include "core/lan/transport/server_connection.hpp"

namespace vessly::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Listener = std::shared_ptr<tcp::acceptor>;

Error socket_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error::msg(ec.message());
}

// A listener that is gone: nothing more will come from it.
bool listener_closed(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// The listener, identity, TLS configuration and router are held by value in the coroutine frame,
// but the clock is a reference and must outlive the loop.
asio::awaitable<void> run_lan_accept_loop(Listener listener, LanIdentity identity,
                                          TlsConfig tls_config,
                                          std::shared_ptr<const LanRouter> router, Clock& clock,
                                          Clock::Duration pause, CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  Semaphore connection_slots(kConnectionSlots);
  Semaphore handshake_slots(kHandshakeSlots);
  // The connections of this server: all of them end with the loop.
  const CancellationToken connections = token.child();
  // Closing the listener completes a pending async_accept with an error; without it a cancelled
  // loop would stay suspended until the next connection.
  auto stopped = token.on_cancel([&listener] {
    error_code ignored;
    listener->close(ignored);
  });

  while (!token.is_cancelled()) {
    error_code ec;
    tcp::socket socket =
        co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Tested before `ec`, because a cancellation can show up either as an accept error or beside a
    // connection just taken; such a socket closes as it leaves scope.
    if (token.is_cancelled()) break;
    if (ec) {
      if (listener_closed(ec)) break;
      // Out of descriptors, memory or buffers, or a connection that went before it was
      // taken: the listener itself is fine.
      auto paused = co_await clock.sleep_for(pause, token);
      // Without the pause, a lasting shortage would fail every accept at once and spin the loop.
      if (!paused) break;
      continue;
    }
    // Answers are small and follow a request at once.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_permit = connection_slots.try_acquire();
    if (!connection_permit) {
      close_socket(socket);
      continue;
    }
    // Leaving through `continue` destroys connection_permit and so gives its slot back: with 4
    // handshakes under way and 6 connections held, the next one is closed and 6 stay held.
    auto handshake_permit = handshake_slots.try_acquire();
    if (!handshake_permit) {
      close_socket(socket);
      continue;
    }
    // Both permits move into the connection's call, so its slots stay taken after this iteration's
    // locals are gone.
    TaskHandle::spawn(ex, connections, [&](CancellationToken abort) {
      return serve_lan_connection(std::move(socket), identity, tls_config, router,
                                  std::move(*connection_permit), std::move(*handshake_permit),
                                  clock, std::move(abort));
    });
  }
  // Needed when the loop ended on a closed listener: `token` is not cancelled then, so its child
  // would not be either.
  connections.cancel();
  error_code ignored;
  listener->close(ignored);
}

}  // namespace

LanServer::LanServer(tcp::endpoint local_addr, CancellationToken cancel, TaskHandle accept_task,
                     Notifier received)
    : local_addr_(std::move(local_addr)),
      cancel_(std::move(cancel)),
      accept_task_(std::move(accept_task)),
      received_(std::move(received)) {}

// The server being replaced is stopped first, or its loop would run on with nothing left to stop
// it; the self-check keeps a self-assignment from stopping a live server.
LanServer& LanServer::operator=(LanServer&& other) noexcept {
  if (this != &other) {
    stop();
    local_addr_ = std::move(other.local_addr_);
    cancel_ = std::move(other.cancel_);
    accept_task_ = std::move(other.accept_task_);
    received_ = std::move(other.received_);
  }
  return *this;
}

LanServer::~LanServer() { stop(); }

void LanServer::stop() noexcept {
  cancel_.cancel();
  accept_task_.abort();
}

bool LanServer::accepting() const noexcept { return accept_task_ && !accept_task_.finished(); }

Result<LanServer> serve_lan(const asio::any_io_executor& ex, const LanIdentity& identity,
                            std::shared_ptr<TemporaryStore> store, const tcp::endpoint& listen,
                            LanServerOptions options) {
  auto tls_config = lan_server_tls_config(identity);
  if (!tls_config) return tls_config.error();

  auto listener = std::make_shared<tcp::acceptor>(ex);
  error_code ec;
  // Each step runs only while `ec` is clear, so the first failure is the one reported. Both
  // options are set before bind, where they take effect.
  listener->open(listen.protocol(), ec);
  if (!ec && listen.protocol() == tcp::v6()) listener->set_option(asio::ip::v6_only(true), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(listen, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return socket_error(ec);
  const tcp::endpoint local_addr = listener->local_endpoint(ec);
  if (ec) {
    error_code ignored;
    listener->close(ignored);
    return socket_error(ec);
  }

  LanServerState state = make_lan_server_state(std::move(store));
  // Taken out before `state` is moved into the router on the next line.
  Notifier received = state.received;
  auto router = std::make_shared<const LanRouter>(identity.device_id, std::move(state));
  CancellationToken cancel;
  // Bound to the clock itself, since `options` is gone once this function returns while the loop
  // runs on.
  Clock& clock = *options.clock;
  TaskHandle accept_task = TaskHandle::spawn(ex, cancel, [&](CancellationToken token) {
    return run_lan_accept_loop(listener, identity, *tls_config, router, clock, options.accept_pause,
                               std::move(token));
  });
  return LanServer(local_addr, std::move(cancel), std::move(accept_task), std::move(received));
}

}  // namespace vessly::lan

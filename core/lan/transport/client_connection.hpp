#pragma once

// The client half of the LAN transport: one mutually authenticated TLS connection to a peer's
// LAN server (`LanConnection`), the task that reads it, and one request on it (`lan_request`).
//
// A connection carries one request at a time, under its sender lock. Its reader runs for the
// connection's whole life: it hands each reply to the request waiting for it, and it ends when
// the peer closes, the connection fails, bytes arrive that no request asked for, or the
// session deadline (the earlier end of the two certificates) passes. A connection whose reader
// has ended, or whose closed flag is set, is never used again. Dropping the last reference to a
// connection closes its socket and stops its reader.
//
// Runtime thread only.

#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/identity/lan_tls.hpp"

namespace vessly::lan {

inline constexpr char kTextClosedOrExpired[] = "closed or expired TLS connection";
inline constexpr char kTextDeadlineElapsed[] = "deadline has elapsed";
inline constexpr char kTextLengthLimitExceeded[] = "length limit exceeded";
inline constexpr char kTextConnectionNotReady[] = "connection was not ready";
inline constexpr char kTextConnectionClosed[] = "connection closed before the reply was complete";
inline constexpr char kTextMissingPeerCertificate[] = "missing peer certificate";
inline constexpr char kTextTlsHandshakeEof[] = "tls handshake eof";
inline constexpr char kTextInvalidMethod[] = "invalid HTTP method";
inline constexpr char kTextInvalidTarget[] = "invalid request target";
inline constexpr char kTextInvalidHost[] = "invalid host header";

namespace client_detail {
struct Link;
}

class LanConnection {
 public:
  LanConnection(LanIdentity identity, std::shared_ptr<X509> peer_certificate, std::string host,
                Clock::Instant session_deadline, Clock& clock,
                std::shared_ptr<client_detail::Link> link);
  LanConnection(const LanConnection&) = delete;
  LanConnection& operator=(const LanConnection&) = delete;
  // Closes the socket and stops the reader.
  ~LanConnection();

  const LanIdentity& identity() const noexcept { return identity_; }
  // The certificate the peer presented: DER, and parsed for the checks before each request.
  const std::string& peer_certificate() const noexcept { return peer_certificate_der_; }
  const X509* peer_x509() const noexcept { return peer_certificate_.get(); }
  // "d-<peer device id>.vessly.local": the TLS server name and the requests' host header.
  const std::string& host() const noexcept { return host_; }
  Clock::Instant session_deadline() const noexcept { return session_deadline_; }
  Clock& clock() const noexcept { return clock_; }

  // Whether the connection may carry a request: its closed flag is clear, its reader runs,
  // the session deadline lies ahead and both certificates still pass their checks.
  bool usable() const;
  bool closed() const noexcept { return closed_.load(); }
  bool reader_running() const noexcept;
  // Sets the closed flag (for good) and stops the reader, which closes the socket.
  void close() noexcept;

  // Starts the reader; done once by `open_lan_connection`.
  void start_reader(const boost::asio::any_io_executor& ex);

  AsyncMutex& sender() noexcept { return sender_; }
  client_detail::Link& link() noexcept { return *link_; }

 private:
  LanIdentity identity_;
  std::shared_ptr<X509> peer_certificate_;
  std::string peer_certificate_der_;
  std::string host_;
  Clock::Instant session_deadline_;
  Clock& clock_;
  std::shared_ptr<client_detail::Link> link_;
  AsyncMutex sender_;
  std::atomic<bool> closed_{false};
  TaskHandle reader_;
};

// Makes a connection to device `device_id` over `socket`, already connected to one of its
// addresses: the TLS handshake as the client (the peer's chain checked against the account's
// CA for the name "d-<device_id>.vessly.local"), the peer's certificate checked as that
// device's, the session deadline, and the reader started. Fails with the TLS layer's error
// ("tls handshake eof" when the peer closes during it), "missing peer certificate", or the
// certificate checks' texts. Cancelling `token` abandons it and closes the socket.
boost::asio::awaitable<Result<std::shared_ptr<LanConnection>>> open_lan_connection(
    boost::asio::ip::tcp::socket socket, LanIdentity identity, TlsConfig client_config,
    std::string device_id, Clock& clock, CancellationToken token = CancellationToken::never());

// One request: `method` to "/lan/v1" + `path` with `body` (sent as it is: "application/
// octet-stream" for "PUT", "application/json" otherwise). The reply's body (at most 65,536
// bytes) is read as JSON before its status is looked at; a 2xx status answers that value, any
// other the code error of the status (404 "NOT_FOUND", 409 "CONFLICT", 410 "EXPIRED", 413
// "TOO_LARGE", 503 "TEMPORARY_QUOTA", others "PEER_UNAVAILABLE"), which leaves the connection
// usable. A failed certificate check, a time-out (30 s, never past the session deadline), a
// transport failure, a reply too large or not JSON, or `token` cancelled while the request is
// under way closes the connection for good. A connection that is not usable fails with
// "closed or expired TLS connection" and sends nothing.
boost::asio::awaitable<Result<nlohmann::json>> lan_request(
    std::shared_ptr<LanConnection> connection, std::string method, std::string path,
    std::optional<std::string> body, CancellationToken token = CancellationToken::never());

}  // namespace vessly::lan

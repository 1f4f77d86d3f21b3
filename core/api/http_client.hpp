#pragma once

// The HTTP/1.1 client of the account server: plain http and https (system trust roots, server
// name indication and host-name verification), a connection time-out, a whole-request time
// limit, no redirects (a 3xx reply is returned as it is), streamed reply bodies, and a small
// pool of keep-alive connections per client.
//
// A request runs on one connection at a time; a connection is taken from the pool only when
// it is idle, and a new one is opened when none is, so a long poll never holds up a short
// request. A request is sent a second time, on a new connection, only when it failed on a
// reused idle connection with an end of stream or a reset before any byte of the reply: the
// server had closed that connection. Nothing else is ever resent.
//
// Requests are sent and replies read on the runtime thread (the io_context that awaits them),
// and replies are let go before that io_context is destroyed. A client may be made and let go
// on any thread: its idle connections belong to the io_context they were opened on, are closed
// there, and go with it.
//
// Header values marked sensitive (the bearer token) never appear in an error text, and no
// header value does: errors name the server's host and port and what went wrong.

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vessly::http {

// Texts of the client's own failures. The "{}" is the server's "host:port".
inline constexpr char kTextUnsupportedScheme[] = "unsupported URL scheme";
inline constexpr char kTextInvalidHeaderName[] = "invalid header name";
inline constexpr char kTextInvalidHeaderValue[] = "invalid header value";
inline constexpr char kTextConnectTimedOut[] = "connection to {} timed out";
inline constexpr char kTextRequestTimedOut[] = "request to {} timed out";
inline constexpr char kTextBodyTooLarge[] = "reply body larger than {} bytes";

struct ClientSettings {
  // Resolving the host, the TCP connection and the TLS handshake together.
  Clock::Duration connect_timeout = std::chrono::seconds(3);
  // The whole request (connection, request, reply and body) unless the request sets its own.
  Clock::Duration request_timeout = std::chrono::seconds(5);
  // Idle keep-alive connections kept for reuse, and how long one is kept.
  std::size_t max_idle_connections = 4;
  Clock::Duration idle_timeout = std::chrono::seconds(30);
};

class HttpClient;
class HttpRequest;
class HttpResponse;

namespace detail {
struct ResponseState;
struct ClientAccess;
}  // namespace detail

struct HttpHeader {
  std::string name;
  std::string value;
  // Never shown in diagnostics or error texts.
  bool sensitive = false;
};

// A request body read from a file when it is sent: `length` bytes from `offset`. The file must
// hold them; it is read again when the request is resent.
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One request, not yet sent. A request that could not be built (a URL that does not parse, a
// header value that cannot stand in a header) carries its error and fails when sent.
class HttpRequest {
 public:
  const std::string& method() const noexcept { return method_; }
  // The URL it goes to; nothing when the request carries an error from its URL.
  const std::optional<Url>& url() const noexcept { return url_; }
  const std::vector<HttpHeader>& headers() const noexcept { return headers_; }
  // The error the request carries, if any.
  const std::optional<Error>& error() const noexcept { return error_; }

  // Appends a header. A name that is not an HTTP token, or a value holding bytes other than
  // visible ASCII, space and tab, makes the request carry an error. Host and Content-Length
  // are the client's own: given here they are not sent.
  void add_header(std::string name, std::string value, bool sensitive = false);
  // The limit of the whole request, replacing the client's default for this request.
  void set_timeout(Clock::Duration timeout) { timeout_ = timeout; }
  const std::optional<Clock::Duration>& timeout() const noexcept { return timeout_; }
  // The body, sent with its Content-Length. Content-Type is the caller's header.
  void set_body(std::string bytes) { body_ = std::move(bytes); }
  void set_file_body(FileRange range) { body_ = std::move(range); }
  // Makes the request carry `error` (the first one stays).
  void fail(Error error);

 private:
  friend class HttpClient;
  friend struct detail::ClientAccess;
  HttpRequest(std::shared_ptr<HttpClient> client, std::string method, Result<Url> url);

  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::optional<Url> url_;
  std::vector<HttpHeader> headers_;
  std::optional<Clock::Duration> timeout_;
  std::variant<std::monostate, std::string, FileRange> body_;
  std::optional<Error> error_;
};

// A reply whose head has arrived. The body is read by the caller, piece by piece or whole,
// within the request's time limit; until it has been read to its end the reply holds its
// connection, and a reply let go before that closes the connection. A reply read to its end
// hands a keep-alive connection back to the pool.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const noexcept;
  // The first header of that name (any letter case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
  // Whether the whole body has been read (a reply without a body has been at once).
  bool body_complete() const noexcept;

  // The next piece of the body as it arrives (at most 64 KiB); empty at the end of the body.
  // The text stays valid until the next read or until the reply goes.
  boost::asio::awaitable<Result<std::string_view>> read_chunk();
  // The rest of the body; fails with kTextBodyTooLarge (and closes the connection) as soon as
  // it is longer than `limit` bytes.
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit);

 private:
  friend struct detail::ClientAccess;
  explicit HttpResponse(std::shared_ptr<detail::ResponseState> state);
  std::shared_ptr<detail::ResponseState> state_;
};

// A request whose head and body have been written to its connection, its reply not read yet.
// The body is handed back (the bytes are no longer needed), and from here on the request is
// never sent again: a connection that turns out to be closed fails the request instead of
// carrying it once more. Let go without `reply()`, it closes its connection.
class SentRequest {
 public:
  SentRequest(SentRequest&&) noexcept;
  SentRequest& operator=(SentRequest&&) noexcept;
  ~SentRequest();

  // The body's bytes, for the caller to use again (empty for a file body or none); once.
  std::string take_body() noexcept { return std::move(body_); }
  // Waits for the head of the reply, as `send` does; once.
  boost::asio::awaitable<Result<HttpResponse>> reply();

 private:
  friend struct detail::ClientAccess;
  SentRequest(std::shared_ptr<detail::ResponseState> state, std::string body, bool head_only);
  std::shared_ptr<detail::ResponseState> state_;
  std::string body_;
  bool head_only_ = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // A client with its TLS set-up: the system's trust roots (OpenSSL's default paths, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR), peer verification, TLS 1.2 or later, key exchange
  // on X25519 or P-256. Fails with the TLS library's error.
  static Result<std::shared_ptr<HttpClient>> create(ClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientSettings& settings() const noexcept;

  // A request of `method` ("GET", "PUT" ...) for the absolute http or https URL `url`.
  HttpRequest request(std::string method, std::string_view url);
  HttpRequest request(std::string method, Result<Url> url);

  // Idle connections in the pool now (for tests and diagnostics).
  std::size_t idle_connections() const;

 private:
  friend struct detail::ClientAccess;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `request` and waits for the head of the reply. Fails with the request's own error, a
// transport error (resolution, connection, TLS, time limit, connection lost) or "CANCELLED"
// when `token` is cancelled first; a cancelled request closes its connection, and so does
// cancelling the token while the reply's body is being read.
boost::asio::awaitable<Result<HttpResponse>> send(
    HttpRequest request, CancellationToken token = CancellationToken::never());

// Sends `request` up to the end of its body and returns without waiting for the reply, so that
// the caller can use the time the server takes (and the body's bytes) for other work. A write
// that fails on a reused idle connection closed by the server is sent once more on a new one,
// as `send` does; after that the request goes only once. Fails as `send` does.
boost::asio::awaitable<Result<SentRequest>> start(
    HttpRequest request, CancellationToken token = CancellationToken::never());

}  // namespace vessly::http

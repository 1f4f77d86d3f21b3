#include "core/api/http_client.hpp"

#include "core/base/async/deadline.hpp"
#include "core/base/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace vessly::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Each read of a reply body hands over at most this much.
constexpr std::size_t kChunkBytes = 64 * 1024;
// A file body is read and sent in pieces of this size.
constexpr std::size_t kFileBodyPiece = 64 * 1024;
// The reply's status line and headers together.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr char kKeyExchangeGroups[] = "X25519:P-256";

constexpr char kTextTlsSetupFailed[] = "TLS set-up failed: {}";
constexpr char kTextUrlWithoutHost[] = "URL without a host";
constexpr char kTextInvalidMethod[] = "invalid request method";
constexpr char kTextResolveFailed[] = "could not resolve {}: {}";
constexpr char kTextConnectFailed[] = "could not connect to {}: {}";
constexpr char kTextTlsFailed[] = "TLS handshake with {} failed: {}";
constexpr char kTextSendFailed[] = "sending the request to {} failed: {}";
constexpr char kTextReplyFailed[] = "reading the reply from {} failed: {}";
constexpr char kTextBodyFileFailed[] = "reading the request body from its file failed: {}";
constexpr char kTextBodyFileShort[] = "the request body's file ended early";
constexpr char kTextReplyClosed[] = "the reply's connection is closed";

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

// Where a request goes, worked out from its URL.
struct Target {
  bool tls = false;
  // The host for resolving and for the certificate check: an IPv6 literal without brackets.
  std::string host;
  bool host_is_ip = false;
  std::uint16_t port = 0;
  // "host:port" for error texts (an IPv6 literal in brackets).
  std::string authority;
  // The pool's key: connections are shared only between requests to the same origin.
  std::string origin;
  std::string host_header;
  std::string request_target;
};

Result<Target> make_target(const Url& url) {
  Target t;
  if (url.scheme() == "https") {
    t.tls = true;
  } else if (url.scheme() != "http") {
    return Error(kTextUnsupportedScheme);
  }
  std::string host = url.hostname();
  if (host.empty()) return Error(kTextUrlWithoutHost);
  t.port = url.port_number().value_or(t.tls ? 443 : 80);
  t.authority = fmt::format("{}:{}", host, t.port);
  t.origin = fmt::format("{}://{}", url.scheme(), t.authority);
  if (host.front() == '[' && host.back() == ']') {
    t.host = host.substr(1, host.size() - 2);
    t.host_is_ip = true;
  } else {
    error_code ec;
    asio::ip::make_address_v4(host, ec);
    t.host_is_ip = !ec;
    t.host = std::move(host);
  }
  t.host_header = url.host();
  t.request_target = url.pathname();
  if (url.query()) t.request_target += "?" + *url.query();
  return t;
}

bool method_sends_empty_length(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The request line and headers; Host and Content-Length are the client's.
std::string request_head(const HttpRequest& request, const Target& target,
                         std::optional<std::uint64_t> body_length) {
  std::string head;
  head.reserve(256);
  head += request.method();
  head += ' ';
  head += target.request_target;
  head += " HTTP/1.1\r\nHost: ";
  head += target.host_header;
  head += "\r\n";
  for (const auto& h : request.headers()) {
    if (iequals(h.name, "host") || iequals(h.name, "content-length")) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (body_length) {
    head += fmt::format("Content-Length: {}\r\n", *body_length);
  } else if (method_sends_empty_length(request.method())) {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

// What a server's close of an idle keep-alive connection looks like to the next request.
bool closed_by_peer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// A file opened for one request body; closed when it goes.
class BodyFile {
 public:
  explicit BodyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), errno_(fd_ < 0 ? errno : 0) {}
  ~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int open_errno() const noexcept { return errno_; }
  // Reads exactly `out.size()` bytes at `offset`.
  Result<void> read_at(std::uint64_t offset, std::string& out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const auto n = ::pread(fd_, out.data() + done, out.size() - done,
                             static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::msg(fmt::format(kTextBodyFileFailed, os_error_text(errno)));
      }
      if (n == 0) return Error(kTextBodyFileShort);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  int errno_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections and the pool

namespace {

class Connection {
 public:
  Connection(const asio::any_io_executor& ex, asio::ssl::context& tls_context, const Target& t)
      : tls(t.tls), origin(t.origin), authority(t.authority) {
    if (tls) {
      secure.emplace(ex, tls_context);
    } else {
      plain.emplace(ex);
    }
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*secure) : *plain; }
  // Cancels whatever runs on it and closes the socket.
  void close() noexcept { lowest().close(); }

  const bool tls;
  const std::string origin;
  const std::string authority;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::optional<beast::tcp_stream> plain;
  // Bytes read from the stream and not yet parsed.
  beast::flat_buffer buffer;
  // Taken from the pool rather than opened for this request.
  bool reused = false;
};

// An idle connection, owned by the coroutine that keeps it (and so by the io_context); the
// pool holds it weakly. Taking it out wakes that coroutine, which then ends.
struct Parked {
  explicit Parked(std::unique_ptr<Connection> c)
      : conn(std::move(c)), timer(conn->lowest().get_executor()) {}
  std::unique_ptr<Connection> conn;
  asio::steady_timer timer;
};

// Keeps `parked` until the idle time is over, the server closes it (or sends something
// unasked), or it is taken; whatever is still held then is closed.
asio::awaitable<void> keep_idle(std::shared_ptr<Parked> parked, Clock::Duration idle_timeout) {
  if (!parked->conn) co_return;
  parked->timer.expires_after(idle_timeout);
  error_code ec;
  co_await parked->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (parked->conn) parked->conn->close();
  parked->conn.reset();
}

// Ends the keeping of `parked` as soon as its socket turns readable: an idle connection reads
// only its end.
void watch_idle(const std::shared_ptr<Parked>& parked) {
  std::weak_ptr<Parked> weak = parked;
  parked->conn->lowest().socket().async_wait(tcp::socket::wait_read, [weak](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto p = weak.lock()) p->timer.cancel();
  });
}

// Holds the connection weakly: a job that never runs (its io_context shutting down) must not
// be the last owner of a socket, which would then outlive its service.
std::function<void()> release_parked(std::weak_ptr<Parked> weak) {
  return [weak = std::move(weak)] {
    if (auto parked = weak.lock()) {
      parked->conn.reset();
      parked->timer.cancel();
    }
  };
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(ClientSettings s) : settings(s), tls(asio::ssl::context::tls_client) {}
  // The idle connections are closed on their own executor: the last holder of a client may
  // let it go on another thread. Once that io_context is gone, so are they.
  ~Impl() {
    for (auto& weak : idle) {
      if (auto parked = weak.lock()) {
        const auto ex = parked->timer.get_executor();
        parked.reset();
        asio::post(ex, release_parked(weak));
      }
    }
  }

  void purge() {
    std::erase_if(idle, [](const std::weak_ptr<Parked>& weak) {
      auto parked = weak.lock();
      return !parked || !parked->conn;
    });
  }

  // The most recently parked idle connection to `origin`, if any.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    purge();
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      auto parked = it->lock();
      if (!parked || !parked->conn || parked->conn->origin != origin) continue;
      auto conn = std::move(parked->conn);
      idle.erase(std::next(it).base());
      error_code ignored;
      conn->lowest().socket().cancel(ignored);
      parked->timer.cancel();
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }

  void park(std::unique_ptr<Connection> conn) {
    purge();
    if (settings.max_idle_connections == 0) {
      conn->close();
      return;
    }
    while (idle.size() >= settings.max_idle_connections) {
      if (auto oldest = idle.front().lock()) {
        oldest->conn.reset();
        oldest->timer.cancel();
      }
      idle.erase(idle.begin());
    }
    conn->lowest().expires_never();
    conn->reused = false;
    const auto ex = conn->lowest().get_executor();
    auto parked = std::make_shared<Parked>(std::move(conn));
    watch_idle(parked);
    idle.push_back(parked);
    asio::co_spawn(ex, keep_idle(std::move(parked), settings.idle_timeout), asio::detached);
  }

  ClientSettings settings;
  asio::ssl::context tls;
  std::vector<std::weak_ptr<Parked>> idle;
};


// ---------------------------------------------------------------------------------------------
// Requests and replies

namespace detail {

struct ResponseState {
  std::shared_ptr<HttpClient> client;
  std::string authority;
  SteadyTime deadline;
  CancellationToken token;
  std::unique_ptr<Connection> conn;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::vector<char> chunk;
  int status = 0;
  // A 1xx head is followed by another reply on the same connection: never pooled.
  bool reusable = true;
  bool complete = false;
  // Last, so that it is unregistered before the connection goes.
  CancelRegistration cancel_reg;
};

// The private side of the client for the functions of this file.
struct ClientAccess {
  using Impl = HttpClient::Impl;
  static Impl& impl(HttpClient& client) { return *client.impl_; }
  static HttpResponse make_response(std::shared_ptr<ResponseState> state) {
    return HttpResponse(std::move(state));
  }
  static const std::shared_ptr<HttpClient>& client(const HttpRequest& r) { return r.client_; }
  static const std::variant<std::monostate, std::string, FileRange>& body(const HttpRequest& r) {
    return r.body_;
  }
  static std::string take_body_bytes(HttpRequest& r) {
    auto* bytes = std::get_if<std::string>(&r.body_);
    return bytes != nullptr ? std::move(*bytes) : std::string();
  }
  static SentRequest make_sent(std::shared_ptr<ResponseState> state, std::string body,
                               bool head_only) {
    return SentRequest(std::move(state), std::move(body), head_only);
  }
};

}  // namespace detail

namespace {

using detail::ResponseState;
using Access = detail::ClientAccess;

std::shared_ptr<ResponseState> new_state(std::shared_ptr<HttpClient> client, const Target& target,
                                         SteadyTime deadline, const CancellationToken& token) {
  auto state = std::make_shared<ResponseState>();
  state->client = std::move(client);
  state->authority = target.authority;
  state->deadline = deadline;
  state->token = token;
  return state;
}

std::function<void()> closer_for(ResponseState* state) {
  return [state] {
    if (state->conn) state->conn->close();
  };
}

// The error of a failed step: "CANCELLED" when the token was cancelled, the time limit's text
// when the deadline has passed, else `what` with the system's message.
Error step_failure(const ResponseState& state, const error_code& ec, const char* what) {
  if (state.token.is_cancelled()) return cancelled_error();
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= state.deadline) {
    return Error::msg(fmt::format(kTextRequestTimedOut, state.authority));
  }
  return Error::msg(fmt::format(fmt::runtime(what), state.authority, ec.message()));
}

// Drops the connection of a reply that will not be read further.
void abandon(ResponseState& state) {
  state.cancel_reg.reset();
  if (state.conn) state.conn->close();
  state.conn.reset();
}

// The reply has been read to its end: a keep-alive connection goes back to the pool.
void finish(ResponseState& state) {
  state.complete = true;
  state.cancel_reg.reset();
  if (!state.conn) return;
  const bool keep =
      state.reusable && state.parser->keep_alive() && state.conn->buffer.size() == 0;
  if (keep) {
    Access::impl(*state.client).park(std::move(state.conn));
  } else {
    state.conn->close();
  }
  state.conn.reset();
}

bool set_peer_name(SSL* ssl, const Target& target) {
  if (target.host_is_ip) {
    // An address is checked against the certificate's IP entries and is not sent as a name.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) return false;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, target.host.c_str()) == 1;
}

std::string handshake_failure_detail(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_host(std::string host,
                                                                 std::string port,
                                                                 std::string authority) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  error_code ec;
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::msg(fmt::format(kTextResolveFailed, authority, ec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Error connect_limit_error(const Target& target, bool request_limit_first) {
  if (request_limit_first) return Error::msg(fmt::format(kTextRequestTimedOut, target.authority));
  return Error::msg(fmt::format(kTextConnectTimedOut, target.authority));
}

std::vector<tcp::endpoint> literal_endpoint(const Target& target) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (!ec) endpoints.emplace_back(address, target.port);
  return endpoints;
}

// Opens a new connection for `state`: resolving, TCP and TLS all within the connection
// time-out (or the request's limit when that comes first).
asio::awaitable<Result<void>> open_connection(std::shared_ptr<ResponseState> state,
                                              const Target& target) {
  auto ex = co_await asio::this_coro::executor;
  auto& impl = Access::impl(*state->client);
  const auto now = std::chrono::steady_clock::now();
  const auto connect_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl.settings.connect_timeout);
  const bool request_limit_first = state->deadline <= now + connect_timeout;
  SteadyTime connect_end = now + connect_timeout;
  if (request_limit_first) connect_end = state->deadline;

  std::vector<tcp::endpoint> endpoints;
  if (target.host_is_ip) {
    endpoints = literal_endpoint(target);
  } else {
    // The system resolver cannot be interrupted; a late answer is dropped.
    Deadline limit(ex, real_clock(), connect_end - now, state->token);
    auto resolved = co_await race_biased(
        limit.token(), resolve_host(target.host, std::to_string(target.port), target.authority));
    if (!resolved) {
      if (state->token.is_cancelled()) co_return cancelled_error();
      if (limit.expired()) co_return connect_limit_error(target, request_limit_first);
      co_return resolved.error();
    }
    endpoints = std::move(*resolved);
  }

  state->conn = std::make_unique<Connection>(ex, impl.tls, target);
  Connection& conn = *state->conn;
  conn.lowest().expires_at(connect_end);
  error_code ec;
  co_await conn.lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (state->token.is_cancelled()) co_return cancelled_error();
  if (ec == beast::error::timeout) co_return connect_limit_error(target, request_limit_first);
  if (ec) co_return Error::msg(fmt::format(kTextConnectFailed, target.authority, ec.message()));
  error_code ignored;
  conn.lowest().socket().set_option(tcp::no_delay(true), ignored);

  if (conn.tls) {
    SSL* ssl = conn.secure->native_handle();
    if (!set_peer_name(ssl, target)) {
      co_return Error::msg(fmt::format(kTextTlsFailed, target.authority, openssl_error_text()));
    }
    co_await conn.secure->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (state->token.is_cancelled()) co_return cancelled_error();
    if (ec == beast::error::timeout) co_return connect_limit_error(target, request_limit_first);
    if (ec) {
      co_return Error::msg(
          fmt::format(kTextTlsFailed, target.authority, handshake_failure_detail(ssl, ec)));
    }
  }
  co_return Result<void>();
}

template <class Buffers>
asio::awaitable<error_code> write_buffers(Connection& conn, Buffers buffers) {
  error_code ec;
  if (conn.tls) {
    co_await asio::async_write(*conn.secure, buffers, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(*conn.plain, buffers, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

std::array<asio::const_buffer, 2> head_and_body(const std::string& head, const std::string& body) {
  return {asio::buffer(head), asio::buffer(body)};
}

// Writes the head and a file range piece by piece. A failure to read the file ends the
// request (the connection is then unusable: its Content-Length was promised).
asio::awaitable<Result<error_code>> write_file_body(Connection& conn, const std::string& head,
                                                   const BodyFile& file, FileRange range) {
  error_code ec = co_await write_buffers(conn, asio::buffer(head));
  if (ec) co_return ec;
  std::string piece;
  std::uint64_t sent = 0;
  while (sent < range.length) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileBodyPiece, range.length - sent)));
    auto read = file.read_at(range.offset + sent, piece);
    if (!read) co_return read.error();
    ec = co_await write_buffers(conn, asio::buffer(piece));
    if (ec) co_return ec;
    sent += piece.size();
  }
  co_return ec;
}

struct Attempt {
  Result<void> result;
  // The request may go once more on a new connection.
  bool retry = false;
};

Attempt failed_attempt(Error error, bool retry) {
  Attempt attempt;
  attempt.result = std::move(error);
  attempt.retry = retry;
  return attempt;
}

// Writes the request (head and body) on `state`'s connection.
asio::awaitable<Attempt> write_request(std::shared_ptr<ResponseState> state,
                                       const HttpRequest& request, const std::string& head,
                                       const BodyFile* file) {
  Connection& conn = *state->conn;
  conn.lowest().expires_at(state->deadline);
  const bool reused = conn.reused;

  error_code ec;
  const auto& body = Access::body(request);
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    ec = co_await write_buffers(conn, head_and_body(head, *bytes));
  } else if (const auto* range = std::get_if<FileRange>(&body)) {
    Result<error_code> written = co_await write_file_body(conn, head, *file, *range);
    if (!written) {
      abandon(*state);
      co_return failed_attempt(written.error(), false);
    }
    ec = *written;
  } else {
    ec = co_await write_buffers(conn, asio::buffer(head));
  }
  if (ec) {
    const bool retry = reused && !state->token.is_cancelled() && closed_by_peer(ec);
    Error error = step_failure(*state, ec, kTextSendFailed);
    abandon(*state);
    co_return failed_attempt(std::move(error), retry);
  }
  co_return Attempt();
}

// Reads the head of the reply to the request just written. `may_resend`: the request could go
// once more (its connection was a reused idle one and the caller still has the body).
asio::awaitable<Attempt> read_head(std::shared_ptr<ResponseState> state, bool head_only,
                                   bool may_resend) {
  Connection& conn = *state->conn;
  error_code ec;
  state->parser.emplace();
  state->parser->header_limit(kHeaderLimit);
  // Callers bound the body themselves, as they read it.
  state->parser->body_limit(boost::none);
  if (head_only) state->parser->skip(true);
  if (conn.tls) {
    co_await bhttp::async_read_header(*conn.secure, conn.buffer, *state->parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await bhttp::async_read_header(*conn.plain, conn.buffer, *state->parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    const bool nothing_read = !state->parser->got_some() && conn.buffer.size() == 0;
    const bool retry =
        may_resend && nothing_read && !state->token.is_cancelled() && closed_by_peer(ec);
    Error error = step_failure(*state, ec, kTextReplyFailed);
    abandon(*state);
    co_return failed_attempt(std::move(error), retry);
  }
  state->status = static_cast<int>(state->parser->get().result_int());
  if (state->status < 200) state->reusable = false;
  if (state->parser->is_done()) finish(*state);
  co_return Attempt();
}

asio::awaitable<Result<HttpResponse>> reply_of(std::shared_ptr<ResponseState> state,
                                               bool head_only) {
  if (!state) co_return Error(kTextReplyClosed);
  if (!state->conn) {
    if (state->token.is_cancelled()) co_return cancelled_error();
    co_return Error(kTextReplyClosed);
  }
  Attempt head = co_await read_head(state, head_only, false);
  if (!head.result) co_return head.result.error();
  co_return Access::make_response(std::move(state));
}

asio::awaitable<Result<std::string_view>> read_chunk_of(std::shared_ptr<ResponseState> state) {
  if (state->complete) co_return std::string_view();
  if (!state->conn) {
    if (state->token.is_cancelled()) co_return cancelled_error();
    co_return Error(kTextReplyClosed);
  }
  if (state->chunk.empty()) state->chunk.resize(kChunkBytes);
  for (;;) {
    auto& body = state->parser->get().body();
    body.data = state->chunk.data();
    body.size = state->chunk.size();
    Connection& conn = *state->conn;
    error_code ec;
    // Whatever has arrived: a piece is handed on as soon as there is one.
    if (conn.tls) {
      co_await bhttp::async_read_some(*conn.secure, conn.buffer, *state->parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await bhttp::async_read_some(*conn.plain, conn.buffer, *state->parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      Error error = step_failure(*state, ec, kTextReplyFailed);
      abandon(*state);
      co_return error;
    }
    const std::size_t n = state->chunk.size() - state->parser->get().body().size;
    if (state->parser->is_done()) finish(*state);
    if (n > 0 || state->complete) co_return std::string_view(state->chunk.data(), n);
  }
}

Error body_too_large(std::size_t limit) {
  return Error::msg(fmt::format(kTextBodyTooLarge, limit));
}

asio::awaitable<Result<std::string>> read_body_of(std::shared_ptr<ResponseState> state,
                                                  std::size_t limit) {
  const auto declared = state->parser->content_length();
  if (declared && *declared > limit) {
    abandon(*state);
    co_return body_too_large(limit);
  }
  std::string out;
  for (;;) {
    Result<std::string_view> piece = co_await read_chunk_of(state);
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return out;
    if (piece->size() > limit - out.size()) {
      abandon(*state);
      co_return body_too_large(limit);
    }
    out.append(*piece);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public types

HttpRequest::HttpRequest(std::shared_ptr<HttpClient> client, std::string method, Result<Url> url)
    : client_(std::move(client)), method_(std::move(method)) {
  if (!url) {
    error_ = url.error();
    return;
  }
  url_ = std::move(*url);
  if (!is_token(method_)) {
    fail(Error(kTextInvalidMethod));
  } else if (url_->scheme() != "http" && url_->scheme() != "https") {
    fail(Error(kTextUnsupportedScheme));
  } else if (url_->hostname().empty()) {
    fail(Error(kTextUrlWithoutHost));
  }
}

void HttpRequest::add_header(std::string name, std::string value, bool sensitive) {
  if (!is_token(name)) {
    fail(Error(kTextInvalidHeaderName));
    return;
  }
  if (!is_header_value(value)) {
    // The value itself stays out of the error: it may be a secret.
    fail(Error(kTextInvalidHeaderValue));
    return;
  }
  HttpHeader header;
  header.name = std::move(name);
  header.value = std::move(value);
  header.sensitive = sensitive;
  headers_.push_back(std::move(header));
}

void HttpRequest::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

HttpResponse::HttpResponse(std::shared_ptr<detail::ResponseState> state)
    : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->conn) state_->conn->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  // Only closed here: a read that is still under way owns the state too and ends with an
  // error; the connection goes with the last owner.
  if (state_ && state_->conn) state_->conn->close();
}

int HttpResponse::status() const noexcept { return state_->status; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& fields = state_->parser->get().base();
  const auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

bool HttpResponse::body_complete() const noexcept { return state_->complete; }

boost::asio::awaitable<Result<std::string_view>> HttpResponse::read_chunk() {
  return read_chunk_of(state_);
}

boost::asio::awaitable<Result<std::string>> HttpResponse::read_body(std::size_t limit) {
  return read_body_of(state_, limit);
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientSettings settings) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(settings);
  } catch (const std::exception&) {
    return Error::msg(fmt::format(kTextTlsSetupFailed, openssl_error_text()));
  }
  SSL_CTX* ctx = impl->tls.native_handle();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) {
    return Error::msg(fmt::format(kTextTlsSetupFailed, openssl_error_text()));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const ClientSettings& HttpClient::settings() const noexcept { return impl_->settings; }

HttpRequest HttpClient::request(std::string method, std::string_view url) {
  return request(std::move(method), parse_url(url));
}

HttpRequest HttpClient::request(std::string method, Result<Url> url) {
  return HttpRequest(shared_from_this(), std::move(method), std::move(url));
}

std::size_t HttpClient::idle_connections() const {
  impl_->purge();
  return impl_->idle.size();
}

namespace {

// What every attempt of one request shares: where it goes, its time limit, its head, and a
// file body opened once (a resent request reads it again from its offset).
struct Outgoing {
  Target target;
  SteadyTime deadline;
  std::string head;
  std::unique_ptr<BodyFile> file;
};

Result<Outgoing> prepare(const HttpRequest& request, const CancellationToken& token) {
  if (request.error()) return *request.error();
  if (token.is_cancelled()) return cancelled_error();
  Result<Target> target = make_target(*request.url());
  if (!target) return target.error();
  auto& impl = Access::impl(*Access::client(request));
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      request.timeout().value_or(impl.settings.request_timeout));
  Outgoing out;
  out.deadline = std::chrono::steady_clock::now() + timeout;

  std::optional<std::uint64_t> body_length;
  const auto& body = Access::body(request);
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    body_length = bytes->size();
  } else if (const auto* range = std::get_if<FileRange>(&body)) {
    body_length = range->length;
    out.file = std::make_unique<BodyFile>(range->path);
    if (out.file->open_errno() != 0) return os_error(out.file->open_errno());
  }
  out.head = request_head(request, *target, body_length);
  out.target = std::move(*target);
  return out;
}

// One attempt's connection: for the first attempt an idle one when there is one, else (and
// always for the second) a new one.
asio::awaitable<Result<std::shared_ptr<ResponseState>>> attempt_state(const HttpRequest& request,
                                                                      const Outgoing& out,
                                                                      int attempt,
                                                                      CancellationToken token) {
  std::shared_ptr<HttpClient> client = Access::client(request);
  auto& impl = Access::impl(*client);
  auto state = new_state(client, out.target, out.deadline, token);
  state->cancel_reg = token.on_cancel(closer_for(state.get()));
  if (attempt == 0) state->conn = impl.take_idle(out.target.origin);
  if (!state->conn) {
    Result<void> opened = co_await open_connection(state, out.target);
    if (!opened) {
      abandon(*state);
      co_return opened.error();
    }
  }
  co_return state;
}

Error connection_closed(const Outgoing& out) {
  return Error::msg(fmt::format(kTextReplyFailed, out.target.authority, "connection closed"));
}

}  // namespace

SentRequest::SentRequest(std::shared_ptr<detail::ResponseState> state, std::string body,
                         bool head_only)
    : state_(std::move(state)), body_(std::move(body)), head_only_(head_only) {}
SentRequest::SentRequest(SentRequest&&) noexcept = default;

SentRequest& SentRequest::operator=(SentRequest&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->conn) state_->conn->close();
    state_ = std::move(other.state_);
    body_ = std::move(other.body_);
    head_only_ = other.head_only_;
  }
  return *this;
}

SentRequest::~SentRequest() {
  // A reply that nobody reads leaves the connection in an unknown state.
  if (state_ && state_->conn) state_->conn->close();
}

boost::asio::awaitable<Result<HttpResponse>> SentRequest::reply() {
  return reply_of(std::move(state_), head_only_);
}

namespace {

// A request written on a connection, and how: on which attempt, and whether that connection
// was a reused idle one (so that a reply that never comes may mean the server had closed it).
struct Written {
  std::shared_ptr<ResponseState> state;
  int attempt = 0;
  bool reused = false;
};

// Writes the request, from attempt `attempt` on: an idle connection first, a new one when the
// write finds the idle one closed by the server.
asio::awaitable<Result<Written>> write_from(const HttpRequest& request, const Outgoing& out,
                                            int attempt, CancellationToken token) {
  for (; attempt < 2; ++attempt) {
    Result<std::shared_ptr<ResponseState>> state =
        co_await attempt_state(request, out, attempt, token);
    if (!state) co_return state.error();
    const bool reused = (*state)->conn->reused;
    Attempt written = co_await write_request(*state, request, out.head, out.file.get());
    if (written.result) co_return Written{std::move(*state), attempt, reused};
    if (!written.retry) co_return written.result.error();
  }
  co_return connection_closed(out);
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, CancellationToken token) {
  Result<Outgoing> out = prepare(request, token);
  if (!out) co_return out.error();
  const bool head_only = request.method() == "HEAD";
  for (int attempt = 0; attempt < 2;) {
    Result<Written> written = co_await write_from(request, *out, attempt, token);
    if (!written) co_return written.error();
    Attempt head = co_await read_head(written->state, head_only, written->reused);
    if (head.result) co_return Access::make_response(std::move(written->state));
    if (!head.retry) co_return head.result.error();
    attempt = written->attempt + 1;
  }
  co_return connection_closed(*out);
}

boost::asio::awaitable<Result<SentRequest>> start(HttpRequest request, CancellationToken token) {
  Result<Outgoing> out = prepare(request, token);
  if (!out) co_return out.error();
  Result<Written> written = co_await write_from(request, *out, 0, token);
  if (!written) co_return written.error();
  co_return Access::make_sent(std::move(written->state), Access::take_body_bytes(request),
                              request.method() == "HEAD");
}

}  // namespace vessly::http

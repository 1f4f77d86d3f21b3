/*
 * Opens TLS connections to peers and sends HTTP/1.1 requests over them one at a time.
 * `open_lan_connection` does the handshake and certificate checks, then starts the reader
 * coroutine. `lan_request` checks the connection again, builds the head and calls
 * `exchange_request`, which takes the sender lock, registers an `Exchange` in the shared `Link`
 * and writes. The reader parses the reply, stores it in that `Exchange` and wakes the request.
 * `Link` has no locking of its own, so both sides must run on one thread.
 */
#include "core/lan/transport/client_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/deadline.hpp"
#include "core/base/async/waiter.hpp"
#include "core/base/json_record.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/pem.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace client_detail {

// What a reply brings back before its body is read as JSON.
struct Reply {
  int status = 0;
  std::string body;
};

// The request waiting for its reply; it lives in that request's frame.
struct Exchange {
  async_detail::WaitSlot* waiter = nullptr;
  bool head = false;
  std::optional<Result<Reply>> reply;
};

// The stream of one connection, shared by the connection and its reader.
struct Link {
  Link(tcp::socket socket, TlsConfig tls)
      : config(std::move(tls)), stream(std::move(socket), *config) {}

  void close() noexcept {
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  void deliver(Result<Reply> reply) {
    // The pointer is taken out before the reply is stored, so an exchange gets at most one result;
    // the reader's final failure after a good reply finds nobody waiting.
    Exchange* waiting = std::exchange(exchange, nullptr);
    if (waiting == nullptr) return;
    waiting->reply = std::move(reply);
    waiting->waiter->wake();
  }

  // Must stay declared before `stream`: members are initialised in this order, and the stream is
  // built from `*config`.
  TlsConfig config;
  TlsStream stream;
  beast::flat_buffer buffer;
  // Not owned: it points into the frame of the request holding the sender lock, null when none
  // waits.
  Exchange* exchange = nullptr;
  bool ended = false;
};

}  // namespace client_detail

namespace {

using client_detail::Exchange;
using client_detail::Link;
using client_detail::Reply;

constexpr std::size_t kReadPiece = 16'384;
constexpr std::string_view kTextTlsHandshakeFailed = "TLS handshake failed: {}";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct StatusCode {
  int status;
  std::string_view code;
};
constexpr StatusCode kStatusCodes[] = {
    {404, store_code::kNotFound}, {409, store_code::kConflict},       {410, store_code::kExpired},
    {413, store_code::kTooLarge}, {503, store_code::kTemporaryQuota},
};

std::string_view code_for_status(int status) {
  for (const auto& entry : kStatusCodes) {
    if (entry.status == status) return entry.code;
  }
  return lan_code::kPeerUnavailable;
}

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<std::string> request_head(std::string_view method, std::string_view path,
                                 std::string_view host, const std::optional<std::string>& body) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return Error(kTextInvalidMethod);
  }
  // A space, CR or LF would break the request line apart, and `#` would start a fragment. Bytes
  // from 0x80 up fail whether `char` is signed or not.
  const bool target_ok = path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
                           return c > 0x20 && c < 0x7f && c != '#';
                         });
  if (!target_ok) return Error(kTextInvalidTarget);
  const bool host_ok = std::all_of(host.begin(), host.end(), [](char c) {
    // Made unsigned so that bytes from 0x80 up pass; as negative `char` values they would fail the
    // 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
  if (!host_ok) return Error(kTextInvalidHost);

  const std::string_view content_type = method == "PUT" ? kOctetStream : kJsonContentType;
  std::string head = fmt::format("{} {}{} HTTP/1.1\r\nhost: {}\r\ncontent-type: {}\r\n", method,
                                 kLanPathPrefix, path, host, content_type);
  // A POST or PUT without a body still declares length 0, while a GET without one gets no length
  // line.
  if (body || method == "POST" || method == "PUT") {
    head += fmt::format("content-length: {}\r\n", body ? body->size() : 0);
  }
  head += "\r\n";
  return head;
}

// Reads the connection until it ends, handing each reply to the request that waits for it.
asio::awaitable<void> drive_lan_client_connection(std::shared_ptr<Link> link,
                                                  Clock::Instant session_deadline, Clock& clock,
                                                  CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  Deadline session(ex, clock, session_deadline - clock.now(), token);
  Link* raw = link.get();
  auto cut = session.token().on_cancel([raw] { raw->close(); });
  std::string failure = kTextConnectionClosed;
  while (!session.token().is_cancelled()) {
    error_code ec;
    // With nothing buffered the reader waits here between requests, so it notices a peer closing
    // an idle connection. Bytes left over from the last reply skip the wait.
    if (link->buffer.size() == 0) {
      const std::size_t n = co_await link->stream.async_read_some(
          link->buffer.prepare(kReadPiece), asio::redirect_error(asio::use_awaitable, ec));
      link->buffer.commit(n);
      if (ec) {
        failure = ec.message();
        break;
      }
    }
    // Bytes that no request asked for: the connection cannot be trusted with another.
    if (session.token().is_cancelled() || link->exchange == nullptr) break;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    // A HEAD reply may declare a length but carries no body; the parser would otherwise wait for
    // bytes that do not come.
    if (link->exchange->head) parser.skip(true);
    co_await bhttp::async_read(link->stream, link->buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = ec == bhttp::error::body_limit ? kTextLengthLimitExceeded : ec.message();
      break;
    }
    Reply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = std::move(parser.get().body());
    // Delivered before the keep-alive test, so a reply that announces the close still reaches its
    // request.
    link->deliver(std::move(reply));
    if (!parser.keep_alive()) break;
  }
  // Set before the last waiter is woken, so the next holder of the sender lock sees it and does
  // not register with a reader that is gone.
  link->ended = true;
  link->deliver(Error::msg(failure));
  link->close();
}

// Steps a to f under the sender lock: the reply of one request, or why there is none.
asio::awaitable<Result<Reply>> exchange_request(std::shared_ptr<LanConnection> connection,
                                                std::string head, std::optional<std::string> body,
                                                bool head_request, CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  // `link.exchange` has room for one request, so the lock is held until the reply is in. `held` is
  // declared before `leave` and so released after the pointer is cleared.
  auto held = co_await connection->sender().lock(token);
  if (!held) co_return held.error();
  Link& link = connection->link();
  // Tested after the lock, because the reader may have ended during that wait. Nothing suspends
  // from here until the exchange is registered, so the reader cannot end unnoticed in between.
  if (link.ended) co_return Error(kTextConnectionNotReady);

  async_detail::WaitSlot slot(ex);
  Exchange exchange;
  exchange.waiter = &slot;
  exchange.head = head_request;
  // Registered before the first byte is written: the reader ends the connection when bytes arrive
  // and no exchange is registered.
  link.exchange = &exchange;
  async_detail::ScopeExit leave([&link, &exchange] {
    if (link.exchange == &exchange) link.exchange = nullptr;
  });
  LanConnection* raw = connection.get();
  // A request partly sent cannot be taken back, so cancelling gives up the whole connection. The
  // wake is needed too, since the request may be past its write and waiting on the slot.
  auto cut = token.on_cancel([raw, &slot] {
    raw->close();
    slot.wake();
  });

  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                               asio::buffer(std::string_view())};
  if (body) buffers[1] = asio::buffer(*body);
  error_code ec;
  co_await asio::async_write(link.stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  // A reply that came early (the peer refused before the whole body arrived) is the answer.
  if (ec && !exchange.reply) co_return Error::msg(ec.message());
  co_await slot.wait();
  if (!exchange.reply) co_return cancelled_error();
  co_return std::move(*exchange.reply);
}

// Closes the connection when the request ends, unless told that it went well.
class CloseGuard {
 public:
  explicit CloseGuard(std::shared_ptr<LanConnection> connection)
      : connection_(std::move(connection)) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    if (connection_) connection_->close();
  }
  // Dropping the reference disarms the destructor; until then an early return or a dropped
  // coroutine closes the connection.
  void release() noexcept { connection_.reset(); }

 private:
  std::shared_ptr<LanConnection> connection_;
};

std::string handshake_failure(TlsStream& stream, const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return kTextTlsHandshakeEof;
  }
  // More telling than the general handshake error, so it is looked at first. It is also X509_V_OK
  // when no certificate was received, and such failures fall through to the text of `ec`.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return fmt::format(kTextTlsHandshakeFailed, fmt::format("certificate verify failed ({})",
                                                            X509_verify_cert_error_string(verify)));
  }
  return fmt::format(kTextTlsHandshakeFailed, ec.message());
}

}  // namespace

// `certificate_der` reads the member because the parameter has been moved from by then; this
// relies on `peer_certificate_` being declared before `peer_certificate_der_`.
LanConnection::LanConnection(LanIdentity identity, std::shared_ptr<X509> peer_certificate,
                             std::string host, Clock::Instant session_deadline, Clock& clock,
                             std::shared_ptr<client_detail::Link> link)
    : identity_(std::move(identity)),
      peer_certificate_(std::move(peer_certificate)),
      peer_certificate_der_(certificate_der(peer_certificate_.get())),
      host_(std::move(host)),
      session_deadline_(session_deadline),
      clock_(clock),
      link_(std::move(link)) {}

LanConnection::~LanConnection() {
  reader_.abort();
  if (link_) link_->close();
}

bool LanConnection::reader_running() const noexcept { return reader_ && !reader_.finished(); }

bool LanConnection::usable() const {
  if (closed() || !reader_running()) return false;
  if (clock_.now() >= session_deadline_) return false;
  return check_session_certificates(identity_, peer_certificate_.get(), clock_).has_value();
}

void LanConnection::close() noexcept {
  closed_.exchange(true);
  reader_.abort();
}

void LanConnection::start_reader(const asio::any_io_executor& ex) {
  // The token does not fire, so cancelling the opening later leaves the connection alone.
  // Capturing a shared pointer to the connection would form a cycle through `reader_` and keep the
  // destructor from running.
  reader_ = TaskHandle::spawn(ex, CancellationToken::never(), [this](CancellationToken token) {
    return drive_lan_client_connection(link_, session_deadline_, clock_, std::move(token));
  });
}

asio::awaitable<Result<std::shared_ptr<LanConnection>>> open_lan_connection(
    tcp::socket socket, LanIdentity identity, TlsConfig client_config, std::string device_id,
    Clock& clock, CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(std::move(socket), std::move(client_config));
  if (auto named = set_lan_peer_name(link->stream.native_handle(), device_id); !named) {
    co_return named.error();
  }
  error_code ec;
  {
    Link* raw = link.get();
    auto cut = token.on_cancel([raw] { raw->close(); });
    co_await link->stream.async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  // Looked at before `ec`, because a cancel closes the socket and would otherwise be reported as a
  // handshake failure.
  if (token.is_cancelled()) co_return cancelled_error();
  if (ec) co_return Error::msg(handshake_failure(link->stream, ec));

  // OpenSSL lends this pointer without a reference; the one added below is what the shared
  // pointer's deleter gives back.
  X509* presented = SSL_get0_peer_certificate(link->stream.native_handle());
  if (presented == nullptr) co_return Error(kTextMissingPeerCertificate);
  X509_up_ref(presented);
  std::shared_ptr<X509> peer(presented, ossl::X509Free());
  auto verified = verify_device_certificate(identity, peer.get(), device_id, clock);
  if (!verified) co_return verified.error();
  auto session_deadline = check_session_certificates(identity, peer.get(), clock);
  if (!session_deadline) co_return session_deadline.error();

  auto connection = std::make_shared<LanConnection>(std::move(identity), std::move(peer),
                                                    lan_host_name(device_id), *session_deadline,
                                                    clock, std::move(link));
  connection->start_reader(ex);
  co_return connection;
}

asio::awaitable<Result<nlohmann::json>> lan_request(std::shared_ptr<LanConnection> connection,
                                                    std::string method, std::string path,
                                                    std::optional<std::string> body,
                                                    CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  Clock& clock = connection->clock();
  // Done apart from `usable`, which makes the same check but would reduce the cause to the general
  // text and leave the connection open.
  auto checked = check_session_certificates(connection->identity(), connection->peer_x509(), clock);
  if (!checked) {
    connection->close();
    co_return checked.error();
  }
  if (!connection->usable()) co_return Error(kTextClosedOrExpired);
  // A malformed method or path returns before the guard exists, so the connection stays open for
  // other requests.
  auto head = request_head(method, path, connection->host(), body);
  if (!head) co_return head.error();

  const Clock::Instant now = clock.now();
  // With the session ending in 12 s the limit is 12 s, not the usual 30. Time spent waiting for
  // the sender lock counts too.
  const Clock::Instant limit_end =
      std::min<Clock::Instant>(now + kRequestTimeout, connection->session_deadline());
  CloseGuard guard(connection);
  Deadline limit(ex, clock, limit_end - now, token);
  auto exchanged = co_await exchange_request(connection, std::move(*head), std::move(body),
                                             method == "HEAD", limit.token());
  // Tested first: a time-out also cancels the inner token, so `exchanged` would show it as a mere
  // cancel or transport error.
  if (limit.expired()) co_return Error(kTextDeadlineElapsed);
  if (token.is_cancelled()) co_return cancelled_error();
  if (!exchanged) co_return exchanged.error();

  auto value = json::parse_json(exchanged->body);
  if (!value) co_return value.error();
  // A whole reply was read, so the stream is in step whatever the status: a 409 with a JSON body
  // fails the request but keeps the connection.
  guard.release();
  const int status = exchanged->status;
  if (status >= 200 && status <= 299) co_return std::move(*value);
  co_return Error::code(std::string(code_for_status(status)));
}

}  // namespace vessly::lan

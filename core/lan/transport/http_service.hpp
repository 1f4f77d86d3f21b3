#pragma once

// The HTTP/1.1 service of one LAN server connection, over any stream that Beast reads (the
// TLS stream of a connection; a plain local socket where the request path is exercised without
// TLS). Private to the server: include it only from the few translation units that run it,
// since Beast's parser costs much to compile.
//
// One request at a time, each answered before the next head is read:
//   - the head must arrive within 30 s of the service being ready for it (at the start and after
//     each answer), else the connection is closed without an answer; it must fit in 16,384
//     bytes (431, or 414 when the request line alone does not fit); a malformed head is 400; the
//     HTTP/2 preface is closed without an answer. Every refusal closes the connection.
//   - from the moment its head is read, a request has 30 s to be answered (its body's arrival
//     included): past that it is answered 408 "PROGRESS_TIMEOUT" while its handler, abandoned,
//     finishes on its own and releases what it holds.
//   - answers carry Date and Content-Length; HEAD answers carry no body; a kept-alive
//     connection waits for the next head.
// `life` ends the service at once, whatever it is doing, without an answer.

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/race.hpp"
#include "core/lan/transport/handlers.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/lan/transport/router.hpp"

namespace vessly::lan::http_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// After a closing answer, what the peer still sends is read and dropped for a while (so that
// the answer is not lost to a reset), at most this much: more than the largest body.
inline constexpr std::size_t kLingerBytes = 8'000'000;
inline constexpr auto kLingerTimeout = std::chrono::seconds(2);

inline constexpr char kTextHeadTooLarge[] = "request header fields too large";
inline constexpr char kTextTargetTooLong[] = "URI too long";
inline constexpr char kTextMalformedHead[] = "malformed request";
inline constexpr char kTextBodyUnreadable[] = "the request body could not be read";
inline constexpr std::string_view kHttp2PrefaceMethod = "PRI";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

template <class Stream>
void close_stream(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

// Cancels what runs on the stream's socket, which stays open.
template <class Stream>
void cancel_stream(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).cancel(ignored);
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
inline std::string http_date(Clock::SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text.data(), n);
}

inline std::string response_head(const LanResponse& response, bool close, bool keep_alive_10,
                                 const std::string& date) {
  const auto status = static_cast<bhttp::status>(response.status);
  const auto reason = bhttp::obsolete_reason(status);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                 std::string_view(reason.data(), reason.size()));
  if (!response.content_type.empty())
    head += fmt::format("content-type: {}\r\n", response.content_type);
  if (!response.allow.empty()) head += fmt::format("allow: {}\r\n", response.allow);
  head += fmt::format("content-length: {}\r\n", response.body.size());
  if (close) {
    head += "connection: close\r\n";
  } else if (keep_alive_10) {
    head += "connection: keep-alive\r\n";
  }
  head += fmt::format("date: {}\r\n\r\n", date);
  return head;
}

// A refusal of the head: the status that answers `ec`, or none for a connection that ended
// (or was cut) before a whole head arrived.
// `start_line_read`: whether the parser had the whole request line before it failed.
inline std::optional<LanResponse> head_refusal(const error_code& ec, bool start_line_read) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    if (!start_line_read) return plain_refusal(414, kTextTargetTooLong);
    return plain_refusal(431, kTextHeadTooLarge);
  }
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read) {
    return std::nullopt;
  }
  return plain_refusal(400, kTextMalformedHead);
}

inline bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0";
  const auto data = buffer.data();
  const std::string_view seen(static_cast<const char*>(data.data()), data.size());
  return seen.starts_with(kPreface);
}

template <class Stream>
asio::awaitable<error_code> write_text(Stream& stream, std::string_view head, std::string_view body,
                                       Clock& clock, const CancellationToken& life) {
  auto ex = co_await asio::this_coro::executor;
  Deadline limit(ex, clock, kRequestTimeout, life);
  auto cut = limit.token().on_cancel([&stream] { close_stream(stream); });
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The whole answer goes out in one write (and so one TLS record): answers are small, and a
// head and body written apart would wait on each other's acknowledgement.
template <class Stream>
asio::awaitable<error_code> write_response(Stream& stream, const LanResponse& response, bool head,
                                           bool close, bool keep_alive_10, Clock& clock,
                                           const CancellationToken& life) {
  std::string text = response_head(response, close, keep_alive_10, http_date(clock.system_now()));
  if (!head) text += response.body;
  co_return co_await write_text(stream, text, {}, clock, life);
}

// Stops sending, then reads and drops what the peer still sends (for a while, up to a
// limit) before closing, so that a closing answer reaches a peer that is still writing.
template <class Stream>
asio::awaitable<void> linger_close(Stream& stream, Clock& clock, const CancellationToken& life) {
  auto& socket = beast::get_lowest_layer(stream);
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    auto ex = co_await asio::this_coro::executor;
    Deadline limit(ex, clock, kLingerTimeout, life);
    auto cut = limit.token().on_cancel([&stream] { close_stream(stream); });
    std::array<char, 16'384> sink{};
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }
  close_stream(stream);
}

template <class Stream>
asio::awaitable<void> refuse_and_close(Stream& stream, LanResponse refusal, Clock& clock,
                                       CancellationToken life) {
  const error_code written =
      co_await write_response(stream, refusal, false, true, false, clock, life);
  if (!written) co_await linger_close(stream, clock, life);
}

template <class Stream>
asio::awaitable<void> serve_http_requests(Stream& stream, std::shared_ptr<const LanRouter> router,
                                          Clock& clock, CancellationToken life) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer(kMaxHeadBytes);
  // Reads are as large as the free room of the buffer: without this a body would arrive in
  // pieces of 512 bytes.
  buffer.reserve(kMaxHeadBytes);
  for (;;) {
    if (life.is_cancelled()) co_return;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // Each route sets its own body limit once the head says which route it is.
    parser.body_limit(boost::none);
    error_code ec;
    {
      Deadline idle(ex, clock, kHeaderReadTimeout, life);
      auto cut = idle.token().on_cancel([&stream] { close_stream(stream); });
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    if (life.is_cancelled()) co_return;
    if (ec) {
      // The HTTP/2 preface gets no answer.
      if (starts_with_http2_preface(buffer)) co_return;
      if (auto refusal = head_refusal(ec, !parser.get().target().empty())) {
        co_await refuse_and_close(stream, *refusal, clock, life);
      }
      co_return;
    }

    auto& head = parser.get();
    const unsigned version = head.version();
    if (version != 10 && version != 11) {
      // The HTTP/2 preface gets no answer; any other version is malformed.
      if (head.method_string() != kHttp2PrefaceMethod) {
        co_await refuse_and_close(stream, plain_refusal(400, kTextMalformedHead), clock, life);
      }
      co_return;
    }

    LanRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    if (const auto it = head.find(bhttp::field::content_type); it != head.end()) {
      request.content_type = std::string(it->value());
    }
    const bool keep_alive = parser.keep_alive();
    const bool keep_alive_10 = keep_alive && version == 10;
    RouteMatch match = match_lan_route(request.method, request.target);
    const bool head_request = match.head;
    bool close = !keep_alive;

    Deadline progress(ex, clock, kProgressTimeout, life);
    std::optional<LanResponse> response;
    if (!match.route) {
      response = match.refusal;
      // Its body is not read: the connection cannot go on after it.
      if (!parser.is_done()) close = true;
    } else if (!parser.is_done()) {
      const auto declared = parser.content_length();
      if (declared && *declared > match.body_limit) {
        response = plain_refusal(413, kTextBodyTooLarge);
        close = true;
      } else {
        parser.body_limit(match.body_limit);
        const auto expect = head.find(bhttp::field::expect);
        if (expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
            version == 11) {
          const error_code sent = co_await write_text(stream, kContinue, {}, clock, life);
          if (sent) co_return;
        }
        {
          auto cut = progress.token().on_cancel([&stream] { cancel_stream(stream); });
          co_await bhttp::async_read(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (life.is_cancelled()) co_return;
        if (progress.expired()) {
          response = progress_timeout_response();
          close = true;
        } else if (ec == bhttp::error::body_limit) {
          response = plain_refusal(413, kTextBodyTooLarge);
          close = true;
        } else if (ec) {
          if (!head_refusal(ec, true)) co_return;
          response = plain_refusal(400, kTextBodyUnreadable);
          close = true;
        }
      }
    }
    if (!response) {
      request.body = std::move(parser.get().body());
      // The handler runs as its own task: when the deadline comes first it is abandoned and
      // finishes on its own, releasing its permit and lock as it goes.
      auto handler = race_biased(progress.token(), [&](CancellationToken token) {
        return respond_lan_request(router, std::move(match), std::move(request), std::move(token));
      });
      auto answered = co_await std::move(handler);
      if (life.is_cancelled()) co_return;
      response = answered ? std::move(*answered) : progress_timeout_response();
    }

    const error_code written =
        co_await write_response(stream, *response, head_request, close, keep_alive_10, clock, life);
    if (written) co_return;
    if (close) {
      co_await linger_close(stream, clock, life);
      co_return;
    }
  }
}

}  // namespace vessly::lan::http_service

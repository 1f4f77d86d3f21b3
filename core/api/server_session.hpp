#pragma once

// The account server as one signed-in runtime (or one sign-in) sees it: the checked server
// address, the session's bearer token and its HTTP client; requests under "/api/v1"; the
// mapping of a reply to the state of a send task; and the streamed download of an item's file.

#include "core/api/http_client.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vessly::api {

inline constexpr char kTextHttpsRequired[] = "服务器必须使用 HTTPS；本机调试可使用 HTTP";
inline constexpr char kTextAddressExtras[] = "服务器地址不能包含账号、路径或查询参数";
inline constexpr char kTextServerFailed[] = "发送失败，请检查服务器状态";
inline constexpr char kTextNetworkUnavailable[] = "网络不可用，恢复后自动重试";
inline constexpr char kTextDownloadTooLarge[] = "下载文件超过 200 MB";

// Task states that a server exchange can end in.
inline constexpr char kStateNeedsLogin[] = "needs_login";
inline constexpr char kStateWaitingNetwork[] = "waiting_network";
inline constexpr char kStateExpired[] = "expired";
inline constexpr char kStateFailed[] = "failed";

// The largest download; one byte more fails with kTextDownloadTooLarge.
inline constexpr std::uint64_t kMaxDownloadBytes = 200'000'000;
// Limits that `request_json` and the download set on their own requests.
inline constexpr std::chrono::seconds kEventsRequestTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// The largest JSON reply read whole; a longer one counts as an unreadable reply.
inline constexpr std::size_t kMaxJsonReplyBytes = 256u * 1024 * 1024;

// Made at sign-in and at every runtime start, never changed afterwards. Copies share the
// client, whose keep-alive connections serve every task of the runtime.
struct ServerSession {
  // The address as it was given, less every trailing "/".
  std::string base;
  // The bearer token; empty for the session that signs in.
  std::string token;
  std::shared_ptr<http::HttpClient> client;
};

// Checks the address the user gave and makes a session with a new client for it. Fails with
// the URL reader's message, kTextHttpsRequired (http only for localhost, 127.0.0.1 and
// [::1]), kTextAddressExtras (a user name, password, query, fragment or a path other than
// "/"), or the client's error. `settings` is for tests; the product uses the defaults.
Result<ServerSession> validate_server_url(std::string_view server, std::string_view token,
                                          const http::ClientSettings& settings = {});

// A request for "{base}/api/v1{path}" with "Authorization: Bearer {token}" (marked
// sensitive), not yet sent. An address that does not parse or a token that cannot stand in a
// header leaves the request carrying that error, so that it fails when sent. `path` begins
// with "/" and may hold a query; `session.client` must be set.
http::HttpRequest build_server_request(const ServerSession& session, std::string method,
                                       std::string_view path);

// Sends one request (with `body` as compact JSON, Content-Type application/json, when given)
// and returns the reply's JSON value: null for 204. Every failure is a task status: the one
// of `status_from_response`, or `network_unavailable_status` when no usable reply came (no
// connection, the time limit, a 2xx body that is not JSON) -- except that a request whose
// `token` is cancelled ends with "CANCELLED", so that a stopped caller records nothing. The
// limit is the client's default, 30 seconds for paths beginning with "/events?".
boost::asio::awaitable<Result<nlohmann::json>> request_json(
    ServerSession session, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt,
    CancellationToken token = CancellationToken::never());

// `request_json` for a reply that its caller reads with a stricter reader than a JSON value
// allows (one that refuses a member given twice): the whole text of the 2xx reply, unparsed
// (empty for a reply without a body). Fails as `request_json` does.
boost::asio::awaitable<Result<std::string>> request_json_text(
    ServerSession session, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt,
    CancellationToken token = CancellationToken::never());

// Sends a request made by `build_server_request` and passes a 2xx reply through unread:
// "CANCELLED" when `token` stopped it, `network_unavailable_status` when no reply came, the
// task status of `status_from_response` for any other status.
boost::asio::awaitable<Result<http::HttpResponse>> send_server_request(
    http::HttpRequest request, CancellationToken token = CancellationToken::never());

// `send_server_request` in two steps: the request written up to the end of its body (its bytes
// handed back through `http::SentRequest::take_body`), then its reply awaited. The failures are
// those of `send_server_request`; a written request is never sent again.
boost::asio::awaitable<Result<http::SentRequest>> start_server_request(
    http::HttpRequest request, CancellationToken token = CancellationToken::never());
boost::asio::awaitable<Result<http::HttpResponse>> server_reply(
    http::SentRequest& sent, CancellationToken token = CancellationToken::never());

// The body of a 2xx reply as text, at most kMaxJsonReplyBytes: a failure to read it is
// `network_unavailable_status` ("CANCELLED" stays as it is).
boost::asio::awaitable<Result<std::string>> read_reply_text(http::HttpResponse& reply);

// A reply's text as a JSON value; text that is not JSON counts as no usable reply.
Result<nlohmann::json> reply_json_value(std::string_view text);

// Passes a 2xx reply through unread. Any other status reads the body and fails with a task
// status: 401 "needs_login"; 408, 409, 429 and 5xx "waiting_network"; 410 "expired"; others
// "failed". The message is the reply's JSON string member "message" when there is one, else
// kTextServerFailed.
boost::asio::awaitable<Result<http::HttpResponse>> status_from_response(http::HttpResponse reply);

// The status of a request that got no usable reply: "waiting_network" with
// kTextNetworkUnavailable. The transport error itself is dropped.
Error network_unavailable_status(const Error& transport_error);

// Downloads the body of GET `path` (600 seconds for the whole of it) into `target`: streamed
// into a new partial file beside it, flushed, then renamed over it. Fails with the client's
// error, the server's status message, the file system's error or kTextDownloadTooLarge; a
// partial file is removed on every failure (and when the download is dropped unfinished).
// The flush runs on `pool` when one is given.
boost::asio::awaitable<Result<void>> download_item_file(
    ServerSession session, std::string path, std::filesystem::path target,
    CancellationToken token = CancellationToken::never(), BlockingPool* pool = nullptr);

// The partial file of a download to `target`: the extension of its name (what follows the
// last ".", unless that is its first character) replaced by "partial-" and `id`, or "." and
// that appended to a name without one. Refused unless `id` is a plain name (is_plain_name),
// so the partial file always sits beside `target`.
Result<std::filesystem::path> partial_download_path(const std::filesystem::path& target,
                                                    std::string_view id);

}  // namespace vessly::api

/*
 * Builds requests for one account server, sends them, and turns what comes back into a value, a
 * task status or a file on disk. The JSON calls go through send_json_request and
 * send_server_request to checked_reply, where a 2xx reply passes unread and another status becomes
 * an error; server_reply ends in the same check for requests sent in two steps. The download calls
 * the HTTP client directly, so transport errors reach its caller unmapped, and streams into a
 * PartialFile whose destructor cleans up after an early return.
 */
#include "core/api/server_session.hpp"

#include "core/base/file_io.hpp"
#include "core/base/json_record.hpp"
#include "core/base/url.hpp"
#include "core/base/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vessly::api {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1";
constexpr std::string_view kEventsPathPrefix = "/events?";
constexpr char kPartialExtensionPrefix[] = "partial-";
constexpr std::string_view kTextInvalidPartialId = "the id of a partial file must be a plain name";
// The body of an error reply is read for its message up to this size.
constexpr std::size_t kMaxErrorReplyBytes = 1024 * 1024;

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The task state for a reply status other than 2xx.
const char* state_for_status(int status) {
  if (status == 401) return kStateNeedsLogin;
  if (status == 408 || status == 409 || status == 429) return kStateWaitingNetwork;
  if (status == 410) return kStateExpired;
  if (status >= 500 && status <= 599) return kStateWaitingNetwork;
  // A 3xx reply ends here too, since the client follows no redirects, as does a 4xx not listed
  // above, such as 404.
  return kStateFailed;
}

std::string message_from_body(const Result<std::string>& body) {
  if (!body) return kTextServerFailed;
  const auto value = json::parse_json(*body);
  if (!value || !value->is_object()) return kTextServerFailed;
  const auto it = value->find("message");
  if (it == value->end() || !it->is_string()) return kTextServerFailed;
  return it->get<std::string>();
}

std::string compact_json(const nlohmann::json& value) {
  // The -1 keeps the text on one line. The replace handler writes U+FFFD for invalid UTF-8, where
  // the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The partial file of a download: closed, and removed unless it was renamed into place, when
// it goes, so that no failure (nor a download dropped midway) leaves it behind.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Creates the file; one that already exists is an error and is left alone.
  Result<void> create() {
    // O_EXCL makes open fail when the name exists, so another file is never truncated or written
    // through.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      kept_ = true;
      return last_os_error();
    }
    return {};
  }

  // One write may take fewer bytes than offered: if 4096 of 65536 are taken, the loop goes on with
  // the other 61440. EINTR means nothing was written, so the same bytes are tried again.
  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd() const noexcept { return fd_; }

  Result<void> close_checked() {
    const int fd = fd_;
    // Cleared before the close, so that the destructor cannot close the same number again after
    // another thread has been given it. With no open descriptor the call succeeds and does
    // nothing.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_os_error();
    return {};
  }

  Result<void> rename_to(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return last_os_error();
    // Set only after the rename has succeeded; after a failed one the destructor still removes the
    // partial file.
    kept_ = true;
    return {};
  }

 private:
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  // True when the destructor must leave the path alone: after the rename, or when create() failed
  // and the file there may be someone else's. It starts false, so create() has to follow
  // construction directly.
  bool kept_ = false;
};

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return last_os_error();
  return {};
}

// A flush job for the blocking pool. It owns a duplicate of the descriptor, so that a
// download dropped while the flush runs cannot close it under the job.
struct SyncJob {
  // The job closes this descriptor when it runs. Copies of the job hold the same number, so only
  // one of them may be run, and only once.
  int fd;
  Result<void> operator()() const {
    // The outcome is stored before the close, which can change errno.
    Result<void> result = sync_fd(fd);
    ::close(fd);
    return result;
  }
};

Result<SyncJob> sync_job(int fd) {
  // The copy refers to the same open file, so flushing it flushes what was written through the
  // original.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_os_error();
  SyncJob job;
  job.fd = copy;
  return job;
}

boost::asio::awaitable<Result<void>> flush_to_disk(int fd, BlockingPool* pool) {
  // Without a pool the flush blocks the calling thread until the disk is done; with one the
  // coroutine is suspended meanwhile.
  if (pool == nullptr) co_return sync_fd(fd);
  Result<SyncJob> job = sync_job(fd);
  if (!job) co_return job.error();
  Result<void> synced = co_await pool->run(*job);
  co_return synced;
}

}  // namespace

Result<ServerSession> validate_server_url(std::string_view server, std::string_view token,
                                          const http::ClientSettings& settings) {
  Result<Url> parsed = parse_url(server);
  if (!parsed) return parsed.error();
  const Url& url = *parsed;

  const bool https = url.scheme() == "https";
  const bool local_http = url.scheme() == "http" && loopback_host(url.hostname());
  if (!https && !local_http) return Error(kTextHttpsRequired);

  if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment() ||
      url.has_opaque_path() || url.pathname() != "/") {
    return Error(kTextAddressExtras);
  }

  auto client = http::HttpClient::create(settings);
  if (!client) return client.error();

  ServerSession session;
  session.base = std::string(server);
  while (!session.base.empty() && session.base.back() == '/') session.base.pop_back();
  session.token = std::string(token);
  session.client = std::move(*client);
  return session;
}

http::HttpRequest build_server_request(const ServerSession& session, std::string method,
                                       std::string_view path) {
  std::string url = session.base;
  url += kApiPrefix;
  url += path;
  http::HttpRequest request = session.client->request(std::move(method), std::string_view(url));
  request.add_header("Authorization", "Bearer " + session.token, true);
  return request;
}

Error network_unavailable_status(const Error& /*transport_error*/) {
  return Error::status(kStateWaitingNetwork, kTextNetworkUnavailable);
}

boost::asio::awaitable<Result<http::HttpResponse>> status_from_response(http::HttpResponse reply) {
  const int status = reply.status();
  if (status >= 200 && status <= 299) co_return std::move(reply);
  const std::string state = state_for_status(status);
  // A body that cannot be read, or is over the limit, costs only the message: a 503 still ends as
  // "waiting_network", with the fixed text.
  Result<std::string> body = co_await reply.read_body(kMaxErrorReplyBytes);
  std::string message = message_from_body(body);
  co_return Error::status(state, std::move(message));
}

namespace {

// The request of `request_json`, sent: its 2xx reply unread, or the failure.
boost::asio::awaitable<Result<http::HttpResponse>> send_json_request(
    const ServerSession& session, std::string method, const std::string& path,
    const std::optional<nlohmann::json>& body, const CancellationToken& token) {
  // The reference parameters outlive this coroutine because both callers await it at once and hold
  // the values in their own frames.
  http::HttpRequest request = build_server_request(session, std::move(method), path);
  // The "?" belongs to the match: "/events?a=1" gets the longer limit, "/events" alone does not. A
  // path shorter than the prefix simply compares unequal.
  if (std::string_view(path).substr(0, kEventsPathPrefix.size()) == kEventsPathPrefix) {
    request.set_timeout(kEventsRequestTimeout);
  }
  // Only an absent body is left out; a JSON null passed as the body is sent as the text "null".
  if (body) {
    request.add_header("Content-Type", "application/json");
    request.set_body(compact_json(*body));
  }
  co_return co_await send_server_request(std::move(request), token);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> request_json(ServerSession session,
                                                            std::string method, std::string path,
                                                            std::optional<nlohmann::json> body,
                                                            CancellationToken token) {
  Result<http::HttpResponse> reply =
      co_await send_json_request(session, std::move(method), path, body, token);
  if (!reply) co_return reply.error();
  // Answered before any parsing, because the empty text of a 204 is not a JSON value and would be
  // reported as a network failure.
  if (reply->status() == 204) co_return nlohmann::json(nullptr);

  Result<std::string> text = co_await read_reply_text(*reply);
  if (!text) co_return text.error();
  co_return reply_json_value(*text);
}

boost::asio::awaitable<Result<std::string>> request_json_text(ServerSession session,
                                                              std::string method, std::string path,
                                                              std::optional<nlohmann::json> body,
                                                              CancellationToken token) {
  Result<http::HttpResponse> reply =
      co_await send_json_request(session, std::move(method), path, body, token);
  if (!reply) co_return reply.error();
  co_return co_await read_reply_text(*reply);
}

namespace {

// A request that got no reply: "CANCELLED" stays as it is, anything else is the network's.
Error no_reply_status(const Error& failure) {
  if (failure.is(kCancelled)) return failure;
  return network_unavailable_status(failure);
}

// A reply's head, or the failure that came instead, as the server's answer to the task.
boost::asio::awaitable<Result<http::HttpResponse>> checked_reply(Result<http::HttpResponse> sent,
                                                                 CancellationToken token) {
  if (!sent) co_return no_reply_status(sent.error());
  Result<http::HttpResponse> reply = co_await status_from_response(std::move(*sent));
  if (!reply) {
    // Cancelling while an error body is being read makes that read fail, yet status_from_response
    // still returns an ordinary task status. Asking the token again lets the cancellation win, so
    // the caller does not record that status.
    if (token.is_cancelled()) co_return cancelled_error();
    co_return reply.error();
  }
  co_return std::move(*reply);
}

}  // namespace

boost::asio::awaitable<Result<http::HttpResponse>> send_server_request(http::HttpRequest request,
                                                                       CancellationToken token) {
  Result<http::HttpResponse> sent = co_await http::send(std::move(request), token);
  co_return co_await checked_reply(std::move(sent), std::move(token));
}

boost::asio::awaitable<Result<http::SentRequest>> start_server_request(http::HttpRequest request,
                                                                       CancellationToken token) {
  Result<http::SentRequest> sent = co_await http::start(std::move(request), token);
  if (!sent) co_return no_reply_status(sent.error());
  co_return std::move(*sent);
}

boost::asio::awaitable<Result<http::HttpResponse>> server_reply(http::SentRequest& sent,
                                                                CancellationToken token) {
  // reply() takes no token, so the one given here only decides how a failing status is reported.
  // Pass the token the request was started with, and keep `sent` alive until this finishes.
  Result<http::HttpResponse> reply = co_await sent.reply();
  co_return co_await checked_reply(std::move(reply), std::move(token));
}

boost::asio::awaitable<Result<std::string>> read_reply_text(http::HttpResponse& reply) {
  Result<std::string> text = co_await reply.read_body(kMaxJsonReplyBytes);
  if (!text) {
    if (text.error().is(kCancelled)) co_return text.error();
    co_return network_unavailable_status(text.error());
  }
  co_return std::move(*text);
}

Result<nlohmann::json> reply_json_value(std::string_view text) {
  Result<nlohmann::json> value = json::parse_json(text);
  if (!value) return network_unavailable_status(value.error());
  return std::move(*value);
}

Result<std::filesystem::path> partial_download_path(const std::filesystem::path& target,
                                                    std::string_view id) {
  if (!is_plain_name(id)) return Error::msg(std::string(kTextInvalidPartialId));
  std::string name = target.filename().string();
  const std::string extension = std::string(kPartialExtensionPrefix) + std::string(id);
  const auto dot = name.rfind('.');
  // With id "7", "report.pdf" becomes "report.partial-7" and "a.tar.gz" becomes "a.tar.partial-7".
  // In ".env" the dot comes first and is no extension, so the result is ".env.partial-7".
  if (dot == std::string::npos || dot == 0) {
    name += ".";
  } else {
    name.erase(dot + 1);
  }
  name += extension;
  return target.parent_path() / name;
}

boost::asio::awaitable<Result<void>> download_item_file(ServerSession session, std::string path,
                                                        std::filesystem::path target,
                                                        CancellationToken token,
                                                        BlockingPool* pool) {
  http::HttpRequest request = build_server_request(session, "GET", path);
  request.set_timeout(kDownloadTimeout);
  Result<http::HttpResponse> sent = co_await http::send(std::move(request), token);
  if (!sent) co_return sent.error();
  Result<http::HttpResponse> reply = co_await status_from_response(std::move(*sent));
  // Only the message is kept; the task state is dropped. Checking the status before the partial
  // file is made means an error reply creates nothing beside the target.
  if (!reply) co_return Error::msg(reply.error().text());

  // A fresh id for each download keeps two downloads to the same target from writing into one
  // partial file.
  Result<std::filesystem::path> partial_path = partial_download_path(target, new_uuid_v4());
  if (!partial_path) co_return partial_path.error();
  PartialFile partial(std::move(*partial_path));
  Result<void> created = partial.create();
  if (!created) co_return created.error();

  // The Content-Length is not trusted: the bound holds on the bytes as they arrive.
  std::uint64_t total = 0;
  // Each piece is written before the next read, which ends the life of its text. The total is
  // checked before the write, so excess bytes never reach the file: 199,990,000 plus 10,000
  // passes, one byte more fails.
  for (;;) {
    Result<std::string_view> chunk = co_await reply->read_chunk();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    total += chunk->size();
    if (total > kMaxDownloadBytes) co_return Error(kTextDownloadTooLarge);
    Result<void> written = partial.write_all(*chunk);
    if (!written) co_return written.error();
  }

  // Flush, close and rename must stay in this order: the target keeps its old content until the
  // new bytes are flushed and the close has reported no late write error.
  Result<void> flushed = co_await flush_to_disk(partial.fd(), pool);
  if (!flushed) co_return flushed.error();
  Result<void> closed = partial.close_checked();
  if (!closed) co_return closed.error();
  Result<void> renamed = partial.rename_to(target);
  if (!renamed) co_return renamed.error();
  co_return Result<void>();
}

}  // namespace vessly::api

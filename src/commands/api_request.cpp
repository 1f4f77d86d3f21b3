// The interface's requests to the account server.

#include "src/commands/api_request.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/api/server_session.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/outbox/task_records.hpp"
#include "core/records/item.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_expiry.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

constexpr std::string_view kItemsPath = "/items";
constexpr std::string_view kItemsQueryPrefix = "/items?";
constexpr std::string_view kMethodGet = "GET";
constexpr std::string_view kItemsKey = "items";
constexpr std::string_view kCancelled = "CANCELLED";

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_tchar(char c) {
  if (is_ascii_alnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A byte no path may hold: controls, white space, DEL, the backslash (which a URL reader
// takes for "/") and "#" (which would cut the path short).
bool is_refused_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '\\' || c == '#';
}

// "." or "..", each dot written raw or as "%2e" / "%2E".
bool is_dot_segment(std::string_view segment) {
  int dots = 0;
  std::size_t i = 0;
  while (i < segment.size()) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
    if (++dots > 2) return false;
  }
  return dots == 1 || dots == 2;
}

bool is_items_page(std::string_view method, std::string_view path) {
  return method == kMethodGet &&
         (path == kItemsPath || path.substr(0, kItemsQueryPrefix.size()) == kItemsQueryPrefix);
}

// The reply's `items` as items, or none when the member is missing or any element is not an
// item.
std::optional<std::vector<Item>> read_items_page(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find(kItemsKey);
  if (found == reply.end() || !found->is_array()) return std::nullopt;
  std::vector<Item> items;
  items.reserve(found->size());
  for (const nlohmann::json& element : *found) {
    auto item = item_from_value(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

bool is_safe_api_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxRequestPathBytes) return false;
  if (path.size() >= 2 && path[1] == '/') return false;
  for (char c : path) {
    if (is_refused_byte(static_cast<unsigned char>(c))) return false;
  }
  // Dot segments count only in the path; the query is not resolved.
  std::string_view rest = path.substr(0, path.find('?'));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before the segment
    const std::size_t end = rest.find('/');
    if (is_dot_segment(rest.substr(0, end))) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return true;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

boost::asio::awaitable<Result<nlohmann::json>> api_request(app::Runtime& app, std::string method,
                                                           std::string path, nlohmann::json body) {
  if (!is_safe_api_path(path)) co_return Error(kTextBadRequestPath);
  if (!is_method_token(method)) co_return Error(kTextBadRequestMethod);
  auto current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  std::optional<nlohmann::json> sent_body;
  if (!body.is_null()) sent_body = std::move(body);
  const bool items_page = is_items_page(method, path);
  // Under the session's token: a sign-out while the request runs ends it at once.
  auto reply = co_await api::request_json(live->session(), std::move(method), std::move(path),
                                          std::move(sent_body), live->outbox.cancel());
  if (!reply) {
    Error error = reply.error();
    if (error.is(kCancelled)) co_return Error(outbox::kTextSignedOut);
    if (error.task_status() && error.task_status()->state == api::kStateNeedsLogin) {
      co_await session::handle_session_expired(app, live);
    }
    co_return error;
  }
  // A reply that arrives after the session ended is never passed on.
  if (live->session_ended()) co_return Error(outbox::kTextSignedOut);

  if (items_page) {
    std::optional<std::vector<Item>> items = read_items_page(*reply);
    if (items) {
      Coordinator& coordinator = *live->coordinator;
      auto cached = co_await coordinator.cache_server_item(*items);
      if (!cached) co_return cached.error();
      std::vector<Item> live_items = co_await coordinator.drop_retired_items(std::move(*items));
      nlohmann::json values = nlohmann::json::array();
      for (const Item& item : live_items) values.push_back(item_to_value(item));
      (*reply)[kItemsKey] = std::move(values);
    }
  }
  co_return std::move(*reply);
}

}  // namespace vessly::commands

/*
 * Finds the route of a request and answers it through the transfer handlers, in two steps.
 * match_lan_route needs only the method and target, so the body limit is known without the body;
 * respond_lan_request then takes that match together with the whole request. A refusal travels
 * inside the RouteMatch as a finished response, and an empty `route` is what marks it. The
 * transfer id stays raw in the match and is decoded only in the second step.
 */
#include "core/lan/transport/router.hpp"

#include <utility>
#include <vector>

#include "core/base/hex.hpp"
#include "core/base/json_record.hpp"
#include "core/base/utf8.hpp"
#include "core/temporary/payload_files.hpp"

namespace vessly::lan {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kIdentitySegment = "identity";
constexpr std::string_view kTransfersSegment = "transfers";
constexpr std::string_view kChunksSegment = "chunks";
constexpr std::string_view kCompleteSegment = "complete";
// Serves both as the text of the `allow` field and as the value route_for compares to recognise a
// GET route.
constexpr std::string_view kAllowGet = "GET,HEAD";
constexpr std::string_view kAllowPost = "POST";
constexpr std::string_view kAllowPut = "PUT";

constexpr int kBadRequest = 400;
constexpr int kPayloadTooLarge = 413;
constexpr int kUnsupportedMediaType = 415;
constexpr int kUnprocessable = 422;

// The result has at least one segment, even for an empty path, so callers may read the first.
// Empty segments are kept: "a//b" gives "a", "" and "b", and a trailing slash gives an empty last
// one. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

LanResponse not_found() {
  LanResponse response;
  response.status = 404;
  return response;
}

LanResponse method_not_allowed(std::string_view allow) {
  LanResponse response;
  response.status = 405;
  response.allow = std::string(allow);
  return response;
}

// Matches `method` against a route answering `allow` ("GET,HEAD", "POST" or "PUT").
RouteMatch route_for(std::string_view method, LanRouteId route, std::string_view allow,
                     std::string_view raw_id = {}) {
  RouteMatch match;
  const bool get_route = allow == kAllowGet;
  // The comparison is exact, as HTTP methods are case-sensitive: "get" is refused with 405.
  const bool allowed = get_route ? (method == "GET" || method == "HEAD") : method == allow;
  if (!allowed) {
    // `route` stays empty here, which makes respond_lan_request answer with the refusal.
    match.refusal = method_not_allowed(allow);
    return match;
  }
  match.route = route;
  match.head = method == "HEAD";
  // Copied, because the segment is a view into the request target while the match may be kept
  // longer.
  match.raw_id = std::string(raw_id);
  match.body_limit = route == LanRouteId::create_transfer ? kCreateBodyLimit : kDefaultBodyLimit;
  return match;
}

// A path segment with its percent escapes decoded; nothing when the result is not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && is_hex_digit(segment[i + 1]) &&
        is_hex_digit(segment[i + 2])) {
      // Decoding comes after the path was split, so "a%2Fb" becomes "a/b" within one segment and
      // cannot add another. Unlike in form_decode, "+" stays a plus.
      out += *from_hex(segment.substr(i + 1, 2));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  // Checked on the whole result, since one character can span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Works on ASCII alone, whatever the locale: "A" (65) becomes "a" (97), and bytes outside A to Z
// pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "application/json" or "application/<anything>+json", parameters allowed, any letter case.
bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view essence = *content_type;
  // Cuts the parameters off: "Application/JSON; charset=utf-8" leaves "Application/JSON", compared
  // below as "application" and "json". Without a ";" the whole text is kept.
  essence = trimmed(essence.substr(0, essence.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = lowered(trimmed(essence.substr(0, slash)));
  const std::string subtype = lowered(trimmed(essence.substr(slash + 1)));
  if (type != "application") return false;
  // "+json" is itself 5 characters long, so the size test demands something before it.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::string_view query_of(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

awaitable<LanResponse> respond_create(LanServerState state, LanRequest request,
                                      CancellationToken token) {
  if (!is_json_content_type(request.content_type)) {
    co_return plain_refusal(kUnsupportedMediaType, kTextUnsupportedMediaType);
  }
  // The body is parsed once for syntax alone, so that broken JSON answers 400 and well-formed JSON
  // that is no manifest answers 422.
  if (!json::parse_json(request.body)) co_return plain_refusal(kBadRequest, kTextInvalidJsonBody);
  auto manifest = parse_transfer_manifest(request.body);
  if (!manifest) co_return plain_refusal(kUnprocessable, kTextUnfitJsonBody);
  co_return co_await handle_create_transfer(std::move(state), std::move(*manifest),
                                            std::move(token));
}

awaitable<LanResponse> respond_chunk(LanServerState state, std::string id, LanRequest request,
                                     CancellationToken token) {
  // Whichever way the offset fails, the answer is the same 400 text; the parser's own message is
  // not passed on.
  auto offset = parse_offset_query(query_of(request.target));
  if (!offset) co_return plain_refusal(kBadRequest, kTextInvalidQuery);
  // A chunk of exactly 1,000,000 bytes still passes.
  if (request.body.size() > kMaxChunkBytes) {
    co_return plain_refusal(kPayloadTooLarge, kTextBodyTooLarge);
  }
  co_return co_await handle_put_chunk(std::move(state), std::move(id), *offset,
                                      std::move(request.body), std::move(token));
}

}  // namespace

RouteMatch match_lan_route(std::string_view method, std::string_view target) {
  RouteMatch match;
  // Starts as a 404, so each early return below refuses the request; only route_for gives another
  // outcome.
  match.refusal = not_found();
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kLanPathPrefix)) return match;
  path.remove_prefix(kLanPathPrefix.size());
  // Stops paths that merely begin like the prefix: "/lan/v1x/identity" passes the test above and
  // fails here, as does a bare "/lan/v1".
  if (!path.starts_with('/')) return match;
  path.remove_prefix(1);
  const std::vector<std::string_view> segments = split_segments(path);
  // An empty segment anywhere is a 404, so "/lan/v1/transfers/" is not taken for the creation
  // route, nor "/lan/v1/transfers//complete" for a transfer with an empty id.
  for (const auto& segment : segments) {
    if (segment.empty()) return match;
  }
  if (segments.size() == 1 && segments[0] == kIdentitySegment) {
    return route_for(method, LanRouteId::identity, kAllowGet);
  }
  if (segments[0] != kTransfersSegment) return match;
  if (segments.size() == 1) return route_for(method, LanRouteId::create_transfer, kAllowPost);
  if (segments.size() == 2) {
    return route_for(method, LanRouteId::transfer_status, kAllowGet, segments[1]);
  }
  if (segments.size() == 3 && segments[2] == kChunksSegment) {
    return route_for(method, LanRouteId::put_chunk, kAllowPut, segments[1]);
  }
  if (segments.size() == 3 && segments[2] == kCompleteSegment) {
    return route_for(method, LanRouteId::complete_transfer, kAllowPost, segments[1]);
  }
  return match;
}

LanRouter::LanRouter(std::string device_id, LanServerState state)
    : device_id_(std::move(device_id)), state_(std::move(state)) {}

// The arguments are taken by value because the coroutine can be suspended after its caller's own
// objects are gone; the shared pointer keeps the router alive until the answer is made.
awaitable<LanResponse> respond_lan_request(std::shared_ptr<const LanRouter> router,
                                           RouteMatch match, LanRequest request,
                                           CancellationToken token) {
  if (!match.route) co_return match.refusal;
  const LanRouteId route = *match.route;
  if (route == LanRouteId::identity) co_return handle_lan_identity(router->device_id());
  if (route == LanRouteId::create_transfer) {
    co_return co_await respond_create(router->state(), std::move(request), std::move(token));
  }
  // Only routes with an id get this far; identity and creation have returned above, where raw_id
  // is empty.
  auto id = decode_segment(match.raw_id);
  if (!id) co_return plain_refusal(kBadRequest, kTextInvalidPath);
  switch (route) {
    case LanRouteId::transfer_status:
      co_return co_await handle_transfer_status(router->state(), std::move(*id), std::move(token));
    case LanRouteId::put_chunk:
      co_return co_await respond_chunk(router->state(), std::move(*id), std::move(request),
                                       std::move(token));
    case LanRouteId::complete_transfer:
      co_return co_await handle_complete_transfer(router->state(), std::move(*id),
                                                  std::move(token));
    default:
      co_return match.refusal;
  }
}

}  // namespace vessly::lan

#pragma once

// The router of the LAN server as a plain function from a request to its answer, with no
// socket in sight: which route a request head reaches (and how large a body that route
// takes), and, for a whole request, the extraction of the route's inputs (path identifier,
// query, body) followed by its handler.
//
//   GET  /lan/v1/identity                  identity        (HEAD too)
//   POST /lan/v1/transfers                 create          body as JSON, at most 6,100,000
//   GET  /lan/v1/transfers/{id}            status          (HEAD too)
//   PUT  /lan/v1/transfers/{id}/chunks     chunk           body raw, at most 1,000,000
//   POST /lan/v1/transfers/{id}/complete   completion
//
// A path without a route is 404 with an empty body; a route's path with another method is 405
// with Allow. A failed extraction answers a short plain-text refusal (400, 413, 415, 422) and
// the handler does not run.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/lan/transport/handlers.hpp"
#include "core/lan/transport/protocol.hpp"

namespace vessly::lan {

inline constexpr char kTextUnsupportedMediaType[] =
    "Expected request with `Content-Type: application/json`";
inline constexpr char kTextInvalidJsonBody[] = "Failed to parse the request body as JSON";
inline constexpr char kTextUnfitJsonBody[] =
    "Failed to deserialize the JSON body into the target type";
inline constexpr char kTextInvalidQuery[] = "Failed to deserialize query string";
inline constexpr char kTextInvalidPath[] = "Invalid URL";
inline constexpr char kTextBodyTooLarge[] = "length limit exceeded";

// A request as the HTTP layer hands it over.
struct LanRequest {
  std::string method;
  // The request target as sent: the path and, after "?", the query.
  std::string target;
  std::optional<std::string> content_type;
  std::string body;
};

enum class LanRouteId { identity, create_transfer, transfer_status, put_chunk, complete_transfer };

// Where a request head goes.
struct RouteMatch {
  // None: the request is answered `refusal` (404 or 405) without a handler.
  std::optional<LanRouteId> route;
  LanResponse refusal;
  // The path's {id} segment as sent (percent escapes not yet decoded).
  std::string raw_id;
  // The largest body the route reads.
  std::size_t body_limit = kDefaultBodyLimit;
  // A HEAD request: answered like the GET, without its body.
  bool head = false;
};

RouteMatch match_lan_route(std::string_view method, std::string_view target);

class LanRouter {
 public:
  // `device_id` is the identity route's answer.
  LanRouter(std::string device_id, LanServerState state);

  const LanServerState& state() const noexcept { return state_; }
  const std::string& device_id() const noexcept { return device_id_; }

 private:
  std::string device_id_;
  LanServerState state_;
};

// The answer to a whole request that reached `match.route`: its inputs extracted, then its
// handler. No time limit of its own; `token` abandons it (see handlers.hpp). Owns everything
// it uses, so that it may run on after its caller stopped waiting.
boost::asio::awaitable<LanResponse> respond_lan_request(std::shared_ptr<const LanRouter> router,
                                                        RouteMatch match, LanRequest request,
                                                        CancellationToken token);

}  // namespace vessly::lan

#pragma once

// The interface's way to the account server's REST interface without ever holding the
// session token: a method, a path below "/api/v1" and an optional JSON body, checked here and
// sent with the session's bearer token. A page of items is recorded in the server item cache
// and cleaned of the items this device has already saved, let expire or deleted.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"

namespace vessly::commands {

inline constexpr char kTextBadRequestPath[] = "请求地址无效";
inline constexpr char kTextBadRequestMethod[] = "请求方式无效";
inline constexpr std::size_t kMaxRequestPathBytes = 4096;

// Whether `path` may follow "/api/v1": it begins with one "/" (not "//"), holds at most 4,096
// bytes, and has no dot segment (raw or percent-encoded), backslash, control or white-space
// character, or "#", so that the request can never leave "/api/v1".
bool is_safe_api_path(std::string_view path);
// Whether `method` is an HTTP method token (one or more token characters).
bool is_method_token(std::string_view method);

// Checks the path ("请求地址无效"), then the method ("请求方式无效"), then the session gate;
// sends the request (the body unless it is null); on "needs_login" ends the session through
// the session-expiry handling before returning the server's message; drops a reply that
// arrives after the session ended ("账号已退出"). The reply's JSON (null for 204), with the
// `items` of a GET on "/items" or "/items?..." cached and filtered.
boost::asio::awaitable<Result<nlohmann::json>> api_request(app::Runtime& app, std::string method,
                                                           std::string path, nlohmann::json body);

}  // namespace vessly::commands

#pragma once

// Opening a web link from an item in the user's default browser. Only plain web addresses
// pass: http or https, with a host, with no account data, no white space, no control
// character and no backslash anywhere, at most 8,192 bytes. What the desktop gets is the
// address in its normal form (lower-case scheme and host, "/" for an empty path), never the
// text as it came. No session is needed.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/error.hpp"
#include "src/platform/url_launcher.hpp"

namespace vessly::url_open {

inline constexpr char kTextNotWebLink[] = "链接格式无效，仅支持 HTTP 或 HTTPS 网页";
inline constexpr char kTextNotPlainWebLink[] = "链接格式无效，仅支持不含账号密码的 HTTP 或 HTTPS 网页";
// "无法打开浏览器：{}" with the failure of the task that opens the link.
inline constexpr char kTextOpenFailed[] = "无法打开浏览器：{}";
inline constexpr std::size_t kMaxUrlBytes = 8192;

// The normal form of `url` when it may be opened: kTextNotWebLink when it is too long, holds
// a forbidden character or is no absolute URL; kTextNotPlainWebLink when its scheme is not
// http or https, it has no host, its text has no "://" followed by a non-empty authority
// without "@", or it carries a user name or password.
Result<std::string> checked_web_link(std::string_view url);

// Blocking: the checks, then the launcher with the normal form.
Result<void> open_url_in_browser(std::string_view url, platform::UrlLauncher& launcher);

// The command: `open_url_in_browser` on `pool`; null once the desktop took the link.
boost::asio::awaitable<Result<void>> open_url(BlockingPool& pool, platform::UrlLauncher& launcher,
                                              std::string url);

}  // namespace vessly::url_open

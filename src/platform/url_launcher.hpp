#pragma once

// Hands a web address to the desktop, which opens it in the user's default browser. Never
// through a shell: the address is one argument of the desktop's own lookup.

#include <string>

#include "core/base/error.hpp"

namespace vessly::platform {

// "无法打开浏览器，请检查默认浏览器设置（系统错误 {}）" with the desktop's error number.
inline constexpr char kTextBrowserRefused[] =
    "无法打开浏览器，请检查默认浏览器设置（系统错误 {}）";

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;

  // Blocking; callable from any thread. Opens `url` with the default handler of its scheme;
  // kTextBrowserRefused with the desktop's error number when it cannot.
  virtual Result<void> launch_default(const std::string& url) = 0;

 protected:
  UrlLauncher() = default;
  UrlLauncher(const UrlLauncher&) = delete;
  UrlLauncher& operator=(const UrlLauncher&) = delete;
};

}  // namespace vessly::platform

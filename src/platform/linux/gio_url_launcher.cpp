#include "src/platform/linux/gio_url_launcher.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace vessly::platform::gtk {

Result<void> GioUrlLauncher::launch_default(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  const int code = error != nullptr ? error->code : 0;
  if (error != nullptr) g_error_free(error);
  return Error::msg(fmt::format(fmt::runtime(kTextBrowserRefused), code));
}

}  // namespace vessly::platform::gtk

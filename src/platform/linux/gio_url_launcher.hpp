#pragma once

// Web links opened through GIO's default handler of the link's scheme (the desktop's
// x-scheme-handler association), with `g_app_info_launch_default_for_uri`. The number in a
// refusal is the GError's code.

#include "src/platform/url_launcher.hpp"

namespace vessly::platform::gtk {

class GioUrlLauncher final : public UrlLauncher {
 public:
  GioUrlLauncher() = default;
  Result<void> launch_default(const std::string& url) override;
};

}  // namespace vessly::platform::gtk

#pragma once

// The command that sends a temporary item of this device again over the LAN to the devices
// whose delivery of it failed.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"

namespace vessly::commands {

// The current runtime ("请先登录" or "登录已失效，请重新登录" without one), then the retry
// on its coordinator with `app`'s clock: {"received_count", "failed_peers"} afterwards, or the
// retry's text.
boost::asio::awaitable<Result<nlohmann::json>> retry_receivers(app::Runtime& app,
                                                               std::string item_id);

}  // namespace vessly::commands

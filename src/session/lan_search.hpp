#pragma once

// The command body of the LAN device search, and the nudge it gives the LAN discovery and
// presence loops first so that the snapshot it takes is as fresh as they can make it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::session {

// Signals the discovery loop and the presence loop of `runtime` once each when its LAN
// services run (a signal given while a loop is busy is kept for its next wait); nothing
// otherwise. Holds the LAN services lock only while signalling. Never fails.
boost::asio::awaitable<void> wake_lan_discovery(LiveRuntime& runtime);

// The command: the current runtime ("请先登录" or "登录已失效，请重新登录" without one), the
// nudge, then the search on its coordinator with `app`'s clock. The JSON array of the devices
// found, sorted by device id (an empty array while the LAN side is not running), or the
// search's error.
boost::asio::awaitable<Result<nlohmann::ordered_json>> search_lan_devices(app::Runtime& app);

}  // namespace vessly::session

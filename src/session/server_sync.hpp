#pragma once

// The server sync loop: a background task that lives as long as the process, started before
// any sign-in. Every 2 seconds it takes whatever runtime is current, runs one sync pass on it
// (racing the session's end, which wins when both are ready), and applies the outcome: the
// removed items are forgotten, the interface hears "content-changed", the fetched items are
// cached and each one is announced by a desktop notification. A pass answered 401 runs the
// session-expired handling; any other failure is dropped and the next cycle tries again.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/db/account_databases.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/app/runtime.hpp"

namespace vessly::session {

struct LiveRuntime;

// The pause before every cycle, the first included.
inline constexpr std::chrono::seconds kSyncCyclePause{2};

inline constexpr char kTextNotificationTitle[] = "Vessly";
inline constexpr char kTextNewContent[] = "收到一条新内容，点击查看";

// The own device id of a signed-in runtime: the text member `device_id` of its account
// record, or the empty text when that is missing or not text.
std::string own_device_id(const LiveRuntime& live);

// The pass a cycle runs, `sync::sync_pass` unless a test puts another in its place.
using SyncPassFn = std::function<boost::asio::awaitable<Result<sync::SyncOutcome>>(
    db::SyncState, api::ServerSession, bool notifications, std::string own_device_id,
    CancellationToken)>;

// One cycle after the pause: the current runtime's pass and its outcome. Does nothing while
// nobody is signed in. Exposed so that a test can drive cycles one at a time.
boost::asio::awaitable<void> run_sync_cycle(app::Runtime& app);
boost::asio::awaitable<void> run_sync_cycle(app::Runtime& app, SyncPassFn pass);

// Runs cycles forever: sleep `kSyncCyclePause` on `clock`, then one cycle. Ends only when `app`
// is gone (the process is ending) or its io_context goes away; `clock` must outlive it.
boost::asio::awaitable<void> run_server_sync(std::weak_ptr<app::Runtime> app, Clock& clock);

}  // namespace vessly::session

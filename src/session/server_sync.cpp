#include "src/session/server_sync.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/race.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/app/events.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_expiry.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::session {

namespace {

constexpr const char* kDeviceIdKey = "device_id";

// The pass of one cycle, made with its own copies of what it uses: when the session ends
// first, the race gives up on it at once and it winds down alone.
struct PassMaker {
  SyncPassFn pass;
  db::SyncState state;
  api::ServerSession session;
  bool notifications = false;
  std::string own_device_id;

  boost::asio::awaitable<Result<sync::SyncOutcome>> operator()(CancellationToken token) const {
    return pass(state, session, notifications, own_device_id, std::move(token));
  }
};

bool needs_login(const Error& error) {
  const std::optional<TaskStatus>& status = error.task_status();
  return status && status->state == api::kStateNeedsLogin;
}

// Hands a successful pass's outcome on: deletions, each new item cached, then the one change
// event and each new item announced. The event comes only once the cache holds the new items:
// the interface reloads its lists when it hears it, and a reload that ran before the caching
// would miss what the notification announces. Every failure here is dropped; the other steps
// still run.
boost::asio::awaitable<void> apply_outcome(app::Runtime& app, const LiveRuntime& live,
                                           sync::SyncOutcome outcome) {
  const CancellationToken& cancel = live.outbox.cancel();
  Coordinator* coordinator = live.coordinator.get();
  if (coordinator != nullptr) {
    for (std::string& id : outcome.items_to_delete) {
      (void)co_await coordinator->delete_server_item(std::move(id));
    }
    for (const Item& item : outcome.fetched_items) {
      std::vector<Item> one;
      one.push_back(item);
      (void)co_await coordinator->cache_server_item(std::move(one));
    }
  }
  if (outcome.had_events) app.shell().emit(app::kEventContentChanged, nlohmann::json::object());
  for (Item& item : outcome.fetched_items) {
    // A session that ended meanwhile announces nothing more.
    if (cancel.is_cancelled()) continue;
    app::DesktopNotification notification;
    notification.title = kTextNotificationTitle;
    notification.body = kTextNewContent;
    notification.item_id = std::move(item.id);
    app.shell().show_notification(notification);
  }
}

}  // namespace

std::string own_device_id(const LiveRuntime& live) {
  const nlohmann::json& user = live.session_info.user;
  if (!user.is_object()) return {};
  const auto it = user.find(kDeviceIdKey);
  if (it == user.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

boost::asio::awaitable<void> run_sync_cycle(app::Runtime& app) {
  co_await run_sync_cycle(app, &sync::sync_pass);
}

boost::asio::awaitable<void> run_sync_cycle(app::Runtime& app, SyncPassFn pass) {
  Result<std::shared_ptr<LiveRuntime>> current = co_await current_runtime(app);
  if (!current) co_return;
  std::shared_ptr<LiveRuntime> live = std::move(*current);

  const app::Settings settings = co_await app.settings();
  PassMaker make{std::move(pass), live->sync, live->session(), settings.notifications,
                 own_device_id(*live)};
  const CancellationToken cancel = live->outbox.cancel();

  // The session's end is looked at first: when it and the pass are ready together, the pass
  // is dropped.
  Result<sync::SyncOutcome> outcome = co_await race_biased(cancel, make);
  if (cancel.is_cancelled()) co_return;
  if (!outcome) {
    // Only a refused session is acted on; every other failure waits for the next cycle.
    if (needs_login(outcome.error())) co_await handle_session_expired(app, live);
    co_return;
  }
  co_await apply_outcome(app, *live, std::move(*outcome));
}

boost::asio::awaitable<void> run_server_sync(std::weak_ptr<app::Runtime> app, Clock& clock) {
  for (;;) {
    // Without a token the sleep cannot fail.
    (void)co_await clock.sleep_for(kSyncCyclePause, CancellationToken::never());
    std::shared_ptr<app::Runtime> runtime = app.lock();
    if (!runtime) co_return;
    co_await run_sync_cycle(*runtime);
  }
}

}  // namespace vessly::session

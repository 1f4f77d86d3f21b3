/*
 * Cancels or retries one entry of the task list, choosing by the id's form: an id with the control
 * prefix goes to the coordinator, anything else to the outbox. Both commands first take the
 * current session runtime and hold its shared pointer in the coroutine, so the coordinator and the
 * outbox stay alive across each wait.
 */
#include "src/commands/task_commands.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/outbox.hpp"
#include "core/saves/permanent_saves.hpp"
#include "src/commands/list_commands.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

using Json = nlohmann::json;

// The state test keeps a save that has already moved on from being overwritten, so a repeated
// cancel changes no row.
constexpr const char* kCancelSaveControl =
    "UPDATE save_controls SET state='cancelled' WHERE request_id=? AND state='unconfirmed'";

// The request id of a "control:" entry; nothing for an outbox task's id.
std::optional<std::string> control_request_id(const std::string& id) {
  // With the prefix "control:", the id "control:ab12" gives "ab12", and "control:" alone gives an
  // empty string, which still counts as a control entry.
  constexpr std::string_view prefix = kSaveControlIdPrefix;
  if (id.size() < prefix.size() || std::string_view(id).substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  return id.substr(prefix.size());
}

}  // namespace

boost::asio::awaitable<Result<Json>> cancel_task(app::Runtime& app, std::string id) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  if (std::optional<std::string> request_id = control_request_id(id)) {
    Coordinator& coordinator = *(*live)->coordinator;
    auto cancel = [request_id = std::move(*request_id)](db::Connection& c) {
      return c.execute(kCancelSaveControl, {db::Value(request_id)});
    };
    // How many rows changed does not matter: an unknown or settled control ends the same way.
    Result<std::int64_t> changed = co_await coordinator.pool().run(std::move(cancel));
    if (!changed) co_return changed.error();
    // Comes after the statement has succeeded, so a woken waiter can read the new state; it is
    // also sent when no row changed.
    coordinator.changed().notify();
    co_return Json(nullptr);
  }
  Result<void> cancelled = co_await outbox::cancel_outbox_task((*live)->outbox, std::move(id));
  if (!cancelled) co_return cancelled.error();
  co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> retry_task(app::Runtime& app, std::string id) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  if (control_request_id(id)) {
    Result<void> resumed = co_await resume_saves(*(*live)->coordinator, (*live)->outbox);
    if (!resumed) co_return resumed.error();
    co_return Json(nullptr);
  }
  const outbox::Outbox outbox = (*live)->outbox;
  // A task in any other state, or an unknown id, stays as it is.
  Result<bool> retried = co_await outbox::retry_outbox_task(outbox, std::move(id));
  if (!retried) co_return retried.error();
  const auto executor = co_await boost::asio::this_coro::executor;
  // Runs even when `retried` holds false, and is not awaited, so the command answers without
  // waiting for the pass.
  session::wake_outbox(executor, outbox);
  co_return Json(nullptr);
}

}  // namespace vessly::commands

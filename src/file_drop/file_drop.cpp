/*
 * Turns drag events of the main window into interface events and hands dropped files to the outbox
 * in a coroutine of its own. A drop passes its checks in order (files present, session there,
 * session not ended, batch gate free), and the first that fails ends it, with a refusal event
 * unless it merely had no files. After that the permit and the session's runtime move into the
 * coroutine, which queues the batch, reports the outcome and wakes the outbox.
 */
#include "src/file_drop/file_drop.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/runtime.hpp"
#include "core/file_batch/file_batch.hpp"
#include "src/app/events.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/session/session_expiry.hpp"

namespace vessly::file_drop {
namespace {

using Json = nlohmann::json;

Json phase_event(const char* phase) {
  Json payload = Json::object();
  payload["phase"] = phase;
  return payload;
}

// A drop refused as a whole.
Json refusal(Json owner, const char* error) {
  // Has the shape of a batch's end, with nothing queued and no failures listed, plus "error",
  // which a batch that ran does not carry.
  Json payload = phase_event(kPhaseFinished);
  payload["owner"] = std::move(owner);
  payload["queued"] = 0;
  payload["failed"] = Json::array();
  payload["error"] = error;
  return payload;
}

}  // namespace

Json file_drop_owner(const session::LiveRuntime& live) {
  Json owner = Json::object();
  owner["server"] = live.session_info.server;
  const Json& user = live.session_info.user;
  // A user that is not an object takes the end iterator, so it gives null just like an object
  // without "id".
  const auto id = user.is_object() ? user.find("id") : user.end();
  owner["user_id"] = id != user.end() ? *id : Json(nullptr);
  return owner;
}

void emit_file_drop_event(app::Runtime& app, const Json& payload) {
  app.shell().emit(app::kEventFileDrop, payload);
}

void on_webview_drag_drop(const std::shared_ptr<app::Runtime>& app,
                          const boost::asio::any_io_executor& executor, std::string_view label,
                          const platform::WebViewDragEvent& event) {
  if (label != kMainViewLabel) return;
  switch (event.phase) {
    case platform::DragPhase::enter:
      emit_file_drop_event(*app, phase_event(kPhaseEnter));
      return;
    case platform::DragPhase::over:
      return;
    case platform::DragPhase::leave:
      emit_file_drop_event(*app, phase_event(kPhaseLeave));
      return;
    case platform::DragPhase::drop:
      // The leave goes out before the checks below, so it precedes the refusal or "preparing"
      // event that may follow.
      emit_file_drop_event(*app, phase_event(kPhaseLeave));
      break;
  }
  // A dragged text or link carries no files: the drop ends with the leave.
  if (event.paths.empty()) return;

  // Two levels can be empty: the outer when trying the slot gave nothing, the inner when it holds
  // no runtime. Both get the same text.
  std::optional<std::shared_ptr<session::LiveRuntime>> slot = app->try_session_runtime();
  if (!slot || !*slot) {
    emit_file_drop_event(*app, refusal(Json(nullptr), kTextSignInFirst));
    return;
  }
  std::shared_ptr<session::LiveRuntime> live = std::move(*slot);
  Json owner = file_drop_owner(*live);
  if (live->session_ended()) {
    emit_file_drop_event(*app, refusal(std::move(owner), kTextSessionEnded));
    return;
  }
  // Tried last, so a drop refused because of its session does not take the permit.
  std::optional<Semaphore::Permit> permit = app->drop_batch_gate().try_acquire();
  if (!permit) {
    emit_file_drop_event(*app, refusal(std::move(owner), kTextBatchRunning));
    return;
  }
  Json preparing = phase_event(kPhasePreparing);
  preparing["owner"] = std::move(owner);
  // Sent before the coroutine is spawned, so it cannot come after that batch's "finished".
  emit_file_drop_event(*app, preparing);
  // The paths are copied, since `event` is only borrowed and the coroutine may outlive this call.
  spawn(executor, handle_dropped_files(app, event.paths, std::move(live), std::move(*permit)));
}

boost::asio::awaitable<void> handle_dropped_files(std::shared_ptr<app::Runtime> app,
                                                  std::vector<std::filesystem::path> paths,
                                                  std::shared_ptr<session::LiveRuntime> live,
                                                  Semaphore::Permit permit) {
  file_batch::FileBatchResult batch =
      co_await file_batch::queue_file_batch(live->outbox, std::move(paths));
  // A batch of a session that ended or was replaced meanwhile tells nobody; what it queued
  // stays in the outbox.
  if (live->session_ended()) co_return;
  if (!co_await session::session_is_current(*app, live->session())) co_return;

  Json failed = Json::array();
  for (const file_batch::FileBatchFailure& failure : batch.failed) {
    Json entry = Json::object();
    entry["name"] = failure.name;
    entry["error"] = failure.error;
    failed.push_back(std::move(entry));
  }
  Json finished = phase_event(kPhaseFinished);
  finished["owner"] = file_drop_owner(*live);
  finished["queued"] = batch.queued.size();
  finished["failed"] = std::move(failed);
  emit_file_drop_event(*app, finished);
  if (!batch.queued.empty()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    session::wake_outbox(executor, live->outbox);
  }
  // Released after the "finished" event, so the next batch's "preparing" cannot overtake it.
  permit.release();
}

}  // namespace vessly::file_drop

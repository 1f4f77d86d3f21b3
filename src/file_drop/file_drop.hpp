#pragma once

// Files dragged from the desktop onto the main window are sent like files picked in the file
// dialog. The shell reports each drag over a web view; this tells the interface what happens
// through the event "file-drop" (an overlay while something is dragged over the window, a busy
// state while a batch is queued, a summary afterwards) and queues the dropped files as one
// batch of temporary file tasks, one batch at a time in the whole program.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/semaphore.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/file_drop.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::file_drop {

// The label of the main window's web view: drags over any other view are not reported.
inline constexpr std::string_view kMainViewLabel = "main";

inline constexpr char kTextSignInFirst[] = "请先登录后再拖入文件";
inline constexpr char kTextSessionEnded[] = "登录已失效，请重新登录";
inline constexpr char kTextBatchRunning[] = "正在加入上一批文件，请稍后再拖入";

// The values of "phase".
inline constexpr char kPhaseEnter[] = "enter";
inline constexpr char kPhaseLeave[] = "leave";
inline constexpr char kPhasePreparing[] = "preparing";
inline constexpr char kPhaseFinished[] = "finished";

// The session an event belongs to: {"server": the session's server address, "user_id": the
// "id" member of its user object as it is, or null when there is none}.
nlohmann::json file_drop_owner(const session::LiveRuntime& live);

// Sends "file-drop" with `payload` to the main window's page; a page that is not there misses it.
void emit_file_drop_event(app::Runtime& app, const nlohmann::json& payload);

// One drag event of the view labelled `label`. Runtime thread; never waits: the session slot
// is only tried and the batch gate's permit only tried, so a busy state becomes a refusal.
// A drop with files, accepted, starts handle_dropped_files on `executor`.
void on_webview_drag_drop(const std::shared_ptr<app::Runtime>& app,
                          const boost::asio::any_io_executor& executor, std::string_view label,
                          const platform::WebViewDragEvent& event);

// The batch: queues `paths` as temporary file tasks of `live`, then, while `live` is still the
// signed-in runtime, emits "finished" with the count queued and the failures, and starts one
// outbox pass when anything was queued. Holds `permit` until it ends.
boost::asio::awaitable<void> handle_dropped_files(std::shared_ptr<app::Runtime> app,
                                                  std::vector<std::filesystem::path> paths,
                                                  std::shared_ptr<session::LiveRuntime> live,
                                                  Semaphore::Permit permit);

}  // namespace vessly::file_drop

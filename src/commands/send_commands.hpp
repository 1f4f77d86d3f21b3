#pragma once

// The commands that put content on its way or on the clipboard: a text typed in the window,
// what the clipboard holds, files picked in the system's dialog, and a text placed on the
// clipboard. Each command that queues work starts one outbox pass at once (the one-shot tasks
// of src/session/outbox_wake.hpp), so a new task does not wait for the outbox workers.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/file_batch/file_batch.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/file_dialogs.hpp"
#include "src/platform/ui_thread.hpp"

namespace vessly::commands {

// A chosen entry the system hands over only as a location that is not a local file.
inline constexpr char kTextNotALocalFile[] = "无法读取此文件，请使用系统分享";
// A batch message shows at most this many failures.
inline constexpr std::size_t kBatchDetailsShown = 4;

// The signed-in runtime's outbox, or the session gate's text; the runtime itself is let go.
boost::asio::awaitable<Result<outbox::Outbox>> current_outbox(app::Runtime& app);

// "N 个文件已加入发送队列，M 个未加入。" followed by the first four failures, each the file's
// name, "：" and the reason, joined by "；".
std::string batch_message(const file_batch::FileBatchResult& batch);

// The new task's id for `text`, queued exactly as given; the session gate's or the outbox's
// refusal text otherwise (then no pass starts).
boost::asio::awaitable<Result<nlohmann::json>> send_text(app::Runtime& app, std::string text);

// The ids of the tasks queued from the clipboard.
boost::asio::awaitable<Result<nlohmann::json>> send_clipboard(app::Runtime& app);

// Asks for files in the open dialog (shown on `ui` by `dialogs` only once the session gate has
// passed) and queues them as one batch: the ids of the tasks, an empty list after a cancelled
// dialog. An entry that is not a local file refuses the whole selection with
// kTextNotALocalFile; refused files make the call fail with the batch message, although the
// others are on their way. `dialogs` must outlive the call.
boost::asio::awaitable<Result<nlohmann::json>> upload_files(app::Runtime& app,
                                                            platform::UiThread& ui,
                                                            platform::FileDialogs& dialogs);

// Places `text` on the clipboard; null, or the clipboard's text. Needs no session.
boost::asio::awaitable<Result<nlohmann::json>> copy_value(app::Runtime& app, std::string text);

}  // namespace vessly::commands

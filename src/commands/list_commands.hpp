#pragma once

// The commands that feed the interface's lists: the outbox tasks with the saves that still
// wait for the server's confirmation, the temporary items, and the item that a click on a
// desktop notification asked to show. Each needs a signed-in runtime and passes the session
// gate's text on unchanged ("请先登录", "登录已失效，请重新登录").

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/outbox/task_records.hpp"
#include "src/app/runtime.hpp"

namespace vessly::commands {

// The row of an unconfirmed permanent save in the task list.
inline constexpr char kSaveControlIdPrefix[] = "control:";
inline constexpr char kTitleSaveUnconfirmed[] = "保存结果待确认";
inline constexpr char kTextSaveNeedsNetwork[] = "需联网确认，临时内容仍可能过期";

// One outbox task as the interface reads it: "id", "state", "error", "title", "size_bytes",
// "transfer_id", "temporary", in that order.
nlohmann::ordered_json outbox_task_json(const outbox::OutboxTask& task);

// The outbox's listed tasks, then one row per unconfirmed save in insertion order (its keys,
// which have no order of their own, in ascending byte order). A failure of either list is the
// result; nothing partial is returned.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_tasks(app::Runtime& app);

// The temporary items of the current runtime as a JSON array, or the listing's error.
boost::asio::awaitable<Result<nlohmann::ordered_json>> temporary_items(app::Runtime& app);

// Takes the pending item id out of its slot (only once the session gate has passed, so a
// signed-out call keeps it) and loads that item: null when there is none, the item's JSON, or
// the loader's text. An id that cannot be loaded is not put back.
boost::asio::awaitable<Result<nlohmann::json>> take_pending_item(app::Runtime& app);

}  // namespace vessly::commands

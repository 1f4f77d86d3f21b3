// The list commands: tasks, temporary items and the pending item of a notification click.

#include "src/commands/list_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/outbox/outbox.hpp"
#include "core/saves/permanent_saves.hpp"
#include "src/local_items/local_items.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

// How an unconfirmed save stands in the task list: waiting for the network.
constexpr std::string_view kSaveControlState = "waiting_network";

nlohmann::json save_control_json(const SaveControl& control) {
  nlohmann::json row = nlohmann::json::object();
  row["id"] = std::string(kSaveControlIdPrefix) + control.request_id;
  row["state"] = kSaveControlState;
  row["title"] = kTitleSaveUnconfirmed;
  row["error"] = kTextSaveNeedsNetwork;
  row["save_control"] = true;
  return row;
}

}  // namespace

nlohmann::ordered_json outbox_task_json(const outbox::OutboxTask& task) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["id"] = task.id;
  row["state"] = task.state;
  if (task.error) {
    row["error"] = *task.error;
  } else {
    row["error"] = nullptr;
  }
  row["title"] = task.title;
  row["size_bytes"] = task.size_bytes;
  if (task.transfer_id) {
    row["transfer_id"] = *task.transfer_id;
  } else {
    row["transfer_id"] = nullptr;
  }
  row["temporary"] = task.temporary;
  return row;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_tasks(app::Runtime& app) {
  auto current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  auto tasks = co_await outbox::list_tasks(live->outbox);
  if (!tasks) co_return tasks.error();
  auto controls = co_await list_unconfirmed_saves(*live->coordinator);
  if (!controls) co_return controls.error();

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const outbox::OutboxTask& task : *tasks) rows.push_back(outbox_task_json(task));
  for (const SaveControl& control : *controls) {
    rows.push_back(nlohmann::ordered_json(save_control_json(control)));
  }
  co_return rows;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> temporary_items(app::Runtime& app) {
  auto current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  auto items = co_await list_temporary_items(*live->coordinator);
  if (!items) co_return items.error();
  co_return temporary_items_json(*items);
}

boost::asio::awaitable<Result<nlohmann::json>> take_pending_item(app::Runtime& app) {
  // The gate first: a signed-out call leaves the stored id where it is.
  auto current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  std::optional<std::string> item_id = app.take_pending_item_id();
  if (!item_id) co_return nlohmann::json(nullptr);
  auto item = co_await local_items::load_item(app, std::move(live), std::move(*item_id));
  if (!item) co_return item.error();
  co_return item_to_value(*item);
}

}  // namespace vessly::commands

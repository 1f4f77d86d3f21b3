#include "src/commands/send_commands.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "src/clipboard/clipboard.hpp"
#include "src/platform/ui_request.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kTextQueuedPart[] = " 个文件已加入发送队列，";
constexpr char kTextRefusedPart[] = " 个未加入。";
constexpr char kDetailColon[] = "：";
constexpr char kDetailSeparator[] = "；";

Json id_list(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return list;
}

}  // namespace

boost::asio::awaitable<Result<outbox::Outbox>> current_outbox(app::Runtime& app) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  co_return (*live)->outbox;
}

std::string batch_message(const file_batch::FileBatchResult& batch) {
  std::string details;
  for (std::size_t i = 0; i < batch.failed.size() && i < kBatchDetailsShown; ++i) {
    if (i > 0) details += kDetailSeparator;
    details += fmt::format("{}{}{}", batch.failed[i].name, kDetailColon, batch.failed[i].error);
  }
  return fmt::format("{}{}{}{}{}", batch.queued.size(), kTextQueuedPart, batch.failed.size(),
                     kTextRefusedPart, details);
}

boost::asio::awaitable<Result<Json>> send_text(app::Runtime& app, std::string text) {
  Result<outbox::Outbox> outbox = co_await current_outbox(app);
  if (!outbox) co_return outbox.error();
  Result<std::string> id =
      co_await outbox::new_outbox_task(*outbox, outbox::TaskContent::text(std::move(text)));
  if (!id) co_return id.error();
  const auto executor = co_await boost::asio::this_coro::executor;
  session::wake_outbox(executor, *outbox);
  co_return Json(*id);
}

boost::asio::awaitable<Result<Json>> send_clipboard(app::Runtime& app) {
  Result<std::vector<std::string>> ids = co_await clipboard::send_clipboard_content(app);
  if (!ids) co_return ids.error();
  co_return id_list(*ids);
}

boost::asio::awaitable<Result<Json>> upload_files(app::Runtime& app, platform::UiThread& ui,
                                                  platform::FileDialogs& dialogs) {
  Result<outbox::Outbox> outbox = co_await current_outbox(app);
  if (!outbox) co_return outbox.error();

  using Chosen = std::vector<platform::ChosenFile>;
  auto show = [&dialogs](platform::UiAnswer<Chosen> answer) {
    dialogs.open_files(std::move(answer));
  };
  Result<Chosen> chosen = co_await platform::on_ui_request<Chosen>(ui, std::move(show));
  if (!chosen) co_return chosen.error();
  std::vector<fs::path> paths;
  paths.reserve(chosen->size());
  for (platform::ChosenFile& entry : *chosen) {
    // One entry that cannot be read as a file refuses the whole selection.
    if (!entry.path) co_return Error(kTextNotALocalFile);
    paths.push_back(std::move(*entry.path));
  }

  file_batch::FileBatchResult batch =
      co_await file_batch::queue_file_batch(*outbox, std::move(paths));
  const auto executor = co_await boost::asio::this_coro::executor;
  session::wake_outbox(executor, *outbox);
  if (!batch.failed.empty()) co_return Error::msg(batch_message(batch));
  co_return id_list(batch.queued);
}

boost::asio::awaitable<Result<Json>> copy_value(app::Runtime& app, std::string text) {
  Result<void> written = co_await clipboard::write_clipboard_text(app, std::move(text));
  if (!written) co_return written.error();
  co_return Json(nullptr);
}

}  // namespace vessly::commands

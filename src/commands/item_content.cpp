/*
 * Carries out the page's commands on one item: copying its text, downloading it to a chosen place,
 * saving it for good, deleting a temporary one and previewing an image. Each starts with
 * current_runtime and hands its error on; all but save_item then load the item. download_item and
 * preview_image share write_item_file, which prefers the payload on this computer to the server's
 * copy. Steps run in sequence, so their order decides what a failure leaves behind.
 */
#include "src/commands/item_content.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/api/path_segment.hpp"
#include "core/api/server_session.hpp"
#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/saves/permanent_saves.hpp"
#include "src/app/preview_cache.hpp"
#include "src/capture/recent_capture.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/local_items/local_items.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kItemsPathPrefix = "/items/";
constexpr std::string_view kDownloadSuffix = "/download";
constexpr std::string_view kTemporaryOnlyQuery = "?temporary_only=true";
constexpr std::string_view kKindImage = "image";
// Names in the preview directory that the clearing spares: the recent capture's files, and
// files that another preview is still writing.
constexpr std::string_view kCaptureMarker = capture::kCaptureInfix;
constexpr std::string_view kPartialMarker = ".partial";
constexpr std::int64_t kImagePreviewLifetimeSeconds = 600;

// The comparison is strict, so a row expiring at this very second no longer counts, in line with
// the `<=` in preview_image.
constexpr const char* kSelectServerItemOfTransfer =
    "SELECT id FROM server_items WHERE transfer_id=? AND expires_at>? LIMIT 1";

// A Linux path may hold bytes that are not UTF-8, and nlohmann's dump throws on such text by
// default, so the path goes through valid_utf8 first.
nlohmann::json path_value(const fs::path& path) { return json::detail::valid_utf8(path.native()); }

// "/items/{id}/download" with the id as one path segment; none for an id that cannot be one.
std::optional<std::string> download_path(std::string_view item_id) {
  std::optional<std::string> segment = api::path_segment(item_id);
  if (!segment) return std::nullopt;
  return std::string(kItemsPathPrefix) + *segment + std::string(kDownloadSuffix);
}

// The item's file at `target`: copied from the local payload when there is one, else
// downloaded from the server.
boost::asio::awaitable<Result<void>> write_item_file(app::Runtime& app,
                                                     const session::LiveRuntime& runtime,
                                                     const Item& item, std::string_view item_id,
                                                     fs::path target) {
  // Only a missing payload leads to the server: when the copy itself fails, that error is the
  // result and no download is tried.
  std::optional<fs::path> payload = co_await local_items::local_payload_path(runtime, item);
  if (payload) {
    co_return co_await local_items::copy_item_file(app.blocking(), std::move(*payload),
                                                   std::move(target));
  }
  std::optional<std::string> path = download_path(item_id);
  if (!path) co_return Error(local_items::kTextBadItemId);
  co_return co_await api::download_item_file(runtime.session(), std::move(*path),
                                             std::move(target), runtime.outbox.cancel(),
                                             &app.blocking());
}

// Removes every file of the preview directory but the spared ones; every failure is passed
// over (a failed listing ends the clearing).
void clear_preview_dir(const fs::path& dir) {
  // The error_code forms keep a missing or unreadable directory from throwing; ec is then set and
  // the loop does not run.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.find(kCaptureMarker) != std::string::npos) continue;
    if (name.find(kPartialMarker) != std::string::npos) continue;
    // A file removal: directories stay.
    (void)::unlink(it->path().c_str());
  }
}

// Runs on the coordinator's pool, which supplies the connection; delete_temporary binds the first
// two parameters. No matching row is a success with an empty id, while an error means that the
// query failed.
Result<std::optional<std::string>> server_item_of_transfer(std::string transfer_id,
                                                           std::int64_t now, db::Connection& conn) {
  std::optional<std::string> id;
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  params.emplace_back(now);
  auto read = conn.query(kSelectServerItemOfTransfer, params,
                         [&](db::Statement& row) { id = row.column_text(0); });
  if (!read) return read.error();
  return id;
}

}  // namespace

std::string suggested_download_name(const std::optional<std::string>& filename) {
  std::string name = local_items::display_file_name(filename.value_or(kDefaultDownloadName));
  // `.` and `..` name directories, so neither can be offered as a file name; like an empty name
  // they give way to the default.
  if (name.empty() || name == "." || name == "..") return kDefaultDownloadName;
  return name;
}

boost::asio::awaitable<Result<nlohmann::json>> copy_text(app::Runtime& app,
                                                         const ItemDesktop& desktop,
                                                         std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();
  Result<Item> item = co_await local_items::load_item(app, *runtime, std::move(item_id));
  if (!item) co_return item.error();
  if (!item->text) co_return Error(kTextNeedsNetworkForText);
  Result<void> written = co_await desktop.write_clipboard_text(std::move(*item->text));
  if (!written) co_return written.error();
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> download_item(app::Runtime& app,
                                                             const ItemDesktop& desktop,
                                                             std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();
  Result<Item> item = co_await local_items::load_item(app, *runtime, std::move(item_id));
  if (!item) co_return item.error();

  // Asked after the load, since the proposed name comes from the item. `runtime` stays in this
  // frame while the dialog is open and keeps the session object alive for the write.
  Result<platform::SaveChoice> choice = co_await platform::ask_save_location(
      *desktop.ui, *desktop.save_dialog, suggested_download_name(item->filename));
  if (!choice) co_return choice.error();
  // Cancelling is a success with null, which the page can tell from the path string of a finished
  // download.
  if (choice->cancelled) co_return nlohmann::json(nullptr);
  if (!choice->path) co_return Error(kTextCannotSaveHere);

  Result<void> written = co_await write_item_file(app, **runtime, *item, item->id, *choice->path);
  if (!written) co_return written.error();
  co_return path_value(*choice->path);
}

boost::asio::awaitable<Result<nlohmann::json>> save_item(app::Runtime& app, std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*runtime);
  // The item is not loaded here: its id goes straight to save_temporary_item. The saves task is
  // resumed only after that succeeds, so a failed save does not resume it.
  Result<SaveResult> saved =
      co_await save_temporary_item(*live->coordinator, live->outbox, std::move(item_id));
  if (!saved) co_return saved.error();
  auto ex = co_await boost::asio::this_coro::executor;
  session::resume_saves_task(ex, live);
  co_return save_result_json(*saved);
}

boost::asio::awaitable<Result<nlohmann::json>> delete_temporary(app::Runtime& app,
                                                                std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*runtime);
  // item_id is copied, not moved: the test for a local id and the choice of the server id below
  // need it again.
  Result<Item> item = co_await local_items::load_item(app, live, item_id);
  if (!item) co_return item.error();
  if (!item->expires_at) co_return Error(kTextAlreadySaved);
  if (!item->transfer_id) co_return Error(kTextNoTransferId);
  const std::string transfer_id = *item->transfer_id;
  Coordinator& coordinator = *live->coordinator;
  TemporaryStore& store = coordinator.temporary();

  // A permanent save still queued for this transfer stops first.
  auto pinned = co_await store.pinned_transfers();
  if (!pinned) co_return pinned.error();
  // The loop does not stop at the first match, so several saves pinned for one transfer are all
  // ended. Cancelling comes before unpinning: if it fails, the pin is not removed.
  for (const PinnedTransfer& entry : *pinned) {
    if (entry.transfer_id != transfer_id) continue;
    Result<void> cancelled = co_await outbox::cancel_outbox_task(live->outbox, entry.save_request);
    if (!cancelled) co_return cancelled.error();
    Result<void> unpinned = co_await store.unpin_save_request(entry.save_request);
    if (!unpinned) co_return unpinned.error();
  }

  // Left unset when the lookup yields no transfer. An unset route compares unequal to kRouteLan,
  // so the server is still asked to delete.
  std::optional<std::string> route;
  auto transfer = co_await store.get_temporary_transfer(transfer_id);
  if (transfer) route = transfer->route;

  std::optional<std::string> server_id;
  // For a local id, the transfer's row in server_items supplies the server's id. Without an
  // unexpired row server_id stays empty and the whole server part is skipped. Another id is used
  // as it is.
  if (local_items::is_local_item_id(item_id)) {
    auto lookup = std::bind_front(&server_item_of_transfer, transfer_id, coordinator.now());
    auto found = co_await coordinator.pool().run(std::move(lookup));
    if (!found) co_return found.error();
    server_id = std::move(*found);
  } else {
    server_id = item_id;
  }

  // A transfer that travelled over the LAN never had a copy on the server.
  if (server_id && route != kRouteLan) {
    std::optional<std::string> segment = api::path_segment(*server_id);
    if (!segment) co_return Error(local_items::kTextBadItemId);
    std::string path =
        std::string(kItemsPathPrefix) + *segment + std::string(kTemporaryOnlyQuery);
    auto deleted = co_await api::request_json(live->session(), "DELETE", std::move(path),
                                              std::nullopt, live->outbox.cancel());
    if (!deleted) co_return Error::msg(deleted.error().text());
    // The local record goes only after the server's deletion succeeded; a failed request returns
    // first and leaves it in place.
    Result<void> forgotten = co_await coordinator.delete_server_item(*server_id);
    if (!forgotten) co_return forgotten.error();
  }

  // Last of the changes, so a failure above leaves the transfer unmarked. The notification follows
  // it, so that whoever it wakes can read the new state.
  Result<void> retired = co_await store.mark_transfer_deleted(transfer_id);
  if (!retired) co_return retired.error();
  coordinator.changed().notify();
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> preview_image(app::Runtime& app,
                                                             std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*runtime);
  Result<Item> item = co_await local_items::load_item(app, live, item_id);
  if (!item) co_return item.error();
  if (item->kind != kKindImage) co_return Error(kTextNotAnImage);
  // An image of exactly the limit passes.
  if (item->size_bytes > kMaxImagePreviewBytes) co_return Error(kTextImageTooLarge);

  Result<fs::path> dir = co_await app::ensure_preview_dir(app.blocking(), app.paths());
  if (!dir) co_return dir.error();
  // Clearing comes before the write, so that it cannot take the file this call is about to make.
  // The closure carries its own copy of the directory to the blocking pool.
  auto clear = [dir = *dir] { clear_preview_dir(dir); };
  (void)co_await blocking(app.blocking(), std::move(clear));

  // The item's own expiry, or now plus 600: at clock 1000 an item without one gives 1600, and the
  // file name is "1600-", a fresh UUID and ".png". The UUID keeps two previews of one item apart.
  const std::int64_t expires_at =
      item->expires_at.value_or(app.clock().unix_seconds_or_zero() + kImagePreviewLifetimeSeconds);
  const fs::path target = *dir / fmt::format("{}-{}.png", expires_at, new_uuid_v4());
  Result<void> written = co_await write_item_file(app, *live, *item, item_id, target);
  if (!written) co_return written.error();

  // The write may have taken long, so the expiry is tested after it; at the exact second it counts
  // as passed. The file is removed before the error is returned, and a failed removal does not
  // change the answer.
  if (item->expires_at && *item->expires_at <= app.clock().unix_seconds_or_zero()) {
    std::error_code ignored;
    fs::remove(target, ignored);
    co_return Error(kTextPreviewExpired);
  }
  co_return path_value(target);
}

}  // namespace vessly::commands

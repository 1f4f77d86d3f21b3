#pragma once

// The commands that act on one item's content: copy its text, save its file where the user
// chooses, keep a temporary item for good, delete a temporary item, and make a PNG copy of an
// image for display. Each needs a usable session and answers its gate's text without one.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/save_dialog.hpp"
#include "src/platform/ui_thread.hpp"
#include "src/platform/url_launcher.hpp"

namespace vessly::commands {

inline constexpr char kTextNeedsNetworkForText[] = "正文需要联网读取";
inline constexpr char kTextCannotSaveHere[] = "无法保存到此位置";
inline constexpr char kDefaultDownloadName[] = "download";
inline constexpr char kTextAlreadySaved[] = "内容已保存，请刷新后再删除";
inline constexpr char kTextNoTransferId[] = "临时内容标识无效";
inline constexpr char kTextNotAnImage[] = "此内容不是图片";
inline constexpr char kTextImageTooLarge[] = "图片较大，请下载查看";
inline constexpr char kTextPreviewExpired[] = "临时内容已过期";
inline constexpr std::int64_t kMaxImagePreviewBytes = 25'000'000;

// Puts a text on the system clipboard; the clipboard layer's own text on failure.
using WriteClipboardText = std::function<boost::asio::awaitable<Result<void>>(std::string text)>;

// What the commands need of the desktop. Everything must outlive the commands' tasks.
struct ItemDesktop {
  platform::UiThread* ui = nullptr;
  platform::SaveDialog* save_dialog = nullptr;
  WriteClipboardText write_clipboard_text;
  // Opens links for `open_url`.
  platform::UrlLauncher* url_launcher = nullptr;
};

// The save dialog's suggestion for `filename` (none: "download"): the part after its last "/"
// or backslash, without control characters; "download" when nothing, ".", or ".." is left.
std::string suggested_download_name(const std::optional<std::string>& filename);

// The item's whole text on the clipboard; kTextNeedsNetworkForText for an item without one.
boost::asio::awaitable<Result<nlohmann::json>> copy_text(app::Runtime& app,
                                                         const ItemDesktop& desktop,
                                                         std::string item_id);

// Asks where to save the item's file and writes it there: copied from the local payload when
// this device holds one (no request), else downloaded from "/items/{id}/download" (at most
// 200,000,000 bytes). The chosen path as a string, or null for a cancelled dialog (nothing
// written); kTextCannotSaveHere for a place that is no local path.
boost::asio::awaitable<Result<nlohmann::json>> download_item(app::Runtime& app,
                                                             const ItemDesktop& desktop,
                                                             std::string item_id);

// Keeps a temporary item permanently (see `save_temporary_item`) and, on success, starts the
// one-shot resume of the saves; the save result as JSON.
boost::asio::awaitable<Result<nlohmann::json>> save_item(app::Runtime& app, std::string item_id);

// Deletes a temporary item: its queued permanent save is cancelled, the server's copy is
// deleted ("?temporary_only=true") unless the item travelled over the LAN, its cached row is
// dropped and its local transfer retired. Null, or the failing step's text; nothing done
// before a failure is undone.
boost::asio::awaitable<Result<nlohmann::json>> delete_temporary(app::Runtime& app,
                                                                std::string item_id);

// A PNG copy of an image item (at most 25,000,000 bytes) in the preview directory, named by
// its expiry (the item's, else 600 seconds from now); the directory is cleared first of every
// earlier preview but the recent capture's files and files still being written. The copy's
// path as a string.
boost::asio::awaitable<Result<nlohmann::json>> preview_image(app::Runtime& app,
                                                             std::string item_id);

}  // namespace vessly::commands

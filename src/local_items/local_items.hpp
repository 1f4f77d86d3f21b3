#pragma once

// Items as the commands name them, turned into `Item`s: "local:" followed by a transfer id is
// a transfer held in this device's temporary store, anything else a server item's id. Also
// the path of an item's local payload file and a whole-or-nothing copy of a file to a place
// the user chose. No state of its own: everything works on the runtime the caller hands in.
// The preview directory's sweep lives with the preview cache (src/app/preview_cache.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/error.hpp"
#include "core/records/item.hpp"
#include "src/app/runtime.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::local_items {

inline constexpr char kTextItemGone[] = "临时内容已过期或已删除";
inline constexpr char kTextSignedOut[] = "账号已退出";
inline constexpr char kTextBadItem[] = "内容格式无效";
inline constexpr char kTextBadItemId[] = "内容编号无效";

// Whether `item_id` names a local transfer: its first 6 bytes are exactly "local:".
bool is_local_item_id(std::string_view item_id);

// `text` without the control characters U+0000 to U+001F and U+007F to U+009F, wherever they
// stand; nothing else changes.
std::string strip_control_chars(std::string_view text);
// A file name as shown and suggested: what follows the last "/" or backslash (all of it without
// either), without control characters. Possibly empty.
std::string display_file_name(std::string_view filename);

// The item of `item_id`. A local id is looked up among the temporary items (kTextItemGone
// when none has that exact id). A server id (refused with kTextBadItemId when empty, "." or
// "..") is fetched from "/items/{id}", cached, and checked against the live filter
// (kTextItemGone when it drops out; kTextSignedOut when the runtime stopped meanwhile;
// kTextBadItem for a reply that is no item). Without network the cached copy answers (a
// relayed text with its local transfer's text), else the network message; a "needs_login"
// answer ends the session through the session-expiry handling and returns its message.
boost::asio::awaitable<Result<Item>> load_item(app::Runtime& app,
                                               std::shared_ptr<session::LiveRuntime> runtime,
                                               std::string item_id);

// The payload file of the item's local transfer while the store holds it completed or pinned;
// none for an item without transfer, a text, or any failure.
boost::asio::awaitable<std::optional<std::filesystem::path>> local_payload_path(
    const session::LiveRuntime& runtime, Item item);

// Copies `source` to `target` whole or not at all: into "<stem>.partial-<uuid>" beside the
// target, flushed to stable storage, then renamed over it. On failure the partial file is
// removed and the failing step's system text returned; the target stays as it was. The file
// work runs on `pool`.
boost::asio::awaitable<Result<void>> copy_item_file(BlockingPool& pool,
                                                    std::filesystem::path source,
                                                    std::filesystem::path target);

}  // namespace vessly::local_items

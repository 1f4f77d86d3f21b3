#pragma once

// Checked copies of an item's image, video or PDF for the interface's preview: made from the
// item's payload when this device holds it, otherwise from the account server's preview
// download, into the preview directory. A copy is written under a partial name, checked (its
// size, a signature that matches its type and, when this device knows the item's SHA-256, its
// digest) and only then renamed to its final name, which starts with its expiry (at most 300
// seconds away); a timer deletes it then. Nothing is held in memory: pieces of 65,536 bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/sha256.hpp"
#include "src/app/runtime.hpp"

namespace vessly::media_preview {

inline constexpr char kTextBadItemId[] = "内容编号无效";
inline constexpr char kTextSizeMismatch[] = "文件大小不符或下载不完整，请重试";
inline constexpr char kTextNoPreview[] = "此内容无法预览";
inline constexpr char kTextUnsupportedFormat[] = "此格式暂不支持在线预览，请下载后打开";
inline constexpr char kTextExpired[] = "临时内容已过期";
inline constexpr char kTextSizeChanged[] = "文件大小已变更，请重试";
inline constexpr char kTextCancelledOrSize[] = "预览已取消或文件大小不符";
inline constexpr char kTextDownloadFailed[] = "预览下载失败，请检查网络";
inline constexpr char kTextSessionEnded[] = "登录已失效，请重新登录";
// "无法预览（HTTP {}），请下载后打开" with the status.
inline constexpr char kTextHttpStatus[] = "无法预览（HTTP {}），请下载后打开";
inline constexpr char kTextReplyChanged[] = "文件格式或大小已变更，请刷新后重试";
inline constexpr char kTextDownloadBroken[] = "预览下载不完整，请重试";
inline constexpr char kTextCheckFailed[] = "文件格式或校验值不符，请重新发送";
inline constexpr char kTextAccountSwitched[] = "账号已切换，请重试";

inline constexpr std::uint64_t kMaxPreviewBytes = 200'000'000;
inline constexpr std::int64_t kPreviewLifetimeSeconds = 300;
inline constexpr std::size_t kPieceBytes = 65'536;
inline constexpr std::size_t kHeadBytes = 1'024;
inline constexpr std::chrono::seconds kPreviewDownloadTimeout{600};

// What a file previews as: "image", "video" or "pdf", the MIME type the server must send, and
// the extension of the preview file.
struct PreviewType {
  std::string kind;
  std::string mime;
  std::string extension;
  bool operator==(const PreviewType&) const = default;
};

// The type of `name` by the lower-cased text after its last "." (the whole name without a
// "."); kTextUnsupportedFormat for any other.
Result<PreviewType> preview_mime_for_extension(std::string_view name);

// Nothing when `received` equals `declared` and lies in 1..200,000,000; else kTextSizeMismatch.
Result<void> check_preview_size(std::uint64_t received, std::int64_t declared);

// True without an expected digest, or when the finished digest in lower-case hexadecimal
// equals `expected` ignoring ASCII case.
bool sha256_hex_equals(const std::optional<std::string>& expected, Sha256& digest);

// Whether the first (up to 1,024) bytes of a file carry the signature of `mime`.
bool passes_content_check(std::string_view mime, std::string_view head);

// The reply of `preview_file`.
struct PreviewHandle {
  std::string kind;
  std::filesystem::path path;
  std::string filename;
  std::int64_t expires_at = 0;
};

// The record in its own key order: "kind", "path", "filename", "expires_at"; the path as text
// with characters that cannot be represented replaced.
nlohmann::ordered_json preview_handle_json(const PreviewHandle& handle);

// The command: checks the id (a canonical UUID after an optional "local:"), resolves the item,
// checks its size, kind, type and lifetime, sweeps the preview directory, makes and checks the
// copy and renames it while the session slot still holds this runtime. On failure no file of
// this preview remains.
boost::asio::awaitable<Result<PreviewHandle>> preview_file(app::Runtime& app, std::string item_id);

}  // namespace vessly::media_preview

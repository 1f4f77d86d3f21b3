#pragma once

// The program's only way to the desktop's clipboard: placing a text there, reading what it holds
// (a list of files, else an image, else a text) and queueing that for sending, and reading its
// image as a PNG file for the recent capture. Every operation holds the runtime's clipboard lock
// while it reads or writes, so no two of them overlap; the reads themselves run on the UI
// thread, the PNG encoding on the blocking pool, and everything else on the runtime thread.
//
// Read failures say "无法读取剪贴板：" followed by the clipboard layer's text; a write
// failure is the layer's text alone. A runtime given no clipboard fails every operation with
// the layer's "not supported" text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/mutex.hpp"
#include "core/base/error.hpp"
#include "src/app/runtime.hpp"

namespace vessly::clipboard {

inline constexpr char kTextCannotRead[] = "无法读取剪贴板：";
inline constexpr char kTextNothingToSend[] = "剪贴板为空或不支持此内容";
inline constexpr char kTextImageTooLarge[] = "图片过大，请作为文件发送";
inline constexpr char kTextImageOver200Mb[] = "图片超过 200 MB，请作为文件发送";
// The code word of the two image limits' errors.
inline constexpr char kCodeImageLimit[] = "IMAGE_LIMIT";

inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;
inline constexpr std::uint64_t kMaxImageBytes = 200'000'000;

// How the clipboard's content travels.
inline constexpr char kMimePng[] = "image/png";
inline constexpr char kMimeFile[] = "application/octet-stream";
// The temporary PNG of an image send, in the cache directory: the prefix, a new UUID, ".png".
inline constexpr std::string_view kScreenshotPrefix = "screenshot-";
inline constexpr std::string_view kPngSuffix = ".png";

// What the clipboard held, exactly one kind.
struct ClipboardContent {
  enum class Kind { files, image, text };
  Kind kind = Kind::text;
  std::vector<std::filesystem::path> files;  // files: the local paths, in the clipboard's order
  std::vector<std::uint8_t> png;             // image: the PNG file made of the image
  std::string text;                          // text: the text, unchanged
};

// The image limits, applied to a size before any pixel is decoded: more than 50,000,000
// pixels (or a product past 64 bits) fails with kTextImageTooLarge, more than 200,000,000
// bytes of RGBA with kTextImageOver200Mb; both carry kCodeImageLimit.
Result<void> check_image_size(std::uint64_t width, std::uint64_t height);

// The clipboard with the runtime's clipboard lock held; the reads below take it as proof.
class HeldClipboard {
 public:
  HeldClipboard(HeldClipboard&&) noexcept = default;
  HeldClipboard& operator=(HeldClipboard&&) noexcept = default;
  // Gives the lock back before the holding goes.
  void release() noexcept { guard_.unlock(); }
  app::Runtime& app() const noexcept { return *app_; }

 private:
  friend boost::asio::awaitable<HeldClipboard> take_clipboard(app::Runtime& app);
  HeldClipboard(app::Runtime& app, AsyncMutex::Guard guard)
      : app_(&app), guard_(std::move(guard)) {}
  app::Runtime* app_;
  AsyncMutex::Guard guard_;
};

// Waits for the clipboard lock.
boost::asio::awaitable<HeldClipboard> take_clipboard(app::Runtime& app);

// The files the clipboard lists (empty when none).
boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> read_clipboard_files(
    const HeldClipboard& held);
// The clipboard's image as a PNG file (8-bit RGBA), or nothing when it holds no image. Fails
// with a read text, one of the image limits (checked before the image is decoded) or the
// encoder's text.
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> encode_capture_png(
    const HeldClipboard& held);
// The clipboard's text, or nothing.
boost::asio::awaitable<Result<std::optional<std::string>>> read_clipboard_text(
    const HeldClipboard& held);
// In this fixed order: a non-empty file list, else an image, else a non-empty text; the first
// read that fails ends it; kTextNothingToSend when every kind is absent or empty.
boost::asio::awaitable<Result<ClipboardContent>> read_clipboard_content(const HeldClipboard& held);

// Places `text` on the clipboard as its only content.
boost::asio::awaitable<Result<void>> write_clipboard_text(app::Runtime& app, std::string text);

// Sends what the clipboard holds from the signed-in runtime: the session gate's text before
// the clipboard is touched; then the content read under the lock, and queued as temporary
// tasks: a text as one text task; an image as one "image/png" file task, through a temporary
// "screenshot-<uuid>.png" in the cache directory that is removed once the outbox has its copy;
// files each as an "application/octet-stream" task in the clipboard's order, where the first
// refusal ends the send (the files before it stay queued, no pass is started). On success one
// outbox pass is started and the ids of the new tasks are returned in the order queued.
boost::asio::awaitable<Result<std::vector<std::string>>> send_clipboard_content(app::Runtime& app);

// How write_image_file creates its file.
enum class FileCreation {
  // Created or truncated.
  replace,
  // Created new (failing when the name exists) and flushed to the disk before it is closed.
  exclusive_synced,
};

// Writes `bytes` to `path`; the operating system's text on failure, after which the file is
// removed again. Blocking.
Result<void> write_image_file(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes, FileCreation creation);

}  // namespace vessly::clipboard

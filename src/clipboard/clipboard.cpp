/*
 * Reads and writes the desktop clipboard and turns its content into outbox tasks. Clipboard calls
 * go to the UI thread through ask_clipboard, while encoding and image files go to the blocking
 * pool, and the calling coroutine awaits both. The reading functions take a HeldClipboard, so the
 * clipboard's lock is acquired first through take_clipboard and can span several reads. A send
 * releases it before queueing and wakes the outbox at the end.
 */
#include "src/clipboard/clipboard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/file_io.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/outbox.hpp"
#include "src/clipboard/png_encoder.hpp"
#include "src/platform/clipboard.hpp"
#include "src/platform/ui_request.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::clipboard {
namespace {

namespace fs = std::filesystem;
using platform::ClipboardImage;
using platform::UiAnswer;

Error read_failure(const Error& layer) {
  return Error::msg(fmt::format("{}{}", kTextCannotRead, layer.text()));
}

Error unsupported() { return Error::msg(std::string(platform::kTextClipboardUnsupported)); }

// Asks the clipboard on the UI thread with `ask(clipboard, answer)`; a runtime without a
// clipboard answers the layer's "not supported" text.
template <class T, class Ask>
boost::asio::awaitable<Result<T>> ask_clipboard(app::Runtime& app, Ask ask) {
  std::shared_ptr<platform::Clipboard> clipboard = app.clipboard();
  // Runtime::clipboard() is null unless the UI thread is there too, so past this check app.ui()
  // can be dereferenced.
  if (!clipboard) co_return unsupported();
  // The request owns a reference to the clipboard, which keeps it alive until the UI thread has
  // run it.
  auto start = [clipboard = std::move(clipboard), ask = std::move(ask)](UiAnswer<T> reply) {
    ask(*clipboard, std::move(reply));
  };
  Result<T> answer = co_await platform::on_ui_request<T>(*app.ui(), std::move(start));
  co_return answer;
}

// The PNG of an image send: written to the cache directory, queued (the outbox copies it) and
// removed again, whatever came of the queueing.
boost::asio::awaitable<Result<std::string>> queue_image(app::Runtime& app,
                                                        const outbox::Outbox& outbox,
                                                        std::vector<std::uint8_t> png) {
  Result<fs::path> cache_dir = app.paths().cache_dir();
  if (!cache_dir) co_return cache_dir.error();
  // A fresh id in the name keeps sends that run at the same time from sharing a file.
  const fs::path path =
      *cache_dir / fmt::format("{}{}{}", kScreenshotPrefix, new_uuid_v4(), kPngSuffix);
  // The buffer is moved into the closure, which spares a copy of a possibly large image and leaves
  // the pool thread independent of this frame.
  auto write = [dir = *cache_dir, path, png = std::move(png)]() -> Result<void> {
    if (auto made = create_dir_all(dir); !made) return made.error();
    return write_image_file(path, png, FileCreation::replace);
  };
  Result<void> written = co_await app.blocking().run(std::move(write));
  if (!written) co_return written.error();
  Result<std::string> id =
      co_await outbox::new_outbox_task(outbox, outbox::TaskContent::file(path, kMimePng));
  // `id` is not examined before this step, so a refusal by the outbox does not skip the removal.
  // Errors of the removal are dropped, as they must not turn a queued task into a failure.
  auto remove = [path] {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  (void)co_await app.blocking().run(std::move(remove));
  co_return id;
}

}  // namespace

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
  // Dividing first finds an overflow before the product can wrap. Width 2^33 and height 2^31 would
  // multiply to 2^64 and wrap to 0 pixels; the quotient is 2^31 - 1, so the height is refused. The
  // test for zero avoids a division by zero.
  if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / width) {
    return Error::code(kCodeImageLimit, kTextImageTooLarge);
  }
  const std::uint64_t pixels = width * height;
  if (pixels > kMaxImagePixels) return Error::code(kCodeImageLimit, kTextImageTooLarge);
  // Four bytes per RGBA pixel: 1920 by 1080 is 2073600 pixels and 8294400 bytes.
  if (pixels * 4 > kMaxImageBytes) return Error::code(kCodeImageLimit, kTextImageOver200Mb);
  return {};
}

boost::asio::awaitable<HeldClipboard> take_clipboard(app::Runtime& app) {
  // Waiting without a token never fails.
  Result<AsyncMutex::Guard> guard = co_await app.clipboard_lock().lock();
  // The guard moves into the result, so the lock stays held after this coroutine has ended.
  co_return HeldClipboard(app, std::move(*guard));
}

boost::asio::awaitable<Result<std::vector<fs::path>>> read_clipboard_files(
    const HeldClipboard& held) {
  Result<std::vector<fs::path>> files = co_await ask_clipboard<std::vector<fs::path>>(
      held.app(), [](platform::Clipboard& clipboard, UiAnswer<std::vector<fs::path>> answer) {
        clipboard.read_files(std::move(answer));
      });
  if (!files) co_return read_failure(files.error());
  co_return files;
}

boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> encode_capture_png(
    const HeldClipboard& held) {
  using Image = std::optional<ClipboardImage>;
  Result<Image> image = co_await ask_clipboard<Image>(
      held.app(), [](platform::Clipboard& clipboard, UiAnswer<Image> answer) {
        clipboard.read_image(&check_image_size, std::move(answer));
      });
  if (!image) {
    // A limit error passes unchanged so that callers still see its code; read_failure would carry
    // over only the text.
    if (image.error().is(kCodeImageLimit)) co_return image.error();
    co_return read_failure(image.error());
  }
  // No image is a success with an empty value, which lets read_clipboard_content go on to the
  // text.
  if (!*image) co_return std::optional<std::vector<std::uint8_t>>();
  ClipboardImage& pixels = **image;
  // The limits hold whatever the reader did; a buffer of another size is no image at all.
  if (auto fits = check_image_size(pixels.width, pixels.height); !fits) co_return fits.error();
  // The first factor is widened so that the whole product is computed in 64 bits. An image of 100
  // by 50 must bring exactly 20000 bytes, since the encoder is given the dimensions and the buffer
  // separately.
  if (pixels.rgba.size() != std::uint64_t{pixels.width} * pixels.height * 4) {
    co_return read_failure(Error::msg(std::string(platform::kTextClipboardConversion)));
  }
  // Encoding is heavy work and runs on the pool. `pixels` refers into `image` and is moved from
  // here, so neither may be used afterwards.
  auto encode = [pixels = std::move(pixels)] {
    return encode_rgba_png(pixels.width, pixels.height, pixels.rgba);
  };
  Result<std::vector<std::uint8_t>> png = co_await held.app().blocking().run(std::move(encode));
  if (!png) co_return png.error();
  co_return std::optional<std::vector<std::uint8_t>>(std::move(*png));
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_clipboard_text(
    const HeldClipboard& held) {
  using Text = std::optional<std::string>;
  Result<Text> text = co_await ask_clipboard<Text>(
      held.app(), [](platform::Clipboard& clipboard, UiAnswer<Text> answer) {
        clipboard.read_text(std::move(answer));
      });
  if (!text) co_return read_failure(text.error());
  co_return text;
}

// Tries files, then an image, then text, and the first kind with content wins: a clipboard holding
// both a file list and text yields the files. An error ends the search at once and does not fall
// through to the next kind. The caller's lock spans all three reads, so no other operation of this
// program comes between them.
boost::asio::awaitable<Result<ClipboardContent>> read_clipboard_content(const HeldClipboard& held) {
  ClipboardContent content;
  Result<std::vector<fs::path>> files = co_await read_clipboard_files(held);
  if (!files) co_return files.error();
  if (!files->empty()) {
    content.kind = ClipboardContent::Kind::files;
    content.files = std::move(*files);
    co_return content;
  }
  Result<std::optional<std::vector<std::uint8_t>>> png = co_await encode_capture_png(held);
  if (!png) co_return png.error();
  if (*png) {
    content.kind = ClipboardContent::Kind::image;
    content.png = std::move(**png);
    co_return content;
  }
  Result<std::optional<std::string>> text = co_await read_clipboard_text(held);
  if (!text) co_return text.error();
  // An empty string counts as no text and ends in the error below.
  if (*text && !(*text)->empty()) {
    content.kind = ClipboardContent::Kind::text;
    content.text = std::move(**text);
    co_return content;
  }
  co_return Error(kTextNothingToSend);
}

boost::asio::awaitable<Result<void>> write_clipboard_text(app::Runtime& app, std::string text) {
  HeldClipboard held = co_await take_clipboard(app);
  // The closure owns the text, because it is used on the UI thread while this coroutine is
  // suspended.
  auto write = [text = std::move(text)](platform::Clipboard& clipboard, UiAnswer<void> answer) {
    clipboard.write_text(text, std::move(answer));
  };
  Result<void> written = co_await ask_clipboard<void>(app, std::move(write));
  held.release();
  co_return written;
}

boost::asio::awaitable<Result<std::vector<std::string>>> send_clipboard_content(app::Runtime& app) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  // The outbox is fixed before the first wait on the clipboard, so the content goes to the session
  // that was current when the send began.
  const outbox::Outbox outbox = (*live)->outbox;

  HeldClipboard held = co_await take_clipboard(app);
  Result<ClipboardContent> content = co_await read_clipboard_content(held);
  // The content has been copied out by now, so slow queueing does not block other clipboard
  // operations.
  held.release();
  if (!content) co_return content.error();

  std::vector<std::string> ids;
  switch (content->kind) {
    case ClipboardContent::Kind::text: {
      Result<std::string> id = co_await outbox::new_outbox_task(
          outbox, outbox::TaskContent::text(std::move(content->text)));
      if (!id) co_return id.error();
      ids.push_back(std::move(*id));
      break;
    }
    case ClipboardContent::Kind::image: {
      Result<std::string> id = co_await queue_image(app, outbox, std::move(content->png));
      if (!id) co_return id.error();
      ids.push_back(std::move(*id));
      break;
    }
    case ClipboardContent::Kind::files:
      // The outbox's own checks decide about each path; the first refusal ends the send.
      for (fs::path& path : content->files) {
        // Each path becomes a task of its own, and the ids keep the order of the clipboard's list.
        Result<std::string> id = co_await outbox::new_outbox_task(
            outbox, outbox::TaskContent::file(std::move(path), kMimeFile));
        if (!id) co_return id.error();
        ids.push_back(std::move(*id));
      }
      break;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // One wake after the loop serves all the tasks queued above.
  session::wake_outbox(executor, outbox);
  co_return ids;
}

Result<void> write_image_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                              FileCreation creation) {
  // Exclusive creation fails if the name exists, while the other mode empties and reuses the file.
  // Mode 0600 limits a newly created file to its owner.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                    (creation == FileCreation::exclusive_synced ? O_EXCL : O_TRUNC);
  FileDescriptor fd(::open(path.c_str(), flags, 0600));
  // A name that exists already is not ours to remove.
  if (!fd.valid()) return last_os_error();
  // Once the file is open, a failure must not leave a partial image behind. The error is built as
  // the argument, before the removal can change errno.
  const auto fail = [&path](Error error) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return error;
  };
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto done = write_all(fd.get(), data); !done) return fail(done.error());
  // Only the exclusive mode pays for a sync; the replaceable file is written without one.
  if (creation == FileCreation::exclusive_synced && ::fsync(fd.get()) != 0) {
    return fail(last_os_error());
  }
  // Closed explicitly because close can report a write error that a destructor would have no way
  // to return.
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace vessly::clipboard

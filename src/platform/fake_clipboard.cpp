/*
 * Keeps one slot per content kind behind a single mutex and answers each clipboard call from
 * within that call. Reads and writes first pass through enter(), which logs them and picks the
 * failure to answer with, before any content is touched. The setters change one kind and leave the
 * others, so files, an image and a text can be present together until a successful write replaces
 * them.
 */
#include "src/platform/fake_clipboard.hpp"

#include <utility>

namespace vessly::platform {

// Empties the content only: the call log, the last written text, the set failures and the hold
// stay.
void FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
  image_.reset();
  text_.reset();
}

void FakeClipboard::set_files(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
}

void FakeClipboard::set_image(std::uint32_t width, std::uint32_t height,
                              std::vector<std::uint8_t> rgba) {
  std::lock_guard lock(mutex_);
  image_ = Image{width, height, std::move(rgba), std::nullopt};
}

void FakeClipboard::set_solid_image(std::uint32_t width, std::uint32_t height,
                                    std::array<std::uint8_t, 4> rgba) {
  std::lock_guard lock(mutex_);
  image_ = Image{width, height, {}, rgba};
}

void FakeClipboard::set_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void FakeClipboard::fail(Call call, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<int>(call)] = std::move(error);
}

void FakeClipboard::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

std::vector<FakeClipboard::CallRecord> FakeClipboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Takes no lock itself, since calls() locks the same non-recursive mutex and returns a copy.
std::vector<FakeClipboard::Call> FakeClipboard::call_kinds() const {
  std::vector<Call> kinds;
  for (const CallRecord& record : calls()) kinds.push_back(record.call);
  return kinds;
}

std::optional<std::string> FakeClipboard::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

// Logs first, so refused calls are recorded too. A hold outranks an error set for one kind, and
// that error is copied out, not used up, so it repeats on later calls.
std::optional<Error> FakeClipboard::enter(Call call) {
  calls_.push_back({call, ui_ == nullptr || ui_->is_ui_thread()});
  if (held_) return Error::msg(std::string(kTextClipboardHeld));
  return failures_[static_cast<int>(call)];
}

void FakeClipboard::read_files(UiAnswer<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(mutex_);
  if (auto error = enter(Call::files)) return answer.send(std::move(*error));
  answer.send(files_);
}

void FakeClipboard::read_image(ImageSizeCheck check,
                               UiAnswer<std::optional<ClipboardImage>> answer) {
  std::unique_lock lock(mutex_);
  if (auto error = enter(Call::image)) return answer.send(std::move(*error));
  if (!image_) return answer.send(std::optional<ClipboardImage>());
  // The copy lets the size check and the pixel fill run without the lock; content changed
  // meanwhile does not alter this answer.
  Image image = *image_;
  lock.unlock();
  if (check) {
    if (auto fits = check(image.width, image.height); !fits) return answer.send(fits.error());
  }
  ClipboardImage found{image.width, image.height, std::move(image.rgba)};
  if (image.solid) {
    // Widened before multiplying, so a 64-bit size_t keeps the full product. A solid 2 by 3 image
    // gives 6 pixels and 24 bytes, the last pixel filling bytes 20 to 23.
    const std::size_t pixels = std::size_t{image.width} * image.height;
    found.rgba.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      for (std::size_t c = 0; c < 4; ++c) found.rgba[i * 4 + c] = (*image.solid)[c];
    }
  }
  answer.send(std::optional<ClipboardImage>(std::move(found)));
}

void FakeClipboard::read_text(UiAnswer<std::optional<std::string>> answer) {
  std::lock_guard lock(mutex_);
  if (auto error = enter(Call::text)) return answer.send(std::move(*error));
  answer.send(text_);
}

void FakeClipboard::write_text(std::string text, UiAnswer<void> answer) {
  std::lock_guard lock(mutex_);
  if (auto error = enter(Call::write)) return answer.send(std::move(*error));
  files_.clear();
  image_.reset();
  text_ = text;
  written_ = std::move(text);
  answer.send(Result<void>());
}

}  // namespace vessly::platform

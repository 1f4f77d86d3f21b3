#pragma once

// A clipboard for tests: holds what a test puts on it (files, an image, a text), answers each
// read on the thread it is called on (the fake UI thread), records every call in order, and
// can play an owner that does not answer or a read that fails. Writing replaces the whole
// content with the text, as a real clipboard does. Safe to set up and inspect from any thread.

#include "src/platform/clipboard.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vessly::platform {

class FakeClipboard final : public Clipboard {
 public:
  // The calls, by kind.
  enum class Call { files, image, text, write };

  struct CallRecord {
    Call call;
    // Whether the call came on the UI thread given at construction (true without one).
    bool on_ui_thread;
  };

  explicit FakeClipboard(const UiThread* ui = nullptr) : ui_(ui) {}

  // --- Content ---
  void clear();
  void set_files(std::vector<std::filesystem::path> files);
  // An image with these pixels (width * height * 4 bytes).
  void set_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);
  // An image of one colour; its pixels are made only when a read passes the size check.
  void set_solid_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);
  void set_text(std::optional<std::string> text);

  // The next reads of `call` (and writes) fail with `error` until cleared with nothing.
  void fail(Call call, std::optional<Error> error);
  // Another program holds the clipboard: every call fails with kTextClipboardHeld.
  void hold(bool held);

  // --- What happened ---
  std::vector<CallRecord> calls() const;
  std::vector<Call> call_kinds() const;
  // The text last written, if any.
  std::optional<std::string> written() const;

  // Clipboard
  void read_files(UiAnswer<std::vector<std::filesystem::path>> answer) override;
  void read_image(ImageSizeCheck check, UiAnswer<std::optional<ClipboardImage>> answer) override;
  void read_text(UiAnswer<std::optional<std::string>> answer) override;
  void write_text(std::string text, UiAnswer<void> answer) override;

 private:
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::optional<std::array<std::uint8_t, 4>> solid;
  };

  // Records the call; the error it must fail with, if any. Under the lock.
  std::optional<Error> enter(Call call);

  const UiThread* ui_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::optional<Image> image_;
  std::optional<std::string> text_;
  std::optional<std::string> written_;
  std::optional<Error> failures_[4];
  bool held_ = false;
  std::vector<CallRecord> calls_;
};

}  // namespace vessly::platform

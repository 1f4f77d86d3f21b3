#pragma once

// The desktop's clipboard (on X11 the CLIPBOARD selection) as the program sees it: a list of
// files copied in a file manager, an image, a text, and a text the program places there. The
// object belongs to the UI thread: each call is made there and starts a read or write that
// answers once, when the clipboard's owner has answered or the wait for it has run out. A
// clipboard that lacks the kind asked for is no error: the read answers that nothing is there.
//
// Failures answer with the clipboard layer's texts below; callers pass them on unchanged.

#include "core/base/error.hpp"
#include "src/platform/ui_request.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessly::platform {

// The clipboard layer's texts.
inline constexpr std::string_view kTextClipboardHeld =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kTextClipboardConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr std::string_view kTextClipboardUnknown =
    "Unknown error while interacting with the clipboard: ";
inline constexpr std::string_view kTextClipboardNotPlaced =
    "Could not place the specified text to the clipboard";
inline constexpr std::string_view kTextClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";

// An image as 8-bit RGBA pixels, unpremultiplied, rows from the top, no padding:
// `rgba.size()` is width * height * 4.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Applied to an image's size before its pixels are decoded; an error ends the read with it.
// Called on whatever thread decodes: it must be a pure function of its arguments.
using ImageSizeCheck = std::function<Result<void>(std::uint64_t width, std::uint64_t height)>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The local paths of the files the clipboard lists, in its order; empty when it lists none.
  virtual void read_files(UiAnswer<std::vector<std::filesystem::path>> answer) = 0;
  // The clipboard's image, its size checked by `check` first; nothing when it holds none.
  virtual void read_image(ImageSizeCheck check, UiAnswer<std::optional<ClipboardImage>> answer) = 0;
  // The clipboard's text as UTF-8, unchanged; nothing when it holds none.
  virtual void read_text(UiAnswer<std::optional<std::string>> answer) = 0;
  // Empties the clipboard and places `text` (UTF-8) on it as its only content.
  virtual void write_text(std::string text, UiAnswer<void> answer) = 0;

 protected:
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
};

}  // namespace vessly::platform

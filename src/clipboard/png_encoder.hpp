#pragma once

// PNG encoding of RGBA pixels with libpng: bit depth 8, colour type RGBA, no interlace, the
// standard compression and filter methods.

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"

namespace vessly::clipboard {

// The PNG file of a `width` x `height` image whose `rgba` holds width * height * 4 bytes,
// rows from the top. Fails with libpng's text (or "PNG image has no pixels" for an empty
// size, "PNG pixel data does not match the size" for a buffer of the wrong length). Blocking:
// a large image takes a while.
Result<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

}  // namespace vessly::clipboard

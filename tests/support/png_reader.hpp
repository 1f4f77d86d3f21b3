#pragma once

// Reads a PNG file with libpng, for tests that check what the program encoded: the header's
// fields as written, and the pixels as 8-bit RGBA.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace vessly::test {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int compression = 0;
  int filter = 0;
  int interlace = 0;
  std::vector<std::uint8_t> rgba;
};

// Nothing when `bytes` is not a PNG file libpng reads whole.
inline std::optional<DecodedPng> decode_png(std::string_view bytes) {
  // The signature, then IHDR as the first chunk: length, "IHDR", its 13 bytes.
  constexpr std::size_t kHeaderEnd = 8 + 8 + 13;
  if (bytes.size() < kHeaderEnd ||
      png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0 ||
      bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  const auto word = [&](std::size_t at) {
    return std::uint32_t{byte(at)} << 24 | std::uint32_t{byte(at + 1)} << 16 |
           std::uint32_t{byte(at + 2)} << 8 | std::uint32_t{byte(at + 3)};
  };
  DecodedPng decoded;
  decoded.width = word(16);
  decoded.height = word(20);
  decoded.bit_depth = byte(24);
  decoded.color_type = byte(25);
  decoded.compression = byte(26);
  decoded.filter = byte(27);
  decoded.interlace = byte(28);

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
    return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

inline std::optional<DecodedPng> decode_png(const std::vector<std::uint8_t>& bytes) {
  return decode_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vessly::test

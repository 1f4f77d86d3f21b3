/*
 * Turns bytes into lower-case hexadecimal text and back, with is_hex_digit and from_hex judging
 * digits through the same helper.
 */
#include "core/base/hex.hpp"

namespace vessly {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  // Bytes from 0x80 up must be read as unsigned: a negative char shifted right would index before
  // the digit table.
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::optional<std::string> from_hex(std::string_view text) {
  // Empty text passes and gives an empty string, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" hi is 4 and lo is 15, so the byte is 0x4f.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

}  // namespace vessly

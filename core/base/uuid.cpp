/*
 * Converts UUIDs between text and 16 bytes and makes random ones. parse_uuid picks the form by
 * prefix, braces and length, then hands the bare part to parse_digits, which checks hyphens and
 * digits before the hex helper makes the bytes. Generation fills the same byte array and ends in
 * format_uuid. is_canonical_uuid looks at the characters alone and never parses.
 */
#include "core/base/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/base/hex.hpp"

namespace vessly {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Folds only the ASCII letters of `text`, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads 32 digits, with hyphens after the 8th, 12th, 16th and 20th digit when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index counts hyphens already passed: the one after the 12th digit stands at 12 + 1 = 13.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!is_hex_digit(text[i])) return std::nullopt;
    digits.push_back(text[i]);
  }
  const auto bytes = from_hex(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (iequals_prefix(text, kUrnPrefix)) {
    text.remove_prefix(kUrnPrefix.size());
    if (text.size() != 36) return std::nullopt;
    return parse_digits(text, true);
  }
  // 38 is the 36 hyphenated characters plus two braces; braces around 32 bare digits are refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

std::string format_uuid(const Uuid& uuid) {
  const std::string hex = to_hex(std::span<const std::uint8_t>(uuid));
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string new_uuid_v4() {
  Uuid bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The secure source failing means the process cannot make identifiers at all.
    throw std::runtime_error("secure random source unavailable");
  }
  // The high nibble of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x4B, 0xFF into 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return format_uuid(bytes);
}

}  // namespace vessly

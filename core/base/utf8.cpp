/*
 * Decodes UTF-8 strictly and builds validation and trimming on that one decoder. The caller owns
 * the position: next_code_point moves it only on success, so a loop must either stop at a failure,
 * as is_valid_utf8 does, or step on by itself, as the trimming does. A trimmed result is a view
 * into the caller's bytes, usable only while they last.
 */
#include "core/base/utf8.hpp"

namespace vessly {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) noexcept {
  if (at >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    at += 1;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The range of the second byte narrows for the leads that could start an overlong form, a
  // surrogate or a value past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  // `at` is below the size here, so the subtraction cannot wrap, and the check keeps the loop's
  // reads inside the text.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
  }
  at += length;
  return value;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!next_code_point(text, at)) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  // Walk forward once, remembering where the last character that is no white space ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const std::optional<char32_t> c = next_code_point(text, at);
    // A failed read leaves `at` in place, so without this step the loop would never end.
    if (!c) at = start + 1;
    if (c && is_unicode_white_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = at;
  }
  // Empty or all-white text leaves `begin` at the size and `end` at 0.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace vessly

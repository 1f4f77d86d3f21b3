#pragma once

// Reading UTF-8 text one scalar value at a time, and the character classes that names and
// addresses typed by people are cleaned of.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vessly {

// The scalar value encoded at `text[at]`, advancing `at` past it; nothing (and `at` left as
// it was) when the bytes there are no well-formed UTF-8: a stray continuation byte, a cut
// sequence, an overlong form, a surrogate or a value past U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) noexcept;

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Unicode's White_Space property (U+0085 and U+00A0 among them).
bool is_unicode_white_space(char32_t c) noexcept;

// The C0 and C1 control characters and DEL: U+0000 to U+001F and U+007F to U+009F.
bool is_unicode_control(char32_t c) noexcept;

// `text` without the white-space characters at either end. A byte that is no well-formed
// UTF-8 counts as a character that is no white space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace vessly

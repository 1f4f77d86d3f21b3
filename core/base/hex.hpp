#pragma once

// Hexadecimal text of bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vessly {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Bytes of hexadecimal text in either case; nothing when the text is not an even number of
// hexadecimal digits.
std::optional<std::string> from_hex(std::string_view text);

bool is_hex_digit(char c) noexcept;

}  // namespace vessly

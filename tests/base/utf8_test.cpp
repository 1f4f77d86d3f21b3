#include "core/base/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessly::test {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesEveryMalformedOne) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> value;  // none: refused, and the position stays
  };
  const std::vector<Case> cases = {
      {"A", U'A'},
      {"\xC2\x85", U'\u0085'},
      {"\xE8\xAE\xBE", U'\u8BBE'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
      {"\x80", std::nullopt},              // a continuation byte alone
      {"\xC0\x80", std::nullopt},          // overlong NUL
      {"\xC1\xBF", std::nullopt},          // overlong
      {"\xE0\x80\x80", std::nullopt},      // overlong
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF0\x80\x80\x80", std::nullopt},  // overlong
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xE8\xAE", std::nullopt},      // cut short
      {"\xE8\x41\xBE", std::nullopt},  // broken by an ASCII byte
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(next_code_point(c.bytes, at), c.value) << c.bytes;
    EXPECT_EQ(at, c.value ? c.bytes.size() : 0u) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.value.has_value()) << c.bytes;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {" \t\r\n x \xE3\x80\x80\xC2\xA0", "x"},
      {"\xC2\x85"
       "a b\xE2\x80\xA8",
       "a b"},
      {"   ", ""},
      {"", ""},
      // A zero-width space is no white space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // Broken bytes count as characters that stay.
      {" x\xC2 ", "x\xC2"},
      {"\xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace vessly::test

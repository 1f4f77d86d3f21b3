/*
 * Checks an identifier and rewrites it byte by byte as the text of one URL path segment, in a
 * single pass over the input.
 */
#include "core/api/path_segment.hpp"

namespace vessly::api {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
         byte == '.';
}

}  // namespace

std::optional<std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  std::string segment;
  segment.reserve(id.size());
  for (const char ch : id) {
    // As unsigned, a byte above 0x7f stays positive, so both halves index 0 to 15: "/" (0x2F)
    // gives "%2F".
    const auto byte = static_cast<unsigned char>(ch);
    if (unreserved(byte)) {
      segment.push_back(ch);
    } else {
      segment.push_back('%');
      segment.push_back(kHexDigits[byte >> 4]);
      segment.push_back(kHexDigits[byte & 0x0f]);
    }
  }
  return segment;
}

}  // namespace vessly::api

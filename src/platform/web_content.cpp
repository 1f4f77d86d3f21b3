/*
 * Turns the addresses and headers of a local web view into plain values, and back. A request's
 * address goes through local_url_path, which checks scheme and host and leaves the path still
 * percent-encoded; asset_path_for then decodes that path into an asset name, while preview_url_for
 * does the opposite for a file on disk. MIME type, range and policy text are worked out separately
 * for the answer. The functions share only constant tables, so they need no order of
 * initialisation and hold no state between calls.
 */
#include "src/platform/web_content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

namespace vessly::platform {
namespace {

// The policy's directives in order; the preview scheme stands where the interface may load
// local files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPolicyDirectives = {{
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' preview: blob:"},
    {"media-src", "'self' preview: blob:"},
    {"connect-src", "'self' preview:"},
    {"worker-src", "'self' blob:"},
    {"object-src", "'none'"},
    {"base-uri", "'none'"},
}};

// Extensions (lower case) and their types. Text types carry no charset: the interface's files
// are UTF-8 and say so where it matters (the page's meta tag, module scripts by definition).
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kMimeTypes = {{
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"txt", "text/plain"},
    {"ftl", "text/plain"},        {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},       {"avif", "image/avif"},
    {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},         {"m4v", "video/mp4"},
    {"webm", "video/webm"},       {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},         {"bcmap", "application/octet-stream"},
}};

// Touches ASCII letters only and ignores the locale; bytes of a UTF-8 sequence pass unchanged, so
// non-ASCII text must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Gives -1 for anything but a hex digit, which percent_decode takes as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The slash counts as unreserved here so that a path keeps its separators when encoded.
bool is_unreserved_path_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '/';
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-empty run of decimal digits that fits 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12x" leaves `end` short of the text, and a sign
  // fails outright; a number too large for 64 bits sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string content_security_policy() {
  std::string policy;
  for (const auto& [directive, sources] : kPolicyDirectives) {
    // The separator goes before every directive but the first, giving "default-src 'self';
    // script-src 'self'; ..." with nothing trailing.
    if (!policy.empty()) policy += "; ";
    policy += directive;
    policy += ' ';
    policy += sources;
  }
  return policy;
}

std::string_view mime_type_for(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // Without this cut, a dot in a folder name would count: "docs.v2/readme" would yield the
  // extension "v2/readme".
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // A name whose only dot comes first, such as ".html", is a hidden file without an extension. A
  // trailing dot gives an empty extension, which matches no entry and also ends at the default.
  if (dot == std::string_view::npos || dot == 0) return kDefaultMimeType;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& [known, type] : kMimeTypes) {
    if (equals_ignoring_case(extension, known)) return type;
  }
  return kDefaultMimeType;
}

std::optional<std::string> local_url_path(std::string_view uri, std::string_view scheme) {
  const std::string prefix = fmt::format("{}://localhost", scheme);
  if (uri.size() < prefix.size() || !equals_ignoring_case(uri.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(prefix.size());
  // The host must end here: "localhost.evil" or "localhost:8080" is another origin.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  const auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

bool is_app_url(std::string_view uri) { return local_url_path(uri, kAppScheme).has_value(); }

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3, so
      // it is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      // Skipping the digits makes this a single pass: "%2541" becomes "%41" and is not decoded
      // again.
      i += 2;
    }
    // Catches a raw NUL as well as "%00"; either would cut the path short once it is passed on as
    // a C string.
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return decoded;
}

std::optional<std::string> asset_path_for(std::string_view url_path) {
  if (url_path.empty() || url_path == "/") return std::string(kIndexAsset);
  if (url_path.front() != '/') return std::nullopt;
  auto decoded = percent_decode(url_path.substr(1));
  if (!decoded) return std::nullopt;
  // Segments are checked after decoding, so "%2e%2e" and "%2F" are seen as the dots and slashes
  // they stand for. A trailing slash leaves an empty last segment and is refused too.
  std::string_view rest = *decoded;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

std::string preview_url_for(std::string_view absolute_path) {
  std::string url(kPreviewOrigin);
  for (const char c : absolute_path) {
    // A plain char may be signed; the unsigned byte makes "é" come out as "%C3%A9". A percent sign
    // itself becomes "%25", so percent_decode restores the same bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved_path_byte(byte)) {
      url += c;
    } else {
      url += fmt::format("%{:02X}", byte);
    }
  }
  return url;
}

// A header that is absent or malformed yields the default range rather than an error. Positions
// are inclusive: for a size of 1000, "bytes=900-5000" gives 900 to 999 and "bytes=1000-" is
// unsatisfiable.
ByteRange parse_range_header(std::optional<std::string_view> header, std::uint64_t size) {
  ByteRange whole;
  if (!header) return whole;
  std::string_view value = trim_spaces(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !equals_ignoring_case(value.substr(0, kUnit.size()), kUnit)) {
    return whole;
  }
  value = trim_spaces(value.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole file serves them as well.
  if (value.find(',') != std::string_view::npos) return whole;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim_spaces(value.substr(0, dash));
  const auto last_text = trim_spaces(value.substr(dash + 1));

  ByteRange range;
  if (first_text.empty()) {
    // The last n bytes.
    const auto suffix = parse_position(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) {
      range.kind = ByteRange::Kind::unsatisfiable;
      return range;
    }
    range.kind = ByteRange::Kind::partial;
    // With a size of 1000, "bytes=-200" starts at 800; a suffix of 5000 would wrap below zero, so
    // it starts at 0.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = parse_position(first_text);
  if (!first) return whole;
  // Stands for an open end such as "500-"; the min below brings it down to the last byte.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_position(last_text);
    // An end before the start, as in "5-2", counts as malformed, not as unsatisfiable.
    if (!parsed || *parsed < *first) return whole;
    last = *parsed;
  }
  // Also catches every start in an empty file, so `size - 1` below cannot wrap.
  if (*first >= size) {
    range.kind = ByteRange::Kind::unsatisfiable;
    return range;
  }
  range.kind = ByteRange::Kind::partial;
  range.first = *first;
  range.last = std::min(last, size - 1);
  return range;
}

}  // namespace vessly::platform

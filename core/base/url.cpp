#include "core/base/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace vessly {
namespace {

constexpr std::uint64_t kMaxPort = 65535;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// The characters that each part of a URL writes as "%XX".
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return must_encode(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return must_encode(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return must_encode(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at `i` (shortest form, no surrogates, at most
// U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Replaces every ill-formed byte with U+FFFD.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// --- IPv4 ---------------------------------------------------------------------------------

// A number part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 2^32
// are kept at 2^32 + 1, which every caller treats as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
    if (value > (std::uint64_t{1} << 32)) value = (std::uint64_t{1} << 32) + 1;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether a domain's last label (ignoring one trailing dot) is a number, in which case the
// whole host must be an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error(kUrlInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return Error(kUrlInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error(kUrlInvalidIpv4);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error(kUrlInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// --- IPv6 ---------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  const Error invalid{kUrlInvalidIpv6};
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return invalid;
    if (in[p] == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < end && in[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (p < end) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_digit(at(p))) return invalid;
        while (p < end && is_digit(in[p])) {
          const auto digit = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return invalid;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      if (p == end) return invalid;
    } else if (p < end) {
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- domains ------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The domain rules of the URL standard: UTS #46 processing with Bidi and joiner checks,
// non-transitional mapping (ß and ς stay), and neither the STD3 character rules nor the DNS
// hyphen and length rules.
constexpr std::uint32_t kIdnaOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE;
// What ICU reports although the URL standard does not check it: hyphens at the ends of a
// label or in its third and fourth places, empty labels, and label and name lengths.
constexpr std::uint32_t kIdnaIgnoredErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IdnaCloser {
  void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// One converter for the process: ICU's UTS #46 object is immutable and may be used from any
// thread at once. Null when ICU cannot make one, and then every international name fails.
const UIDNA* idna_converter() {
  static const std::unique_ptr<UIDNA, IdnaCloser> converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(kIdnaOptions, &status);
    if (U_FAILURE(status)) {
      if (made != nullptr) uidna_close(made);
      made = nullptr;
    }
    return std::unique_ptr<UIDNA, IdnaCloser>(made);
  }();
  return converter.get();
}

// `domain` (valid UTF-8) in its ASCII form, by length and bytes, so that a NUL or any other
// byte stays in the name and meets the forbidden-character check after the conversion.
Result<std::string> idna_to_ascii(std::string_view domain) {
  const UIDNA* idna = idna_converter();
  if (idna == nullptr) return Error(kUrlInvalidIdn);
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return Error(kUrlInvalidIdn);
  }
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIdnaIgnoredErrors) != 0) {
      return Error(kUrlInvalidIdn);
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return Error(kUrlInvalidIdn);
}

// Whether a label, split at "." only, starts with "xn--" in any letter case.
bool has_ace_label(std::string_view domain) {
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// An ASCII domain without "xn--" labels only folds case, so a name that is no DNS name ("a_b",
// "-x-", "ab--c", labels longer than 63) stays as it is; any other goes through the domain
// rules above.
Result<std::string> domain_to_ascii(const std::string& domain) {
  if (!is_valid_utf8(domain)) return Error(kUrlInvalidIdn);
  std::string ascii;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    ascii = domain;
    for (char& c : ascii) c = to_lower(c);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return converted;
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return Error(kUrlInvalidIdn);
  for (const char c : ascii) {
    if (is_forbidden_domain_char(c)) return Error(kUrlInvalidDomainCharacter);
  }
  return ascii;
}

// Parses the host of a URL into its normal text (IPv6 in brackets). `opaque` is for
// schemes without host rules, whose hosts are only percent-encoded.
Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error(kUrlInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (const char c : input) {
      if (is_forbidden_host_char(c)) return Error(kUrlInvalidDomainCharacter);
    }
    std::string out;
    append_encoded(out, input, EncodeSet::kC0Control);
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- path helpers -------------------------------------------------------------------------

bool is_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// --- parser -------------------------------------------------------------------------------

// The state machine that reads a URL one byte at a time. Every decision looks at ASCII only,
// so multi-byte characters pass through the buffers byte by byte and are encoded the same.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority,
    kRelative, kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes,
    kAuthority, kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath,
    kQuery, kFragment,
  };

  bool at_end() const { return p_ >= in_.size(); }
  // The current byte, or NUL past the end (check `at_end` where NUL matters).
  char c() const { return at_end() ? '\0' : in_[p_]; }
  std::string_view remaining() const {
    return p_ + 1 <= in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // The end of an authority or path segment: "/", or "\" in special schemes.
  bool is_slash() const { return !at_end() && (c() == '/' || (special() && c() == '\\')); }
  void back() { --p_; }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  // Returns an error to stop with, or nothing to go on.
  std::optional<Error> step();

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::size_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Url> UrlParser::run() {
  // Each step reads the byte at `p_` (or the end); a step may move `p_` back, even to just
  // before the start, so that the next step reads that byte again in its new state.
  for (;; ++p_) {
    if (auto error = step()) return *error;
    if (p_ == in_.size()) break;
  }
  return std::move(url_);
}

std::optional<Error> UrlParser::step() {
  const auto fail = [](const char* text) { return Error(text); };
  switch (state_) {
    case State::kSchemeStart:
      if (is_alpha(c())) {
        buffer_.push_back(to_lower(c()));
        state_ = State::kScheme;
      } else {
        state_ = State::kNoScheme;
        back();
      }
      return std::nullopt;

    case State::kScheme:
      if (!at_end() && (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.')) {
        buffer_.push_back(to_lower(c()));
      } else if (c() == ':') {
        url_.scheme_ = std::exchange(buffer_, std::string());
        if (url_.scheme_ == "file") {
          state_ = State::kFile;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::kPathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path_ = true;
          url_.path_.assign(1, std::string());
          state_ = State::kOpaquePath;
        }
      } else {
        // Not a scheme after all: read the whole input again as a relative URL.
        buffer_.clear();
        state_ = State::kNoScheme;
        p_ = static_cast<std::size_t>(-1);
      }
      return std::nullopt;

    case State::kNoScheme:
      if (base_ == nullptr) return fail(kUrlRelativeWithoutBase);
      if (base_->opaque_path_ && c() != '#') return fail(kUrlRelativeWithOpaqueBase);
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else {
        state_ = base_->scheme_ == "file" ? State::kFile : State::kRelative;
        back();
      }
      return std::nullopt;

    case State::kSpecialRelativeOrAuthority:
      if (c() == '/' && remaining().starts_with('/')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        back();
      }
      return std::nullopt;

    case State::kPathOrAuthority:
      if (c() == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        back();
      }
      return std::nullopt;

    case State::kRelative:
      url_.scheme_ = base_->scheme_;
      if (is_slash()) {
        state_ = State::kRelativeSlash;
      } else {
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c() == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (c() == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (!at_end()) {
          url_.query_.reset();
          shorten_path();
          state_ = State::kPath;
          back();
        }
      }
      return std::nullopt;

    case State::kRelativeSlash:
      if (is_slash()) {
        state_ = special() ? State::kSpecialAuthorityIgnoreSlashes : State::kAuthority;
      } else {
        copy_authority_from_base();
        state_ = State::kPath;
        back();
      }
      return std::nullopt;

    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c() == '/' && remaining().starts_with('/')) {
        ++p_;
      } else {
        back();
      }
      return std::nullopt;

    case State::kSpecialAuthorityIgnoreSlashes:
      if (at_end() || (c() != '/' && c() != '\\')) {
        state_ = State::kAuthority;
        back();
      }
      return std::nullopt;

    case State::kAuthority:
      if (c() == '@' && !at_end()) {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char ch : buffer_) {
          if (ch == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                         std::string_view(&ch, 1), EncodeSet::kUserinfo);
        }
        buffer_.clear();
      } else if (at_end() || is_slash() || c() == '?' || c() == '#') {
        if (at_sign_seen_ && buffer_.empty()) return fail(kUrlEmptyHost);
        p_ -= buffer_.size() + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_.push_back(c());
      }
      return std::nullopt;

    case State::kHost:
      if (c() == ':' && !at_end() && !inside_brackets_) {
        if (buffer_.empty()) return fail(kUrlEmptyHost);
        auto host = parse_host(buffer_, !special());
        if (!host) return host.error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::kPort;
      } else if (at_end() || is_slash() || c() == '?' || c() == '#') {
        back();
        if (special() && buffer_.empty()) return fail(kUrlEmptyHost);
        auto host = parse_host(buffer_, !special());
        if (!host) return host.error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::kPathStart;
      } else {
        if (c() == '[') inside_brackets_ = true;
        if (c() == ']') inside_brackets_ = false;
        buffer_.push_back(c());
      }
      return std::nullopt;

    case State::kPort:
      if (!at_end() && is_digit(c())) {
        buffer_.push_back(c());
      } else if (at_end() || is_slash() || c() == '?' || c() == '#') {
        if (!buffer_.empty()) {
          std::uint64_t port = 0;
          for (const char d : buffer_) {
            port = port * 10 + static_cast<std::uint64_t>(d - '0');
            if (port > kMaxPort) return fail(kUrlInvalidPort);
          }
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::kPathStart;
        back();
      } else {
        return fail(kUrlInvalidPort);
      }
      return std::nullopt;

    case State::kFile:
      url_.scheme_ = "file";
      url_.host_ = std::string();
      if (!at_end() && (c() == '/' || c() == '\\')) {
        state_ = State::kFileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c() == '?' && !at_end()) {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (c() == '#' && !at_end()) {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (!at_end()) {
          url_.query_.reset();
          if (!starts_with_drive_letter(std::string_view(in_).substr(p_))) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::kPath;
          back();
        }
      } else {
        state_ = State::kPath;
        back();
      }
      return std::nullopt;

    case State::kFileSlash:
      if (!at_end() && (c() == '/' || c() == '\\')) {
        state_ = State::kFileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_drive_letter(std::string_view(in_).substr(p_)) &&
              !base_->path_.empty() && is_drive_letter(base_->path_[0], true)) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::kPath;
        back();
      }
      return std::nullopt;

    case State::kFileHost:
      if (at_end() || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
        back();
        if (is_drive_letter(buffer_)) {
          // "file://c:/" keeps the drive letter as the first path segment.
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          url_.host_ = std::string();
          state_ = State::kPathStart;
        } else {
          auto host = parse_host(buffer_, false);
          if (!host) return host.error();
          url_.host_ = *host == "localhost" ? std::string() : std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        }
      } else {
        buffer_.push_back(c());
      }
      return std::nullopt;

    case State::kPathStart:
      if (special()) {
        state_ = State::kPath;
        if (at_end() || (c() != '/' && c() != '\\')) back();
      } else if (c() == '?' && !at_end()) {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (c() == '#' && !at_end()) {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (!at_end()) {
        state_ = State::kPath;
        if (c() != '/') back();
      }
      return std::nullopt;

    case State::kPath:
      if (at_end() || is_slash() || c() == '?' || c() == '#') {
        const bool slash = is_slash();
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path_.emplace_back();
        } else {
          if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path_.push_back(buffer_);
        }
        buffer_.clear();
        if (c() == '?' && !at_end()) {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (c() == '#' && !at_end()) {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        }
      } else {
        append_encoded(buffer_, std::string_view(&in_[p_], 1), EncodeSet::kPath);
      }
      return std::nullopt;

    case State::kOpaquePath:
      if (c() == '?' && !at_end()) {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (c() == '#' && !at_end()) {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (!at_end()) {
        append_encoded(url_.path_[0], std::string_view(&in_[p_], 1), EncodeSet::kC0Control);
      }
      return std::nullopt;

    case State::kQuery:
      if (at_end() || c() == '#') {
        append_encoded(*url_.query_, buffer_,
                       special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        buffer_.clear();
        if (!at_end()) {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        }
      } else {
        buffer_.push_back(c());
      }
      return std::nullopt;

    case State::kFragment:
      if (!at_end()) {
        append_encoded(*url_.fragment_, std::string_view(&in_[p_], 1), EncodeSet::kFragment);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// --- serialization ------------------------------------------------------------------------

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return fmt::format("{}:{}", *host_, *port_);
}

std::string Url::port() const { return port_ ? fmt::format("{}", *port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of a host-less path from reading back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // Surrounding C0 controls and spaces go, and so does every tab and line break.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned.push_back(input[i]);
  }
  return UrlParser(sanitize_utf8(cleaned), base).run();
}

}  // namespace vessly

#include "src/url_open/url_open.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/url.hpp"

namespace vessly::url_open {
namespace {

constexpr std::string_view kAuthorityStart = "://";

// The next code point of well-formed UTF-8 at `at`, advancing it; none for a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0x80) {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  at += length;
  return value;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool has_forbidden_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c || is_control(*c) || is_white_space(*c) || *c == U'\\') return true;
  }
  return false;
}

// Whether the text as written names a non-empty authority after its first "://", without "@".
bool has_plain_authority(std::string_view text) {
  const auto start = text.find(kAuthorityStart);
  if (start == std::string_view::npos) return false;
  std::string_view rest = text.substr(start + kAuthorityStart.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

// What the blocking task hands back: its own outcome, kept apart from a failure of the task.
struct Opened {
  bool refused = false;
  Error refusal;
};

Opened opened_of(Result<void> outcome) {
  if (outcome) return {};
  return {true, outcome.error()};
}

}  // namespace

Result<std::string> checked_web_link(std::string_view url) {
  if (url.size() > kMaxUrlBytes || has_forbidden_character(url)) return Error(kTextNotWebLink);
  Result<Url> parsed = parse_url(url);
  if (!parsed) return Error(kTextNotWebLink);
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return Error(kTextNotPlainWebLink);
  }
  if (!parsed->has_host() || !has_plain_authority(url)) return Error(kTextNotPlainWebLink);
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return Error(kTextNotPlainWebLink);
  }
  return parsed->href();
}

Result<void> open_url_in_browser(std::string_view url, platform::UrlLauncher& launcher) {
  Result<std::string> link = checked_web_link(url);
  if (!link) return link.error();
  return launcher.launch_default(*link);
}

boost::asio::awaitable<Result<void>> open_url(BlockingPool& pool, platform::UrlLauncher& launcher,
                                              std::string url) {
  auto job = [&launcher, url = std::move(url)] {
    return opened_of(open_url_in_browser(url, launcher));
  };
  Result<Opened> opened = co_await blocking(pool, std::move(job));
  if (!opened) co_return Error::msg(fmt::format(fmt::runtime(kTextOpenFailed), opened.error().text()));
  if (opened->refused) co_return std::move(opened->refusal);
  co_return Result<void>();
}

}  // namespace vessly::url_open

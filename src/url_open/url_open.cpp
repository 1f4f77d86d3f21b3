/*
 * Checks a link both as written and as parsed, then gives the desktop the parsed form.
 * checked_web_link decides, open_url_in_browser adds the launch, and open_url runs both on the
 * blocking pool.
 */
#include "src/url_open/url_open.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace vessly::url_open {
namespace {

constexpr std::string_view kAuthorityStart = "://";

bool has_forbidden_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::optional<char32_t> c = next_code_point(text, at);
    // A position that yields no code point counts as forbidden too.
    if (!c || is_unicode_control(*c) || is_unicode_white_space(*c) || *c == U'\\') return true;
  }
  return false;
}

// Whether the text as written names a non-empty authority after its first "://", without "@".
bool has_plain_authority(std::string_view text) {
  const auto start = text.find(kAuthorityStart);
  if (start == std::string_view::npos) return false;
  std::string_view rest = text.substr(start + kAuthorityStart.size());
  // Without a delimiter find_first_of gives npos and substr takes the whole rest: "://host/x"
  // gives "host", ":///x" an empty authority.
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
  // The job owns the text but only refers to the launcher, which must outlive it.
  auto job = [&launcher, url = std::move(url)] {
    return opened_of(open_url_in_browser(url, launcher));
  };
  Result<Opened> opened = co_await blocking(pool, std::move(job));
  // A failure of the task itself is wrapped in kTextOpenFailed; a refusal from the checks or the
  // launcher passes on with its own text.
  if (!opened) co_return Error::msg(fmt::format(fmt::runtime(kTextOpenFailed), opened.error().text()));
  if (opened->refused) co_return std::move(opened->refusal);
  co_return Result<void>();
}

}  // namespace vessly::url_open

#include "src/app/preview_cache.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vessly::app {
namespace {

namespace fs = std::filesystem;

// The expiry at the start of a preview file's name: the part before the first "-" as a signed
// 64-bit decimal number with an optional sign. Nothing when that part is empty, holds anything
// else or does not fit.
std::optional<std::int64_t> name_expiry(std::string_view name) {
  std::string_view part = name.substr(0, name.find('-'));
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Whether `text` is UTF-8: no stray continuation bytes, overlong forms, surrogates or values
// past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool expired(const fs::path& file, std::int64_t now) {
  const std::string name = file.filename().native();
  if (!is_valid_utf8(name)) return true;
  const std::optional<std::int64_t> expiry = name_expiry(name);
  return !expiry || *expiry <= now;
}

}  // namespace

Result<fs::path> preview_dir(const AppPaths& paths) {
  Result<fs::path> cache = paths.cache_dir();
  if (!cache) return cache;
  return *cache / kPreviewDirName;
}

boost::asio::awaitable<Result<fs::path>> ensure_preview_dir(BlockingPool& pool,
                                                            const AppPaths& paths) {
  Result<fs::path> dir = preview_dir(paths);
  if (!dir) co_return dir;
  auto make = [dir = *dir]() -> Result<fs::path> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(ec);
    return dir;
  };
  co_return co_await blocking(pool, std::move(make));
}

void sweep_preview_dir(const fs::path& dir, bool remove_all, std::int64_t now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || status.type() == fs::file_type::none ||
        status.type() == fs::file_type::not_found || fs::is_directory(status) ||
        fs::is_symlink(status)) {
      continue;
    }
    if (remove_all || expired(it->path(), now)) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

void sweep_preview_cache(const AppPaths& paths, bool remove_all, const Clock& clock) {
  const Result<fs::path> dir = preview_dir(paths);
  if (!dir) return;
  sweep_preview_dir(*dir, remove_all, clock.unix_seconds_or_zero());
}

boost::asio::awaitable<void> sweep_preview_cache(BlockingPool& pool, AppPaths paths,
                                                 bool remove_all, const Clock& clock) {
  const std::int64_t now = clock.unix_seconds_or_zero();
  const Result<fs::path> dir = preview_dir(paths);
  if (!dir) co_return;
  auto job = [dir = *dir, remove_all, now] { sweep_preview_dir(dir, remove_all, now); };
  (void)co_await blocking(pool, std::move(job));
}

}  // namespace vessly::app

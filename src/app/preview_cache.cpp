/*
 * Finds, creates and sweeps the directory of preview copies, using nothing but file names to
 * decide what has expired. The sweeps for the application resolve the directory and the current
 * time first, then hand both to sweep_preview_dir, either directly or as a job on the blocking
 * pool. Jobs own copies of what they use.
 */
#include "src/app/preview_cache.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/utf8.hpp"

namespace vessly::app {
namespace {

namespace fs = std::filesystem;

// The expiry at the start of a preview file's name: the part before the first "-" as a signed
// 64-bit decimal number with an optional sign. Nothing when that part is empty, holds anything
// else or does not fit.
std::optional<std::int64_t> name_expiry(std::string_view name) {
  // "1700000000-a.png" yields "1700000000"; a name without "-" is taken whole.
  std::string_view part = name.substr(0, name.find('-'));
  // from_chars does not accept a leading "+", so it is dropped here.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The end check refuses trailing characters, as in "17x-a"; a number too large for 64 bits sets
  // `ec`.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool expired(const fs::path& file, std::int64_t now) {
  const std::string name = file.filename().native();
  if (!is_valid_utf8(name)) return true;
  const std::optional<std::int64_t> expiry = name_expiry(name);
  // With `now` at 1000, "1000-a" has expired and "1001-a" stays.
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
  // The path is captured by value, so the pool's thread never reads the coroutine's `paths`
  // reference. A directory that already exists is no error.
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
  // A directory that cannot be opened sets `ec` and skips the loop; a failed step ends the sweep
  // early.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The link itself must be examined: a status that followed it would report the target, and the
    // symbolic link test below would never match.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || status.type() == fs::file_type::none ||
        status.type() == fs::file_type::not_found || fs::is_directory(status) ||
        fs::is_symlink(status)) {
      continue;
    }
    if (remove_all || expired(it->path(), now)) {
      // A separate error code keeps one failed deletion from stopping the loop.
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
  // Taken before the job is queued, so time spent waiting for the pool does not make more files
  // expire.
  const std::int64_t now = clock.unix_seconds_or_zero();
  const Result<fs::path> dir = preview_dir(paths);
  if (!dir) co_return;
  auto job = [dir = *dir, remove_all, now] { sweep_preview_dir(dir, remove_all, now); };
  (void)co_await blocking(pool, std::move(job));
}

}  // namespace vessly::app

#pragma once

// The preview copies in the directory "preview" of the application's cache directory. Every
// file written there is named so that its name starts with the Unix time (seconds) at which it
// expires, followed by "-"; files still being written carry their future expiry too, so an
// ordinary sweep spares them.

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "src/app/paths.hpp"

namespace vessly::app {

inline constexpr std::string_view kPreviewDirName = "preview";

// The preview directory inside the cache directory.
Result<std::filesystem::path> preview_dir(const AppPaths& paths);

// The preview directory, created with its parents when missing (on `pool`); the path
// resolver's or the file system's error otherwise.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_preview_dir(BlockingPool& pool,
                                                                         const AppPaths& paths);

// Deletes files in `dir` (directories and symbolic links are never touched): every file with
// `remove_all`, otherwise those whose expiry has come (not later than `now`, Unix seconds) and
// those whose name does not start with an expiry. Every failure is ignored. Blocking.
void sweep_preview_dir(const std::filesystem::path& dir, bool remove_all, std::int64_t now);

// The same for the application's preview directory, at the clock's current time; nothing
// happens when there is no cache directory. Blocking.
void sweep_preview_cache(const AppPaths& paths, bool remove_all, const Clock& clock);
// The same on the blocking pool; resumes when the sweep is done.
boost::asio::awaitable<void> sweep_preview_cache(BlockingPool& pool, AppPaths paths,
                                                 bool remove_all, const Clock& clock);

}  // namespace vessly::app

#pragma once

// Files that must appear whole: the bytes go to a temporary sibling chosen by the caller,
// which is synced and renamed over the final name; then the directory is synced.

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly {

// Writes `bytes` to `temporary`, fsyncs it, renames it to `target` and fsyncs the folder.
// Errors carry the system's text ("... (os error N)"); the temporary file is removed on failure.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               const std::filesystem::path& temporary, std::string_view bytes);

// Creates a directory with all missing parents; the error carries the system's text.
Result<void> create_dir_all(const std::filesystem::path& dir);

// Syncs a directory so that renames and new entries in it survive a power loss.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace vessly

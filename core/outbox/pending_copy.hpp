#pragma once

// The outbox's copies of files being sent: `<root>/pending/<task id>`, one plain file per
// file task, made when the task is queued and read by every send instead of the chosen file.
// Every function here but `pending_copy_path` blocks; the outbox runs them on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly::outbox {

inline constexpr std::string_view kPendingDirName = "pending";

// `<root>/pending/<task id>`; none unless `task_id` is a canonical UUID, so that no other text
// ever becomes a path.
std::optional<std::filesystem::path> pending_copy_path(const std::filesystem::path& root,
                                                       std::string_view task_id);

// What the chosen file is, links followed.
struct ChosenFile {
  bool regular = false;
  std::int64_t size = 0;
};
// The file's metadata; the system's error text when it cannot be read.
Result<ChosenFile> read_chosen_file(const std::filesystem::path& path);

// The last component of `path` as text: none when the path has no name ("", "/", a trailing
// "/", "." or "..") or the name is not valid UTF-8.
std::optional<std::string> chosen_file_name(const std::filesystem::path& path);

// Copies `source` byte for byte to `copy`, replacing any file of that name (never writing
// through a link there), flushes the copy and its directory to stable storage, and returns the
// number of bytes copied. Refuses a source that is no longer a regular file when it is opened
// (kTextChooseFile) and stops once it has copied more than `limit` bytes (kTextFileGrew). On
// every failure the copy is removed again.
Result<std::int64_t> stage_pending_copy(const std::filesystem::path& source,
                                        const std::filesystem::path& copy, std::int64_t limit);

// Unlinks `copy` when it is there; a failure is ignored (the copy is no longer needed).
void remove_pending_copy(const std::filesystem::path& copy) noexcept;

}  // namespace vessly::outbox

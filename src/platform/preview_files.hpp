#pragma once

// Which files the web view may load from the preview directory, and opening them. Only a
// regular file whose real path lies inside the directory is served: a symbolic link (as the
// file itself or anywhere on the way to it), a dot segment, a directory, a device or a pipe
// is refused, and so is every file elsewhere. The check is made on the opened file itself, so
// a link swapped in between check and open does not lead outside.

#include "core/base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace vessly::platform {

inline constexpr std::string_view kCodePreviewRefused = "FORBIDDEN";
inline constexpr std::string_view kTextPreviewRefused = "preview file refused";
inline constexpr std::string_view kCodePreviewMissing = "NOT_FOUND";

// An open preview file; closes its descriptor when it goes.
class PreviewFile {
 public:
  PreviewFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  PreviewFile(PreviewFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  PreviewFile& operator=(PreviewFile&& other) noexcept;
  PreviewFile(const PreviewFile&) = delete;
  PreviewFile& operator=(const PreviewFile&) = delete;
  ~PreviewFile();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }
  // Hands the descriptor over; the caller closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The file that a preview URL's path (still percent-encoded) names inside `preview_dir`,
// which must be an absolute path without links (the directory's real path). Decided on the
// text alone: a path that does not decode, that has an empty, "." or ".." segment, or that
// does not lie below `preview_dir` is refused ("FORBIDDEN").
Result<std::filesystem::path> preview_file_path(std::string_view url_path,
                                                const std::filesystem::path& preview_dir);

// Opens `path` (from preview_file_path) for reading. "NOT_FOUND" when nothing is there;
// "FORBIDDEN" when it is not a regular file, is reached through a link, or its real path is
// not below `preview_dir`; the system's text for other failures.
Result<PreviewFile> open_preview_file(const std::filesystem::path& path,
                                      const std::filesystem::path& preview_dir);

}  // namespace vessly::platform

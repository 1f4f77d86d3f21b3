/*
 * Replaces a file through a synced temporary and a rename, carrying the first failure along in
 * `written` so that the later steps are skipped.
 */
#include "core/base/atomic_file.hpp"

#include "core/base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vessly {
namespace {

// A bare name such as "a.txt" has an empty parent path, which open() would reject.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Result<void> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec);
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  const int rc = ::fsync(fd);
  // Saved because close() may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return os_error(saved);
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target,
                               const std::filesystem::path& temporary, std::string_view bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  Result<void> written = write_all(fd, bytes);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete contents.
  if (written && ::fsync(fd) != 0) written = last_os_error();
  // close() runs even after a failure, but its error never replaces an earlier one.
  if (::close(fd) != 0 && written) written = last_os_error();
  if (written && std::rename(temporary.c_str(), target.c_str()) != 0) written = last_os_error();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // An error from here means the target already has its new contents and only the folder sync
  // failed.
  return sync_directory(parent_or_dot(target));
}

}  // namespace vessly

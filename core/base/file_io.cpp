/*
 * Wraps POSIX descriptors so that each has one owner, and repeats partial or interrupted reads and
 * writes until they are complete or fail. System failures come back as errors built from errno.
 */
#include "core/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vessly {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The result of this close is dropped; call close() first when its error matters.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileDescriptor::close() {
  // Emptied before the close, so the destructor cannot close the same number again after the
  // system has given it to another file.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_os_error();
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // If write() takes 4 of 10 bytes, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Explicit ranges keep the test independent of the locale, and bytes of non-ASCII characters
    // fail it whether char is signed or not.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

Result<std::shared_ptr<ReadableFile>> ReadableFile::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return std::make_shared<ReadableFile>(FileDescriptor(fd));
}

Result<std::int64_t> ReadableFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return last_os_error();
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::string> ReadableFile::read_exact(std::uint64_t offset, std::size_t length,
                                             std::string buffer) const {
  buffer.resize(length);
  std::size_t filled = 0;
  while (filled < length) {
    // pread() leaves the descriptor's own position alone, so several jobs can read the same file
    // at once.
    const ssize_t n = ::pread(fd_.get(), buffer.data() + filled, length - filled,
                              static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // With a 10-byte file, offset 8 and length 4, the first read yields 2 bytes and the second
    // yields 0, which ends here. A length of 0 never enters the loop and succeeds at any offset.
    if (n == 0) return Error(kTextFileEndedEarly);
    filled += static_cast<std::size_t>(n);
  }
  return buffer;
}

}  // namespace vessly

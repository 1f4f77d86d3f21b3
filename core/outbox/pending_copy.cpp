/*
 * Stages a chosen file as a private pending copy named by its task id, and removes it again.
 * Staging opens and checks the source, replaces whatever held the copy's name, streams the bytes
 * across under a size limit, then flushes the file and its directory before reporting the byte
 * count. A failure at any step ends with the copy's name unlinked.
 */
#include "core/outbox/pending_copy.hpp"

#include "core/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/task_records.hpp"
#include "core/temporary/payload_files.hpp"

namespace vessly::outbox {
namespace {

constexpr std::size_t kCopyBufferBytes = 1u << 20;

// Opens the chosen file for reading. O_NONBLOCK keeps a file swapped for a FIFO since its
// metadata was read from stalling the open; the descriptor is checked to be a regular file.
Result<int> open_source(const std::filesystem::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_os_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may overwrite errno.
    Error e = last_os_error();
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(kTextChooseFile);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The new copy, in place of whatever had that name; a link there is removed, not followed.
Result<int> create_copy(const std::filesystem::path& copy) {
  if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return last_os_error();
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so an existing file is
  // never written into.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  return fd;
}

Result<std::int64_t> copy_and_flush(const std::filesystem::path& source,
                                    const std::filesystem::path& copy, std::int64_t limit) {
  auto in_fd = open_source(source);
  if (!in_fd) return in_fd.error();
  FileDescriptor in(*in_fd);
  auto out_fd = create_copy(copy);
  if (!out_fd) return out_fd.error();
  FileDescriptor out(*out_fd);

  std::vector<char> buffer(kCopyBufferBytes);
  std::int64_t copied = 0;
  // One byte past the limit is enough to know that the file grew too far.
  while (copied <= limit) {
    // The cast comes before the addition so that a limit at the top of the signed range cannot
    // overflow. With limit 10, a 12-byte file yields 11 bytes, ending the loop and failing the
    // check below; a 10-byte file leaves room 1, and the next read returns 0.
    const auto room = static_cast<std::uint64_t>(limit - copied) + 1;
    const std::size_t want = room < buffer.size() ? static_cast<std::size_t>(room) : buffer.size();
    const ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return w.error();
    }
    copied += n;
  }
  if (copied > limit) return Error(kTextFileGrew);

  if (::fsync(out.get()) != 0) return last_os_error();
  if (auto closed = out.close(); !closed) return closed.error();
  // Flushing the file does not cover its new name; the directory entry needs its own sync to
  // survive a crash.
  if (auto synced = sync_directory(copy.parent_path()); !synced) return synced.error();
  return copied;
}

}  // namespace

std::optional<std::filesystem::path> pending_copy_path(const std::filesystem::path& root,
                                                       std::string_view task_id) {
  // The id becomes a path component, so anything but a canonical UUID gives no path at all.
  if (!is_canonical_uuid(task_id)) return std::nullopt;
  return root / kPendingDirName / std::string(task_id);
}

Result<ChosenFile> read_chosen_file(const std::filesystem::path& path) {
  struct stat st {};
  // Follows symbolic links, so a link to a regular file counts as regular.
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  ChosenFile file;
  file.regular = S_ISREG(st.st_mode);
  file.size = static_cast<std::int64_t>(st.st_size);
  return file;
}

std::optional<std::string> chosen_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // A path ending in a slash has an empty filename and is refused here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

Result<std::int64_t> stage_pending_copy(const std::filesystem::path& source,
                                        const std::filesystem::path& copy, std::int64_t limit) {
  auto staged = copy_and_flush(source, copy, limit);
  // Also runs when the source could not be opened, so an earlier copy under that name goes too.
  if (!staged) remove_pending_copy(copy);
  return staged;
}

void remove_pending_copy(const std::filesystem::path& copy) noexcept {
  (void)::unlink(copy.c_str());
}

}  // namespace vessly::outbox

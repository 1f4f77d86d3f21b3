/*
 * Forms payload paths from transfer ids and does the blocking file work of a transfer: an empty
 * part file, writes at an offset, a check that ends in the rename to the data name, and removal.
 * Conditions a caller can act on come back as code words, other failures with the operating
 * system's error. New contents and names are synced before success is returned, so a caller may
 * record them in its database row only afterwards.
 */
#include "core/base/file_io.hpp"
#include "core/temporary/payload_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {
namespace {

constexpr const char* kTextWriteStalled = "write made no progress";

Error code_error(std::string_view word) { return Error::code(std::string(word)); }

Result<std::int64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

Result<std::filesystem::path> payload_dir(const std::filesystem::path& data_root,
                                          std::string_view id, std::string_view extension) {
  // A canonical UUID holds only hexadecimal digits and hyphens, so the id cannot add a directory
  // or a second dot to the path.
  if (!is_canonical_uuid(id) || !is_plain_name(extension)) {
    return code_error(store_code::kInvalidInput);
  }
  std::string name(id);
  name += '.';
  name += extension;
  return data_root / kPayloadsDirName / name;
}

Result<void> create_empty_payload(const std::filesystem::path& file,
                                  const std::filesystem::path& dir) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, instead of truncating the
  // link's target.
  FileDescriptor fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  if (auto closed = fd.close(); !closed) return closed;
  return sync_directory(dir);
}

Result<void> write_payload_at(const std::filesystem::path& file, std::int64_t offset,
                              std::string_view bytes) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return last_os_error();
  auto length = file_length(fd.get());
  if (!length) return length.error();
  // A longer file is accepted, because a chunk may have reached the disk without its row update.
  // With 150 bytes on disk, a retry at 100 overwrites the tail, while a write at 160 would leave a
  // gap and is refused.
  if (*length < offset) return code_error(store_code::kConflict);
  off_t position = static_cast<off_t>(offset);
  while (!bytes.empty()) {
    // pwrite may take fewer bytes than asked, so the view and the position advance by what was
    // written.
    const ssize_t n = ::pwrite(fd.get(), bytes.data(), bytes.size(), position);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return Error(kTextWriteStalled);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    position += n;
  }
  // Contents and metadata (the new length) reach the disk before the offset is stored.
  if (::fsync(fd.get()) != 0) return last_os_error();
  return fd.close();
}

Result<void> finish_payload(const std::filesystem::path& part, const std::filesystem::path& data,
                            std::int64_t size_bytes, std::string_view sha256,
                            const std::filesystem::path& dir) {
  bool from_part = true;
  int raw = ::open(part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing part leads to `data`; any other failure to open it is reported below.
  if (raw < 0 && errno == ENOENT) {
    from_part = false;
    raw = ::open(data.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (raw < 0) return last_os_error();
  FileDescriptor fd(raw);

  auto length = file_length(fd.get());
  if (!length) return length.error();
  // Compared before hashing, so a file of the wrong length is refused without being read.
  if (*length != size_bytes) return code_error(store_code::kIncomplete);

  // One zero-filled buffer for the whole pass; the file is read from its start to its end.
  std::vector<std::uint8_t> buffer(kHashBufferBytes, 0);
  Sha256 hash;
  off_t position = 0;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), position);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    position += n;
  }
  if (hash.finish_hex() != sha256) return code_error(store_code::kDigestMismatch);

  // The contents are synced before the rename, so the final name does not reach the disk ahead of
  // its bytes.
  if (::fsync(fd.get()) != 0) return last_os_error();
  if (auto closed = fd.close(); !closed) return closed;
  if (from_part && std::rename(part.c_str(), data.c_str()) != 0) return last_os_error();
  // The new name must be on disk before any row says the transfer is complete; a repeated
  // completion syncs again, since the rename of the earlier attempt may not have been.
  return sync_directory(dir);
}

Result<bool> delete_payload_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return last_os_error();
}

}  // namespace vessly

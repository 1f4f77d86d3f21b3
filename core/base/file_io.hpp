#pragma once

// Small pieces of POSIX file handling shared by the modules that write payloads and copies.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace vessly {

// Owns a file descriptor: closes it when the scope ends unless it was closed (and checked)
// already.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the close's own failure (a write error can first show here).
  Result<void> close();

 private:
  int fd_;
};

// Writes all of `bytes`, going on after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// True for a name that stays one entry of the folder it is joined to: not empty, not "." or
// "..", and only ASCII letters, digits, "-", "_" and ".".
bool is_plain_name(std::string_view name) noexcept;

// The error of a read that reaches the end of the file before it has all it asked for.
inline constexpr char kTextFileEndedEarly[] = "failed to fill whole buffer";

// A file opened for reading at chosen offsets; shared with the blocking jobs that read it and
// closed when the last of them goes. Its reads block: run them on a blocking pool.
class ReadableFile {
 public:
  // Opens `path` read-only.
  static Result<std::shared_ptr<ReadableFile>> open(const std::filesystem::path& path);

  explicit ReadableFile(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // The length of the opened file, as it is now.
  Result<std::int64_t> size() const;
  // Exactly `length` bytes from `offset` into `buffer`, resized to that length (its storage
  // is used again when it is large enough); kTextFileEndedEarly when the file ends first.
  Result<std::string> read_exact(std::uint64_t offset, std::size_t length,
                                 std::string buffer = {}) const;

 private:
  FileDescriptor fd_;
};

}  // namespace vessly

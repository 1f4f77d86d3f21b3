#pragma once

// Small pieces of POSIX file handling shared by the modules that write payloads and copies.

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

}  // namespace vessly

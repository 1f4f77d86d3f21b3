#include "src/platform/preview_files.hpp"

#include "src/platform/web_content.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vessly::platform {
namespace {

namespace fs = std::filesystem;

Error refused() {
  return Error::code(std::string(kCodePreviewRefused), std::string(kTextPreviewRefused));
}

// Whether `path` lies strictly below `dir`, both absolute and free of dot segments.
bool lies_below(const std::string& path, const std::string& dir) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PreviewFile& PreviewFile::operator=(PreviewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

PreviewFile::~PreviewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> preview_file_path(std::string_view url_path, const fs::path& preview_dir) {
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return refused();
  std::string_view rest = std::string_view(*decoded).substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return refused();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!lies_below(*decoded, preview_dir.string())) return refused();
  return fs::path(*decoded);
}

Result<PreviewFile> open_preview_file(const fs::path& path, const fs::path& preview_dir) {
  // O_NOFOLLOW refuses a link as the file itself; O_NONBLOCK keeps a pipe from blocking the
  // open (it is refused below as not a regular file).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Error::code(std::string(kCodePreviewMissing));
    if (error == ELOOP) return refused();
    return os_error(error);
  }
  PreviewFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_os_error();
  if (!S_ISREG(info.st_mode)) return refused();

  // The descriptor's own path is the file's real path: it differs from the requested one when
  // a directory on the way is a link.
  std::array<char, 4096> real{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const auto length = ::readlink(link.c_str(), real.data(), real.size());
  if (length < 0) return last_os_error();
  if (static_cast<std::size_t>(length) >= real.size()) return refused();
  const std::string real_path(real.data(), static_cast<std::size_t>(length));
  if (real_path != path.string() || !lies_below(real_path, preview_dir.string())) return refused();

  // Regular files need no non-blocking mode; reads must see the whole file.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return PreviewFile(file.release(), static_cast<std::uint64_t>(info.st_size));
}

}  // namespace vessly::platform

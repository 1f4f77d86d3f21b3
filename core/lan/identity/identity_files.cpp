/*
 * Keeps the installation id, the stored identity and the suspension marker on disk, and decides
 * from them whether a suspended identity may be used again. The id and the identity are replaced
 * through write_file_atomically, while the marker is written directly because its content carries
 * no meaning. The resume decision compares the session fingerprint in the stored identity with
 * that of the current token. A mutex guards the loading of the installation id within the process;
 * the other functions take no lock.
 */
#include "core/base/file_io.hpp"
#include "core/lan/identity/identity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"

namespace vessly::lan {
namespace {

constexpr std::string_view kTemporaryExtensionPrefix = "tmp-";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// Serialises the first creation of the installation id within the process, so that two
// callers racing on a fresh directory cannot each hand out an id of their own.
std::mutex installation_id_mutex;

// Creates `path` (never opening an existing file), writes `bytes` and syncs them. A file that
// this call created is removed again when a later step fails.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_os_error();
  Result<void> written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = last_os_error();
  // close can report a write error of its own, so it is called here instead of being left to the
  // destructor; an error from an earlier step takes precedence over it.
  if (Result<void> closed = fd.close(); written && !closed) written = closed;
  if (!written) ::unlink(path.c_str());
  return written;
}

// The whole file, or the system's error; `errnum` receives the failure's number.
Result<std::string> read_whole_file(const std::filesystem::path& path, int& errnum) {
  errnum = 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    errnum = errno;
    return os_error(errnum);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    // A read may return less than the buffer holds, so only zero ends the loop: a 5000-byte file
    // typically arrives as 4096, then 904, then 0. A read interrupted by a signal is simply
    // repeated.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return os_error(errnum);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// The result is a view into `text`, which must outlive it. For " ab\n", first is 1 and last is 2,
// so the length is 2 - 1 + 1 = 2 and "ab" remains; text of white space alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::filesystem::path installation_id_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kInstallationIdFileName;
}

std::filesystem::path lan_identity_path(const std::filesystem::path& data_root) {
  return data_root / kLanIdentityFileName;
}

std::filesystem::path lan_suspended_path(const std::filesystem::path& data_root) {
  return data_root / kLanSuspendedFileName;
}

std::filesystem::path temporary_sibling_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // replace_extension adds the dot itself. Changing only the extension keeps the temporary file in
  // the target's folder, and so on the same file system, which rename needs.
  temporary.replace_extension(std::string(kTemporaryExtensionPrefix) + new_uuid_v4());
  return temporary;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_sibling_path(target);
  if (auto written = write_new_file(temporary, bytes); !written) return written;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    // The error is taken before unlink, which could overwrite errno.
    const Error failed = last_os_error();
    ::unlink(temporary.c_str());
    return failed;
  }
  // The new content is in place; syncing the folder only makes the rename itself durable
  // sooner, so its failure does not turn the write into a failure.
  std::filesystem::path dir = target.parent_path();
  (void)sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

Result<std::string> load_installation_id(const std::filesystem::path& app_data_dir) {
  if (auto created = create_dir_all(app_data_dir); !created) return created.error();
  const std::filesystem::path file = installation_id_path(app_data_dir);

  // Held across both the read and the creation: a second caller waits, then finds the file that
  // the first one wrote and returns the same id.
  std::lock_guard lock(installation_id_mutex);
  int errnum = 0;
  Result<std::string> content = read_whole_file(file, errnum);
  if (!content) {
    // Only an absent file leads to a new id. Another failure, such as denied permission, is
    // returned, since an id may well exist behind it.
    if (errnum != ENOENT) return content.error();
    std::string id = new_uuid_v4();
    if (auto written = write_file_atomically(file, id); !written) return written.error();
    return id;
  }
  const std::optional<Uuid> uuid = parse_uuid(trim_white_space(*content));
  if (!uuid) return Error(kTextInstallationIdInvalid.data());
  return format_uuid(*uuid);
}

boost::asio::awaitable<Result<std::string>> load_installation_id(
    BlockingPool& pool, std::filesystem::path app_data_dir) {
  // The job owns its copy of the path, so it does not depend on the caller's. Called with one
  // argument, the name selects the blocking overload.
  auto job = [dir = std::move(app_data_dir)] { return load_installation_id(dir); };
  co_return co_await blocking(pool, std::move(job));
}

std::optional<PublicIdentity> read_public_identity(const std::filesystem::path& lan_identity_file) {
  int errnum = 0;
  const Result<std::string> content = read_whole_file(lan_identity_file, errnum);
  if (!content) return std::nullopt;
  Result<PublicIdentity> identity = parse_public_identity(*content);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

Result<void> write_public_identity_file(const std::filesystem::path& lan_identity_file,
                                        const PublicIdentity& identity) {
  return write_file_atomically(lan_identity_file, write_public_identity(identity));
}

std::string session_fingerprint(std::string_view token) { return sha256_hex(token); }

void write_lan_suspended_marker(const std::filesystem::path& marker_file) {
  // Opening already creates the marker, so the suspension holds even when the write below fails.
  FileDescriptor fd(::open(marker_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  if (!write_all(fd.get(), kLanSuspendedContent)) return;
  (void)::fsync(fd.get());
}

void remove_lan_suspended_marker(const std::filesystem::path& marker_file) {
  (void)::unlink(marker_file.c_str());
}

bool lan_suspension_lifted(bool new_sign_in, const std::optional<PublicIdentity>& identity,
                           std::string_view current_fingerprint) {
  if (new_sign_in) return true;
  // Without a stored identity there is nothing to compare and the suspension stays. An empty
  // stored fingerprint differs from a real one, so it lifts the suspension.
  return identity && identity->session_fingerprint != current_fingerprint;
}

bool lan_resume_allowed(const std::filesystem::path& data_root, std::string_view token) {
  struct stat marker {};
  if (::stat(lan_suspended_path(data_root).c_str(), &marker) != 0) return true;
  const std::optional<PublicIdentity> identity = read_public_identity(lan_identity_path(data_root));
  // With the marker present, an unreadable identity cannot show that the session has changed, so a
  // new sign-in is needed.
  if (!identity) return false;
  return identity->session_fingerprint != session_fingerprint(token);
}

}  // namespace vessly::lan

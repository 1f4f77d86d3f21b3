/*
 * Works out the data, configuration and cache directories when an AppPaths is built and keeps each
 * as a Result of its own. A missing home therefore does not fail construction: the error comes out
 * when a directory that needed the fallback is asked for. The environment is reached only through
 * the lookup function, so the same resolution runs on injected values or on the real process
 * environment.
 */
#include "src/app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/base/sha256.hpp"

namespace vessly::app {
namespace {

using std::filesystem::path;

// One base directory: the variable when it holds an absolute path (a relative one is ignored,
// as the XDG rules require), else the fallback under the home directory.
Result<path> base_dir(const EnvironmentLookup& lookup, std::string_view variable,
                      const path& home_relative) {
  // An empty variable counts as unset and takes the fallback too.
  if (std::optional<std::string> value = lookup(variable); value && !value->empty()) {
    path dir(*value);
    if (dir.is_absolute()) return dir;
  }
  std::optional<std::string> home = lookup("HOME");
  if (!home || home->empty() || !path(*home).is_absolute()) {
    return Error(kTextNoHomeDirectory.data());
  }
  return path(*home) / home_relative;
}

Result<path> app_dir(Result<path> base) {
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::optional<std::string> password_database_home() {
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
  // so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`, so the text must be copied before the buffer is destroyed.
  return std::string(found->pw_dir);
}

}  // namespace

AppPaths AppPaths::from_environment(const EnvironmentLookup& lookup) {
  return AppPaths(app_dir(base_dir(lookup, "XDG_DATA_HOME", path(".local") / "share")),
                  app_dir(base_dir(lookup, "XDG_CONFIG_HOME", ".config")),
                  app_dir(base_dir(lookup, "XDG_CACHE_HOME", ".cache")));
}

AppPaths AppPaths::from_process_environment() {
  return from_environment([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr && *value != '\0') {
      return std::string(value);
    }
    // An empty HOME also lands here, but a relative one was returned above and is refused later by
    // base_dir.
    if (name == "HOME") return password_database_home();
    return std::nullopt;
  });
}

AppPaths AppPaths::fixed(path data_dir, path config_dir, path cache_dir) {
  return AppPaths(std::move(data_dir), std::move(config_dir), std::move(cache_dir));
}

AppPaths AppPaths::under(const path& root) {
  return fixed(root / "data", root / "config", root / "cache");
}

Result<path> AppPaths::account_data_dir(std::string_view server, std::string_view user_id) const {
  if (!data_dir_) return data_dir_;
  return *data_dir_ / account_fingerprint(server, user_id);
}

std::string account_fingerprint(std::string_view server, std::string_view user_id) {
  std::string text;
  text.reserve(server.size() + 1 + user_id.size());
  text += server;
  text += ':';
  text += user_id;
  // The digest names the account's folder, so any change to the hashed text leads to a different
  // folder.
  return sha256_hex(text);
}

}  // namespace vessly::app

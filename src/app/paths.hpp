#pragma once

// Where the application keeps its files: the XDG data, configuration and cache directories,
// each joined with the application's identifier. The data directory serves both as the local
// data directory (one folder per signed-in account, named by the account fingerprint) and as
// the shared data directory (`installation-id`). Paths are injected, so tests and two runtimes
// side by side each use directories of their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly::app {

inline constexpr std::string_view kAppIdentifier = "app.vessly.client";

inline constexpr std::string_view kTextNoHomeDirectory =
    "no home directory: HOME is not set to an absolute path";

// Looks an environment variable up; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

class AppPaths {
 public:
  // The directories an XDG desktop gives: $XDG_DATA_HOME, $XDG_CONFIG_HOME and
  // $XDG_CACHE_HOME when set to an absolute path, else ~/.local/share, ~/.config and ~/.cache
  // under $HOME; each joined with the application identifier. Without a usable HOME a
  // directory that needs it cannot be given.
  static AppPaths from_environment(const EnvironmentLookup& lookup);
  // The same from this process's environment; a HOME that is unset falls back to the user's
  // home directory in the password database.
  static AppPaths from_process_environment();
  // Exactly these directories.
  static AppPaths fixed(std::filesystem::path data_dir, std::filesystem::path config_dir,
                        std::filesystem::path cache_dir);
  // "data", "config" and "cache" inside `root`.
  static AppPaths under(const std::filesystem::path& root);

  // The application's data directory (local and shared data).
  Result<std::filesystem::path> data_dir() const { return data_dir_; }
  // The application's configuration directory (`settings.json`).
  Result<std::filesystem::path> config_dir() const { return config_dir_; }
  // The application's cache directory (preview copies).
  Result<std::filesystem::path> cache_dir() const { return cache_dir_; }

  // The data directory joined with the account fingerprint of `server` and `user_id`.
  Result<std::filesystem::path> account_data_dir(std::string_view server,
                                                 std::string_view user_id) const;

 private:
  AppPaths(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> config_dir,
           Result<std::filesystem::path> cache_dir)
      : data_dir_(std::move(data_dir)),
        config_dir_(std::move(config_dir)),
        cache_dir_(std::move(cache_dir)) {}

  Result<std::filesystem::path> data_dir_;
  Result<std::filesystem::path> config_dir_;
  Result<std::filesystem::path> cache_dir_;
};

// The account fingerprint (also the account key): lower-case hexadecimal SHA-256 of the server
// text exactly as given, ":" and the user's id.
std::string account_fingerprint(std::string_view server, std::string_view user_id);

}  // namespace vessly::app

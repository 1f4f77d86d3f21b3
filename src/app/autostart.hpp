#pragma once

// Start at login: on an XDG desktop an entry `app.vessly.client.desktop` in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart without it) that launches the program with
// "--minimized". Enabling writes the entry whole (a temporary sibling, synced, then renamed
// into place); disabling removes it. The desktop keeps the entry by itself, so nothing is
// re-applied at start.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "src/app/paths.hpp"

namespace vessly::app {

inline constexpr std::string_view kAutostartEntryName = "app.vessly.client.desktop";
inline constexpr std::string_view kAutostartArgument = "--minimized";

// The start-at-login facility the settings command switches. Blocking; call it off the
// runtime thread.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  // Registers (true) or removes (false) the program's start at login. Fails with the file
  // system's text.
  virtual Result<void> set_enabled(bool enabled) = 0;

 protected:
  StartAtLogin() = default;
  StartAtLogin(const StartAtLogin&) = delete;
  StartAtLogin& operator=(const StartAtLogin&) = delete;
};

class XdgAutostart final : public StartAtLogin {
 public:
  // The entry in `autostart_dir`, launching `program` (an absolute path).
  XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path program);

  // $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart;
  // fails like the configuration directory does without a usable HOME.
  static Result<std::filesystem::path> autostart_dir_from_environment(
      const EnvironmentLookup& lookup);
  // This process's autostart directory and its own executable (/proc/self/exe).
  static Result<std::shared_ptr<XdgAutostart>> for_this_program();

  // Creates the directory when needed and writes the entry, or removes it (an entry that is
  // already gone is fine).
  Result<void> set_enabled(bool enabled) override;

  const std::filesystem::path& entry_path() const noexcept { return entry_path_; }
  const std::filesystem::path& program() const noexcept { return program_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path entry_path_;
  std::filesystem::path program_;
};

// This program's start at login: the XDG entry of for_this_program, or, when its directory or
// the program's own path cannot be found, a facility that fails with that reason each time.
std::shared_ptr<StartAtLogin> start_at_login_for_this_program();

// The desktop entry's text for `program`: a Type=Application entry named by the product,
// with the program's icon (the theme icon named by the application id), whose Exec line is the
// quoted program path followed by "--minimized".
std::string autostart_entry_text(const std::filesystem::path& program);

}  // namespace vessly::app

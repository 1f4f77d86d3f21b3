#pragma once

// The user's three settings and their file, `settings.json` in the configuration directory.
// A file is taken whole or not at all: a missing key takes its default and unknown keys are
// skipped, but a repeated key, a value that is not a boolean, malformed JSON or anything but
// white space after the object makes the whole file invalid.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// The name the file is written under before it is moved onto kSettingsFileName.
inline constexpr std::string_view kSettingsTempFileName = "settings.tmp";

struct Settings {
  bool notifications = true;      // show desktop notifications of arriving content
  bool shortcut_enabled = false;  // the global shortcut sends the clipboard
  bool autostart = false;         // start the program at login

  bool operator==(const Settings&) const = default;
};

// The compact JSON form, keys in declaration order:
// {"notifications":true,"shortcut_enabled":false,"autostart":false}.
std::string settings_to_json(const Settings& settings);

// Settings from the text of a settings file.
Result<Settings> parse_settings(std::string_view text);

// The settings stored in `config_dir`; nothing when the file is missing, cannot be read or is
// invalid. Blocking.
std::optional<Settings> read_settings_file(const std::filesystem::path& config_dir);

// Writes `settings` to `config_dir` (created with its missing parents) so that the file is
// always whole: the JSON form goes to kSettingsTempFileName, which is synced and renamed onto
// kSettingsFileName, and the directory is synced. A failure leaves the previous file as it
// was and carries the file system's text. Blocking; the caller keeps writers apart.
Result<void> write_settings_file(const std::filesystem::path& config_dir, const Settings& settings);

}  // namespace vessly::app

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::app::Settings>();

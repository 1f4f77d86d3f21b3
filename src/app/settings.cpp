/*
 * Converts the settings to and from JSON through one record schema and keeps them in a file.
 * Reading loads the whole file, parses it and turns any failure into an empty result, while
 * writing passes its errors on to the caller.
 */
#include "src/app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/atomic_file.hpp"
#include "core/base/json_record.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::app::Settings>() {
  using vessly::app::Settings;
  // Built once, on the first call; the initialisation of a local static is thread-safe.
  static const RecordSchema schema =
      describe<Settings>("Settings", defaulted_field("notifications", &Settings::notifications),
                         defaulted_field("shortcut_enabled", &Settings::shortcut_enabled),
                         defaulted_field("autostart", &Settings::autostart));
  return schema;
}

namespace vessly::app {
namespace {

// The whole file, or nothing when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  bool complete = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file and a negative count an error. Only the first marks the content
    // complete, so a file cut short by an error never reaches the parser.
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return content;
}

}  // namespace

std::string settings_to_json(const Settings& settings) { return json::write_record(settings); }

Result<Settings> parse_settings(std::string_view text) {
  return json::parse_record<Settings>(text);
}

std::optional<Settings> read_settings_file(const std::filesystem::path& config_dir) {
  const std::optional<std::string> content = read_whole_file(config_dir / kSettingsFileName);
  if (!content) return std::nullopt;
  Result<Settings> settings = parse_settings(*content);
  if (!settings) return std::nullopt;
  return *settings;
}

Result<void> write_settings_file(const std::filesystem::path& config_dir,
                                 const Settings& settings) {
  // The directory must exist before the temporary file can be created in it. Both names lie in
  // that directory, which keeps the rename within one directory.
  if (auto created = create_dir_all(config_dir); !created) return created.error();
  return write_file_atomic(config_dir / kSettingsFileName, config_dir / kSettingsTempFileName,
                           settings_to_json(settings));
}

}  // namespace vessly::app

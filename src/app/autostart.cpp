#include "src/app/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/atomic_file.hpp"

namespace vessly::app {
namespace {

constexpr std::string_view kAutostartDirName = "autostart";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kProductName = "Vessly";
constexpr char kOwnExecutable[] = "/proc/self/exe";
// What the kernel appends to the link of an executable that was replaced while running.
constexpr std::string_view kDeletedSuffix = " (deleted)";

constexpr std::string_view kTextProgramPathInvalid = "程序路径无效，无法设置开机启动";

// The program path as one quoted argument of an Exec line: inside the quotes `"`, `` ` ``,
// `$` and `\` take a backslash, and then the entry's own string escaping doubles every
// backslash; `%` is a field code unless doubled.
std::string quoted_exec_argument(std::string_view path) {
  std::string quoted;
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return "\"" + quoted + "\"";
}

// A path that an Exec line can carry: absolute, without control characters.
bool is_usable_program_path(const std::filesystem::path& program) {
  if (!program.is_absolute()) return false;
  for (const char c : program.native()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Start at login where it cannot be had: every switch fails with the reason.
class UnavailableAutostart final : public StartAtLogin {
 public:
  explicit UnavailableAutostart(Error reason) : reason_(std::move(reason)) {}
  Result<void> set_enabled(bool) override { return reason_; }

 private:
  Error reason_;
};

}  // namespace

std::shared_ptr<StartAtLogin> start_at_login_for_this_program() {
  Result<std::shared_ptr<XdgAutostart>> autostart = XdgAutostart::for_this_program();
  if (!autostart) return std::make_shared<UnavailableAutostart>(autostart.error());
  return *autostart;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=";
  text += kProductName;
  text += "\n";
  text += "Exec=";
  text += quoted_exec_argument(program.native());
  text += " ";
  text += kAutostartArgument;
  text += "\n";
  // The program's icon in the icon theme is named by its id.
  text += "Icon=";
  text += kAppIdentifier;
  text += "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path program)
    : dir_(std::move(autostart_dir)),
      entry_path_(dir_ / kAutostartEntryName),
      program_(std::move(program)) {}

Result<std::filesystem::path> XdgAutostart::autostart_dir_from_environment(
    const EnvironmentLookup& lookup) {
  // The configuration directory is $XDG_CONFIG_HOME (or ~/.config) joined with the
  // application identifier; the autostart folder sits beside it.
  Result<std::filesystem::path> config_dir = AppPaths::from_environment(lookup).config_dir();
  if (!config_dir) return config_dir.error();
  return config_dir->parent_path() / kAutostartDirName;
}

Result<std::shared_ptr<XdgAutostart>> XdgAutostart::for_this_program() {
  Result<std::filesystem::path> config_dir = AppPaths::from_process_environment().config_dir();
  if (!config_dir) return config_dir.error();
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink(kOwnExecutable, ec);
  if (ec) return os_error(ec);
  std::string native = program.native();
  if (native.ends_with(kDeletedSuffix)) {
    native.resize(native.size() - kDeletedSuffix.size());
    program = native;
  }
  return std::make_shared<XdgAutostart>(config_dir->parent_path() / kAutostartDirName,
                                        std::move(program));
}

Result<void> XdgAutostart::set_enabled(bool enabled) {
  if (enabled) {
    if (!is_usable_program_path(program_)) return Error::msg(std::string(kTextProgramPathInvalid));
    if (auto created = create_dir_all(dir_); !created) return created.error();
    std::filesystem::path temporary = entry_path_;
    temporary += kTempSuffix;
    return write_file_atomic(entry_path_, temporary, autostart_entry_text(program_));
  }
  if (::unlink(entry_path_.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return last_os_error();
  }
  return sync_directory(dir_);
}

}  // namespace vessly::app

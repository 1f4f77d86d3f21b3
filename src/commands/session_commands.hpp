#pragma once

// The session and settings commands: `initialize` and `connect` open a session, `logout`
// ends it, `get_settings` and `set_setting` read and change the user's three settings. None
// needs a signed-in session. The session work is the session module's; these turn its
// results into the JSON the interface reads.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/mutex.hpp"
#include "core/base/error.hpp"
#include "src/app/autostart.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/global_shortcut.hpp"
#include "src/platform/ui_thread.hpp"
#include "src/session/sign_in.hpp"

namespace vessly::commands {

inline constexpr char kTextUnknownSetting[] = "未知设置";

// The setting keys.
inline constexpr std::string_view kSettingNotifications = "notifications";
inline constexpr std::string_view kSettingShortcutEnabled = "shortcut_enabled";
inline constexpr std::string_view kSettingAutostart = "autostart";

// Registers (true) or unregisters (false) "Ctrl+Alt+S". The grab itself runs on `ui`; the
// calling coroutine waits for its outcome on its own executor, so it must never run on the UI
// thread. Fails with the shortcut facility's text, or the UI thread's when it has quit.
// `ui` and `shortcut` must outlive the call.
boost::asio::awaitable<Result<void>> apply_shortcut_setting(platform::UiThread& ui,
                                                            platform::GlobalShortcut& shortcut,
                                                            bool enabled);

// What `set_setting` switches besides the file: the global shortcut (on the UI thread) and
// start at login. It also keeps the calls apart: one `set_setting` runs at a time, so two
// quick toggles never write over each other's change. Runtime thread only; the references
// must outlive every command that uses it.
class SettingsControl {
 public:
  SettingsControl(platform::UiThread& ui, platform::GlobalShortcut& shortcut,
                  std::shared_ptr<app::StartAtLogin> autostart)
      : ui_(ui), shortcut_(shortcut), autostart_(std::move(autostart)) {}

  platform::UiThread& ui() const noexcept { return ui_; }
  platform::GlobalShortcut& shortcut() const noexcept { return shortcut_; }
  const std::shared_ptr<app::StartAtLogin>& autostart() const noexcept { return autostart_; }
  AsyncMutex& write_lock() noexcept { return write_lock_; }

 private:
  platform::UiThread& ui_;
  platform::GlobalShortcut& shortcut_;
  std::shared_ptr<app::StartAtLogin> autostart_;
  AsyncMutex write_lock_;
};

// The restored session's `SessionInfo` as JSON ("server", "user", "remembered", "warning" in
// that order), null when there is none; or restore's text.
boost::asio::awaitable<Result<nlohmann::ordered_json>> initialize(app::Runtime& app);

// Signs in with `request`; the new session's `SessionInfo` as JSON, or the sign-in's text.
boost::asio::awaitable<Result<nlohmann::ordered_json>> connect(app::Runtime& app,
                                                               session::ConnectRequest request);

// Signs out; always null.
boost::asio::awaitable<Result<nlohmann::json>> logout(app::Runtime& app);

// {"notifications":...,"shortcut_enabled":...,"autostart":...} from the current settings,
// keys in that order.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_settings(app::Runtime& app);

// Changes one setting: switches start at login or the shortcut first (a failure ends the
// command with its text and changes nothing else), then writes `settings.json` whole
// (`settings.tmp`, synced, renamed) in the configuration directory, created when missing, and
// only then stores the new settings. Null on success; kTextUnknownSetting for a key that is
// none of the three (nothing is written); the file system's text when the file cannot be
// written (the old file and settings stay, a side effect already made stays).
boost::asio::awaitable<Result<nlohmann::json>> set_setting(app::Runtime& app,
                                                           SettingsControl& control,
                                                           std::string key, bool value);

}  // namespace vessly::commands

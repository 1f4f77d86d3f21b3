#include "src/commands/session_commands.hpp"

#include <optional>
#include <utility>

#include "core/base/async/blocking.hpp"
#include "core/base/json_record.hpp"
#include "src/app/settings.hpp"
#include "src/session/restore.hpp"
#include "src/session/session_info.hpp"

namespace vessly::commands {
namespace {

constexpr char kTextAutostartUnavailable[] = "无法设置开机启动";

nlohmann::ordered_json session_info_json(const session::SessionInfo& info) {
  return nlohmann::ordered_json::parse(session::write_session_info(info));
}

}  // namespace

boost::asio::awaitable<Result<void>> apply_shortcut_setting(platform::UiThread& ui,
                                                            platform::GlobalShortcut& shortcut,
                                                            bool enabled) {
  Result<platform::Shortcut> parsed = platform::parse_shortcut(platform::kClipboardShortcut);
  if (!parsed) co_return parsed.error();
  // The grab belongs to the UI thread; this coroutine waits for it on the runtime thread.
  platform::GlobalShortcut* target = &shortcut;
  auto grab = [target, combination = *parsed, enabled]() -> Result<void> {
    return enabled ? target->register_shortcut(combination)
                   : target->unregister_shortcut(combination);
  };
  Result<void> outcome = co_await platform::on_ui(ui, std::move(grab));
  co_return outcome;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> initialize(app::Runtime& app) {
  Result<std::optional<session::SessionInfo>> restored = co_await session::restore_session(app);
  if (!restored) co_return restored.error();
  if (!*restored) co_return nlohmann::ordered_json(nullptr);
  co_return session_info_json(**restored);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> connect(app::Runtime& app,
                                                               session::ConnectRequest request) {
  Result<session::SessionInfo> info = co_await session::connect(app, std::move(request));
  if (!info) co_return info.error();
  co_return session_info_json(*info);
}

boost::asio::awaitable<Result<nlohmann::json>> logout(app::Runtime& app) {
  co_await session::logout(app);
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_settings(app::Runtime& app) {
  const app::Settings settings = co_await app.settings();
  co_return json::record_to_ordered_value(settings);
}

boost::asio::awaitable<Result<nlohmann::json>> set_setting(app::Runtime& app,
                                                           SettingsControl& control,
                                                           std::string key, bool value) {
  if (key != kSettingAutostart && key != kSettingShortcutEnabled && key != kSettingNotifications) {
    co_return Error(kTextUnknownSetting);
  }
  // One change at a time from the copy to the stored settings, so that a second toggle
  // starts from the first one's result instead of overwriting it.
  Result<AsyncMutex::Guard> serialised = co_await control.write_lock().lock();
  if (!serialised) co_return serialised.error();

  app::Settings next = co_await app.settings();
  if (key == kSettingAutostart) {
    const std::shared_ptr<app::StartAtLogin>& autostart = control.autostart();
    if (!autostart) co_return Error(kTextAutostartUnavailable);
    auto switch_entry = [autostart, value]() { return autostart->set_enabled(value); };
    Result<void> switched = co_await blocking(app.blocking(), std::move(switch_entry));
    if (!switched) co_return switched.error();
    next.autostart = value;
  } else if (key == kSettingShortcutEnabled) {
    Result<void> applied = co_await apply_shortcut_setting(control.ui(), control.shortcut(), value);
    if (!applied) co_return applied.error();
    next.shortcut_enabled = value;
  } else {
    next.notifications = value;
  }

  Result<std::filesystem::path> config_dir = app.paths().config_dir();
  if (!config_dir) co_return config_dir.error();
  auto write = [dir = *config_dir, next]() { return app::write_settings_file(dir, next); };
  Result<void> written = co_await blocking(app.blocking(), std::move(write));
  if (!written) co_return written.error();

  co_await app.replace_settings(next);
  co_return nlohmann::json(nullptr);
}

}  // namespace vessly::commands

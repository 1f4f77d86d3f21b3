#pragma once

// What the native side tells the user without being asked: events sent to every page of the
// web interface, and desktop notifications. The desktop shell implements this on its UI
// thread; the runtime calls it from the runtime thread and never waits for it, so an
// implementation hands the work over (posts it) and returns at once. Neither call fails: an
// interface that is not there, or a notification that cannot be shown, drops the message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vessly::app {

// The events the native side sends to the interface.
inline constexpr std::string_view kEventContentChanged = "content-changed";
inline constexpr std::string_view kEventSessionExpired = "session-expired";
inline constexpr std::string_view kEventPrepareClose = "prepare-close";
inline constexpr std::string_view kEventNotice = "notice";
inline constexpr std::string_view kEventFileDrop = "file-drop";
// The shell's own event: the main window got the keyboard focus (payload {}).
inline constexpr std::string_view kEventWindowFocus = "window-focus";

// The message of "session-expired" when the server refused the session.
inline constexpr std::string_view kTextSessionExpired = "登录已失效，请重新登录";
// The message of "session-expired" when the device's authorisation needs a new sign-in.
inline constexpr std::string_view kTextDeviceNeedsSignIn = "设备授权需要重新登录确认";

struct DesktopNotification {
  std::string title;
  std::string body;
  // The item that a click on the notification shows, if any.
  std::optional<std::string> item_id;
};

class ShellEvents {
 public:
  virtual ~ShellEvents() = default;

  // Sends `event` with its JSON payload to every page of the application.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Shows a desktop notification.
  virtual void show_notification(const DesktopNotification& notification) = 0;

 protected:
  ShellEvents() = default;
  ShellEvents(const ShellEvents&) = default;
  ShellEvents& operator=(const ShellEvents&) = default;
};

// A shell with no interface and no notifications: everything is dropped.
class SilentShell final : public ShellEvents {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void show_notification(const DesktopNotification&) override {}
};

// The payload of "session-expired": {"message": text}.
inline nlohmann::json session_expired_payload(std::string_view message) {
  nlohmann::json payload = nlohmann::json::object();
  payload["message"] = std::string(message);
  return payload;
}

}  // namespace vessly::app

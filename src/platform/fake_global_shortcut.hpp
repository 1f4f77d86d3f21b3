#pragma once

// Global shortcuts for tests: registrations are kept in a list instead of grabbing keys, a
// test can make the next registrations fail, and `press` plays a key press to the handler.
// It also notes whether each call came on the UI thread it was given, so a test can show that
// registration is handed over rather than done on the caller's thread.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/global_shortcut.hpp"
#include "src/platform/ui_thread.hpp"

namespace vessly::platform {

class FakeGlobalShortcut final : public GlobalShortcut {
 public:
  // `ui`, when given, is the thread every call is expected on.
  explicit FakeGlobalShortcut(const UiThread* ui = nullptr, ShortcutHandler handler = {})
      : ui_(ui), handler_(std::move(handler)) {}

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    note_thread();
    ++register_calls_;
    if (register_failure_) return Error::msg(*register_failure_);
    if (std::find(registered_.begin(), registered_.end(), shortcut) == registered_.end()) {
      registered_.push_back(shortcut);
    }
    return {};
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    note_thread();
    ++unregister_calls_;
    if (unregister_failure_) return Error::msg(*unregister_failure_);
    std::erase(registered_, shortcut);
    return {};
  }

  bool is_registered(const Shortcut& shortcut) const override {
    std::lock_guard lock(mutex_);
    return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
  }

  // Registrations fail with `text` until cleared with nothing.
  void fail_registrations(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    register_failure_ = std::move(text);
  }
  void fail_unregistrations(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    unregister_failure_ = std::move(text);
  }

  // Plays a press or release of `shortcut` to the handler, as the desktop would; nothing
  // when it is not registered. Call it where the real one would run: on the UI thread.
  void press(const Shortcut& shortcut, ShortcutState state = ShortcutState::pressed) {
    if (!is_registered(shortcut) || !handler_) return;
    handler_(shortcut, state);
  }

  std::vector<Shortcut> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  int register_calls() const {
    std::lock_guard lock(mutex_);
    return register_calls_;
  }
  int unregister_calls() const {
    std::lock_guard lock(mutex_);
    return unregister_calls_;
  }
  // Calls that came on another thread than the UI thread given at construction.
  int calls_off_ui_thread() const {
    std::lock_guard lock(mutex_);
    return calls_off_ui_thread_;
  }

 private:
  void note_thread() {
    if (ui_ != nullptr && !ui_->is_ui_thread()) ++calls_off_ui_thread_;
  }

  const UiThread* ui_;
  ShortcutHandler handler_;
  mutable std::mutex mutex_;
  std::vector<Shortcut> registered_;
  std::optional<std::string> register_failure_;
  std::optional<std::string> unregister_failure_;
  int register_calls_ = 0;
  int unregister_calls_ = 0;
  int calls_off_ui_thread_ = 0;
};

}  // namespace vessly::platform

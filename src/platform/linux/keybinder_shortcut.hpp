#pragma once

// Global shortcuts on an X11 desktop through keybinder: a key grab on the root window, which
// reports each press on the UI thread. keybinder reports presses only; a release is never
// seen. Where the session cannot grab keys (a Wayland session, no display) every
// registration fails with kTextShortcutsUnsupported; a combination another program holds
// fails with kTextShortcutTaken. UI thread only, made after the toolkit is initialised.

#include "src/platform/global_shortcut.hpp"

#include <map>
#include <string>
#include <string_view>

namespace vessly::platform::gtk {

inline constexpr std::string_view kTextShortcutsUnsupported =
    "当前桌面不支持全局快捷键（需要 X11 会话）";
inline constexpr std::string_view kTextShortcutTaken = "快捷键已被其他程序占用";

class KeybinderShortcut final : public GlobalShortcut {
 public:
  // `handler` is told of every press of a registered shortcut.
  explicit KeybinderShortcut(ShortcutHandler handler);
  // Releases every grab it holds.
  ~KeybinderShortcut() override;

  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;

  // Whether this session can grab keys at all.
  static bool supported();

  // keybinder's accelerator text of `shortcut`, such as "<Ctrl><Alt>S".
  static std::string accelerator(const Shortcut& shortcut);

 private:
  static void on_key(const char* keystring, void* self);

  ShortcutHandler handler_;
  // The registered shortcuts by their accelerator text.
  std::map<std::string, Shortcut> registered_;
};

}  // namespace vessly::platform::gtk

#include "src/platform/linux/keybinder_shortcut.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

namespace vessly::platform::gtk {
namespace {

// keybinder keeps one global table of grabs; it is set up once per process.
bool keybinder_ready() {
  static const bool ready = [] {
    if (!KeybinderShortcut::supported()) return false;
    keybinder_init();
    return true;
  }();
  return ready;
}

}  // namespace

KeybinderShortcut::KeybinderShortcut(ShortcutHandler handler) : handler_(std::move(handler)) {}

KeybinderShortcut::~KeybinderShortcut() {
  for (const auto& [text, shortcut] : registered_) {
    keybinder_unbind(text.c_str(), &KeybinderShortcut::on_key);
  }
  registered_.clear();
}

bool KeybinderShortcut::supported() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

std::string KeybinderShortcut::accelerator(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.ctrl) text += "<Ctrl>";
  if (shortcut.alt) text += "<Alt>";
  if (shortcut.shift) text += "<Shift>";
  if (shortcut.super) text += "<Super>";
  text += shortcut.key;
  return text;
}

Result<void> KeybinderShortcut::register_shortcut(const Shortcut& shortcut) {
  if (!keybinder_ready()) return Error::msg(std::string(kTextShortcutsUnsupported));
  const std::string text = accelerator(shortcut);
  if (registered_.contains(text)) return {};
  // keybinder answers false when the key has no code here or the X server refused the grab,
  // which is what happens when another client holds the combination.
  if (keybinder_bind(text.c_str(), &KeybinderShortcut::on_key, this) == FALSE) {
    return Error::msg(std::string(kTextShortcutTaken));
  }
  registered_.emplace(text, shortcut);
  return {};
}

Result<void> KeybinderShortcut::unregister_shortcut(const Shortcut& shortcut) {
  const std::string text = accelerator(shortcut);
  const auto it = registered_.find(text);
  if (it == registered_.end()) return {};
  keybinder_unbind(text.c_str(), &KeybinderShortcut::on_key);
  registered_.erase(it);
  return {};
}

bool KeybinderShortcut::is_registered(const Shortcut& shortcut) const {
  return registered_.contains(accelerator(shortcut));
}

void KeybinderShortcut::on_key(const char* keystring, void* self_pointer) {
  auto* self = static_cast<KeybinderShortcut*>(self_pointer);
  const auto it = self->registered_.find(keystring != nullptr ? keystring : "");
  if (it == self->registered_.end() || !self->handler_) return;
  self->handler_(it->second, ShortcutState::pressed);
}

}  // namespace vessly::platform::gtk

#pragma once

// The desktop's global shortcuts: key combinations that reach the program whichever window
// has the focus. The program registers one, "Ctrl+Alt+S", which sends the clipboard.
//
// Registration belongs to the UI thread (the toolkit owns the key grabs there). A coroutine
// on the runtime thread hands it over with `co_await on_ui(ui, ...)` and waits for the
// outcome; the UI thread itself never waits for that.

#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vessly::platform {

// The program's one shortcut.
inline constexpr std::string_view kClipboardShortcut = "Ctrl+Alt+S";

// A key combination: modifiers and one key, as written in "Ctrl+Alt+S".
struct Shortcut {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  // The key's name: one upper-case letter or digit, or a named key ("F5", "Space").
  std::string key;

  bool operator==(const Shortcut&) const = default;
};

// What happened to a registered shortcut.
enum class ShortcutState { pressed, released };

// Called on the UI thread for each press and release of a registered shortcut.
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// Parses a combination of "+"-separated tokens: modifiers (Ctrl/Control, Alt/Option,
// Shift, Super/Meta/Cmd, any letter case) followed by exactly one key. An empty token, an
// unknown modifier or a missing or repeated key fails with a text naming the problem.
inline Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('+', start), text.size());
    const std::string_view token = text.substr(start, end - start);
    if (token.empty()) {
      return Error::msg(fmt::format("unexpected empty token while parsing shortcut {}", text));
    }
    std::string lower;
    for (const char c : token) {
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (have_key) {
      return Error::msg(fmt::format("shortcut {} has more than one key", text));
    }
    if (lower == "ctrl" || lower == "control") {
      shortcut.ctrl = true;
    } else if (lower == "alt" || lower == "option") {
      shortcut.alt = true;
    } else if (lower == "shift") {
      shortcut.shift = true;
    } else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") {
      shortcut.super = true;
    } else {
      if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0])) == 0) {
        return Error::msg(fmt::format("unknown key {} in shortcut {}", token, text));
      }
      shortcut.key = token.size() == 1 ? std::string(1, static_cast<char>(std::toupper(
                                                            static_cast<unsigned char>(token[0]))))
                                       : std::string(token);
      have_key = true;
    }
    start = end + 1;
  }
  if (!have_key) return Error::msg(fmt::format("shortcut {} has no key", text));
  return shortcut;
}

// The combination's canonical text: modifiers in the order Ctrl, Alt, Shift, Super, then the
// key, joined by "+".
inline std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.ctrl) text += "Ctrl+";
  if (shortcut.alt) text += "Alt+";
  if (shortcut.shift) text += "Shift+";
  if (shortcut.super) text += "Super+";
  text += shortcut.key;
  return text;
}

// The handler of the program's shortcut: `send` on each press, nothing on a release. It does
// not look at which combination fired; only one is ever registered.
inline ShortcutHandler clipboard_shortcut_handler(std::function<void()> send) {
  return [send = std::move(send)](const Shortcut&, ShortcutState state) {
    if (state == ShortcutState::pressed && send) send();
  };
}

// The desktop's shortcut facility. An implementation is made on the UI thread with the
// ShortcutHandler that it calls there for every press and release of a registered shortcut.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;

  // UI thread only. Grabs `shortcut` for the program; registering one that is registered
  // already succeeds. Fails with a text for the user when the desktop refuses the grab (the
  // combination is taken, or the session cannot grab keys at all).
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  // UI thread only. Releases `shortcut`; releasing one that is not registered succeeds.
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
  // UI thread only. Whether `shortcut` is registered.
  virtual bool is_registered(const Shortcut& shortcut) const = 0;

 protected:
  GlobalShortcut() = default;
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;
};

}  // namespace vessly::platform

// The keybinder backend of the global shortcut where no X display is open (the grabs
// themselves are exercised by the desktop suite under Xvfb).

#include "src/platform/linux/keybinder_shortcut.hpp"

#include <gtest/gtest.h>

namespace vessly::platform::gtk {
namespace {

TEST(KeybinderShortcut, AcceleratorTextNamesTheModifiersThenTheKey) {
  const struct {
    const char* combination;
    const char* accelerator;
  } cases[] = {
      {"Ctrl+Alt+S", "<Ctrl><Alt>S"},
      {"shift+super+F5", "<Shift><Super>F5"},
      {"Alt+Ctrl+s", "<Ctrl><Alt>S"},
  };
  for (const auto& c : cases) {
    auto shortcut = parse_shortcut(c.combination);
    ASSERT_TRUE(shortcut) << c.combination;
    EXPECT_EQ(KeybinderShortcut::accelerator(*shortcut), c.accelerator) << c.combination;
  }
}

TEST(KeybinderShortcut, WithoutAnX11DisplayRegisteringFailsWithAClearText) {
  if (KeybinderShortcut::supported()) GTEST_SKIP() << "an X11 display is open in this process";
  KeybinderShortcut shortcut([](const Shortcut&, ShortcutState) { FAIL() << "no press expected"; });
  auto combination = parse_shortcut(kClipboardShortcut);
  ASSERT_TRUE(combination);
  const auto registered = shortcut.register_shortcut(*combination);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text(), kTextShortcutsUnsupported);
  EXPECT_FALSE(shortcut.is_registered(*combination));
  // Releasing what was never grabbed is no failure.
  EXPECT_TRUE(shortcut.unregister_shortcut(*combination));
}

}  // namespace
}  // namespace vessly::platform::gtk

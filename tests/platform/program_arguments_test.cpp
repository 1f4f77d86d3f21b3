// Which command lines keep the main window hidden at start and ask for a clipboard send.

#include "src/platform/linux/program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessly::platform::gtk {
namespace {

TEST(ProgramArguments, OnlyTheExactStartFlagsAreRecognised) {
  const struct {
    std::vector<std::string> arguments;
    bool hidden;
    bool send;
  } cases[] = {
      {{"/usr/bin/vessly"}, false, false},
      {{}, false, false},
      {{"/usr/bin/vessly", "--minimized"}, true, false},
      {{"/usr/bin/vessly", "--send-clipboard"}, true, true},
      {{"/usr/bin/vessly", "x", "--send-clipboard", "--minimized"}, true, true},
      {{"/usr/bin/vessly", "--Minimized", "--SEND-CLIPBOARD"}, false, false},
      {{"/usr/bin/vessly", "--minimized=1", "--send-clipboard=yes"}, false, false},
      {{"/usr/bin/vessly", " --minimized", "--minimized "}, false, false},
      // The program path is looked at too, and a path is never a flag.
      {{"/opt/--minimized"}, false, false},
      {{"--send-clipboard"}, true, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += "[" + argument + "]";
    EXPECT_EQ(launched_hidden(c.arguments), c.hidden) << shown;
    EXPECT_EQ(asks_clipboard_send(c.arguments), c.send) << shown;
  }
}

}  // namespace
}  // namespace vessly::platform::gtk

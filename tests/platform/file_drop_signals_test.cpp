// What the view's drag signals hand over, turned into the program's drag events: the enter made
// from the first motion, the leave GTK sends before a drop, file lists taken from the view and
// everything else left to it; and the URI lists of drops and copied files read as local paths.

#include "src/platform/linux/gtk_clipboard.hpp"
#include "src/platform/linux/gtk_file_drop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessly::platform::gtk {
namespace {

namespace fs = std::filesystem;

// "enter", "leave", or "drop" with its paths after a colon.
std::string describe(const WebViewDragEvent& event) {
  switch (event.phase) {
    case DragPhase::enter:
      return "enter";
    case DragPhase::over:
      return "over";
    case DragPhase::leave:
      return "leave";
    case DragPhase::drop:
      break;
  }
  std::string text = "drop:";
  for (const auto& path : event.paths) text += " " + path.string();
  return text;
}

class DragTrackerTest : public ::testing::Test {
 protected:
  std::vector<std::string> seen;
  DragTracker tracker{"main", [this](const std::string& label, const WebViewDragEvent& event) {
                        EXPECT_EQ(label, "main");
                        seen.push_back(describe(event));
                      }};
};

TEST_F(DragTrackerTest, FilesDraggedOverAndAwayEnterOnceAndLeaveWhenTheLoopTurns) {
  EXPECT_TRUE(tracker.motion(true));
  EXPECT_TRUE(tracker.motion(true));
  EXPECT_TRUE(tracker.leave(true));
  EXPECT_EQ(seen, std::vector<std::string>{"enter"});
  tracker.flush();
  tracker.flush();
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "leave"}));
  // Back again: a new enter.
  tracker.motion(true);
  EXPECT_EQ(seen.back(), "enter");
}

TEST_F(DragTrackerTest, ADropSwallowsTheLeaveBeforeItAndHandsOverTheLocalFiles) {
  tracker.motion(true);
  tracker.leave(true);
  EXPECT_TRUE(tracker.drop(true));
  EXPECT_TRUE(tracker.awaiting_files());
  tracker.flush();
  EXPECT_EQ(seen, std::vector<std::string>{"enter"});
  EXPECT_TRUE(tracker.received(std::vector<std::string>{
      "file:///home/mira/a%20b.txt", "https://example.invalid/page", "file://localhost/tmp/c"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "drop: /home/mira/a b.txt /tmp/c"}));
  // Data nobody asked for is the view's.
  EXPECT_FALSE(tracker.received(std::vector<std::string>{"file:///x"}));
}

TEST_F(DragTrackerTest, ADroppedTextIsLeftToTheViewAndReportedWithoutFiles) {
  EXPECT_FALSE(tracker.motion(false));
  EXPECT_FALSE(tracker.leave(false));
  EXPECT_FALSE(tracker.drop(false));
  EXPECT_FALSE(tracker.awaiting_files());
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "drop:"}));
}

TEST_F(DragTrackerTest, ASourceThatSendsNoListStillEndsTheDrop) {
  tracker.motion(true);
  tracker.drop(true);
  EXPECT_TRUE(tracker.received(std::nullopt));
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "drop:"}));
}

TEST(ClipboardUriListTest, ReadsBothListFormsAndKeepsOnlyLocalFiles) {
  EXPECT_EQ(clipboard_uris("# comment\r\nfile:///a\r\n\r\nfile:///b c\n", false),
            (std::vector<std::string>{"file:///a", "file:///b c"}));
  EXPECT_EQ(clipboard_uris("copy\nfile:///a\nfile:///b", true),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(clipboard_uris("cut\n", true), std::vector<std::string>{});

  const std::string here = std::string("file://") + g_get_host_name() + "/etc/hosts";
  const struct {
    std::string uri;
    std::optional<fs::path> path;
  } cases[] = {
      {"file:///tmp/%E6%96%87%E4%BB%B6.txt", fs::path("/tmp/文件.txt")},
      {"file://localhost/tmp/x", fs::path("/tmp/x")},
      {here, fs::path("/etc/hosts")},
      {"file://elsewhere.invalid/tmp/x", std::nullopt},
      {"sftp://host/tmp/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"/tmp/plain-path", std::nullopt},
      {"file:///tmp/%2e%2e/etc", fs::path("/tmp/../etc")},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_uri(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace vessly::platform::gtk

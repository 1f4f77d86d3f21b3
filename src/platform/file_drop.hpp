#pragma once

// Drags over the program's web views, as the desktop shell reports them: a drag entering a
// view, moving over it, leaving it, and a drop with the local paths it carries (none for a
// dragged text or link). Each event names the view by its label ("main" for the main window's).

#include <filesystem>
#include <string>
#include <vector>

namespace vessly::platform {

enum class DragPhase { enter, over, leave, drop };

struct WebViewDragEvent {
  DragPhase phase = DragPhase::enter;
  // The dropped files' paths in the order the drag listed them; a drop only.
  std::vector<std::filesystem::path> paths;
};

}  // namespace vessly::platform

#pragma once

// File drops on a WebKitGTK view. The view takes drags itself (its class handlers run after
// the handlers connected here), so for a drag that carries a file list the handlers here answer
// every signal and stop it before the view sees it: the page never gets a file, the program
// gets its paths. Other drags (a text, a link) stay the view's, and are only reported. GTK 3
// has no signal for a drag entering: the first motion after a leave is the enter. GTK sends a
// leave just before every drop, so a leave is held back until the main loop turns, and a drop
// that follows swallows it (the drop itself counts as the leave). UI thread only.

#include "src/platform/file_drop.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace vessly::platform::gtk {

// Where a view's drag events go.
using DragReport = std::function<void(const std::string& label, const WebViewDragEvent& event)>;

// The drag protocol of one view, apart from GTK: what the signals hand over goes in, the
// program's drag events come out.
class DragTracker {
 public:
  DragTracker(std::string label, DragReport report)
      : label_(std::move(label)), report_(std::move(report)) {}

  // A motion of a drag (carrying a file list or not). True when the tracker takes it from
  // the view.
  bool motion(bool carries_files);
  // The drag left the view. True when the view must not see it. The leave is reported on
  // flush() unless a drop comes first.
  bool leave(bool carries_files);
  // Reports the held-back leave, if any. Called once the main loop has turned.
  void flush();
  // Whether a leave waits for flush().
  bool leave_pending() const noexcept { return leave_pending_; }
  // A drop. True when the tracker takes it (then the file list is asked for and handed to
  // `received`); a drop without files is reported at once.
  bool drop(bool carries_files);
  // Whether a file list was asked for and has not arrived.
  bool awaiting_files() const noexcept { return awaiting_; }
  // The file list of the drop ("text/uri-list" lines; nothing when the source sent none). Only
  // the local files among them count. False when no list was asked for (the data is the
  // view's).
  bool received(std::optional<std::vector<std::string>> uris);

 private:
  std::string label_;
  DragReport report_;
  bool inside_ = false;
  bool leave_pending_ = false;
  bool awaiting_ = false;
};

// The local paths of a drop's URIs, in order; URIs that are not local files are left out.
std::vector<std::filesystem::path> dropped_paths(const std::vector<std::string>& uris);

// Watches the drags over `view` for as long as it lives, reporting them under `label`.
void watch_file_drops(WebKitWebView* view, std::string label, DragReport report);

}  // namespace vessly::platform::gtk

#pragma once

// The desktop's save-file dialog: the user picks where a file goes. The dialog belongs to the
// UI thread and never blocks it; a coroutine on the runtime thread awaits the choice with
// `ask_save_location`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "src/platform/ui_thread.hpp"

namespace vessly::platform {

// How a save dialog closed: cancelled, or with a chosen entry, which is a local file path or
// (for a location the desktop cannot name as one, a remote share say) no path.
struct SaveChoice {
  bool cancelled = true;
  std::optional<std::filesystem::path> path;

  static SaveChoice cancel() { return {}; }
  static SaveChoice chosen(std::optional<std::filesystem::path> path) {
    return {false, std::move(path)};
  }
  bool operator==(const SaveChoice&) const = default;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;

  // UI thread. Shows the system's save dialog with `suggested_name` filled in, the desktop's
  // own title, folder and filters, and a question before an existing file is replaced; returns
  // at once and calls `done` on the UI thread when the dialog has closed. `done` may be
  // destroyed uncalled only when the UI goes away.
  virtual void choose_save_location(std::string suggested_name,
                                    std::function<void(SaveChoice)> done) = 0;

 protected:
  SaveDialog() = default;
  SaveDialog(const SaveDialog&) = delete;
  SaveDialog& operator=(const SaveDialog&) = delete;
};

// Shows the dialog through the UI thread and resumes, on the caller's executor, once it has
// closed. kTextUiClosed when the UI thread has quit (or quits while the dialog is open).
// `dialog` must outlive the UI thread's main loop.
boost::asio::awaitable<Result<SaveChoice>> ask_save_location(UiThread& ui, SaveDialog& dialog,
                                                             std::string suggested_name);

}  // namespace vessly::platform

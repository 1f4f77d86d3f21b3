#pragma once

// The system's file dialogs, as the desktop shell offers them. The object belongs to the UI
// thread: a call shows the dialog (tied to the main window when there is one) and returns at
// once; the answer comes when the user closes it.

#include "src/platform/ui_request.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessly::platform {

// One entry the user chose: its local path, or none when the system hands it over only as a
// location that is not a local file (then `uri` names it).
struct ChosenFile {
  std::optional<std::filesystem::path> path;
  std::string uri;

  bool operator==(const ChosenFile&) const = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // The dialog for opening files, several selectable, with the system's own title, folder and
  // filters. Answers the chosen entries in the dialog's order; none when it was cancelled.
  virtual void open_files(UiAnswer<std::vector<ChosenFile>> answer) = 0;

 protected:
  FileDialogs() = default;
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;
};

}  // namespace vessly::platform

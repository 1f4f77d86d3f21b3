#pragma once

// The system's file dialogs on GTK: GtkFileChooserNative (a desktop portal's dialog where there
// is one, GTK's own otherwise), modal over the main window when it is shown. UI thread only.

#include "src/platform/file_dialogs.hpp"

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace vessly::platform::gtk {

class GtkFileDialogs final : public FileDialogs {
 public:
  // `parent` gives the main window's widget when a dialog opens (null when there is none).
  explicit GtkFileDialogs(std::function<GtkWidget*()> parent) : parent_(std::move(parent)) {}

  void open_files(UiAnswer<std::vector<ChosenFile>> answer) override;

 private:
  std::function<GtkWidget*()> parent_;
};

}  // namespace vessly::platform::gtk

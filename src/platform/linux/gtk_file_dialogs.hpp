#pragma once

// The system's file dialogs on GTK: GtkFileChooserNative (a desktop portal's dialog where there
// is one, GTK's own otherwise), modal on the main window when it is shown, never blocking the
// main loop. The open dialog takes several files; the save dialog asks before it replaces a
// file. UI thread only.

#include "src/platform/file_dialogs.hpp"
#include "src/platform/save_dialog.hpp"

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace vessly::platform::gtk {

class GtkFileDialogs final : public FileDialogs, public SaveDialog {
 public:
  // `parent` gives the main window's widget when a dialog opens (null when there is none).
  explicit GtkFileDialogs(std::function<GtkWidget*()> parent) : parent_(std::move(parent)) {}

  void open_files(UiAnswer<std::vector<ChosenFile>> answer) override;
  void choose_save_location(std::string suggested_name,
                            std::function<void(SaveChoice)> done) override;

 private:
  std::function<GtkWidget*()> parent_;
};

}  // namespace vessly::platform::gtk

#pragma once

// The save dialog on GTK: a GtkFileChooserNative (the desktop's own dialog, or a portal's),
// modal on the main window when there is one, asking before it replaces a file. UI thread
// only; the dialog runs without blocking the main loop.

#include <functional>

#include "src/platform/save_dialog.hpp"

typedef struct _GtkWidget GtkWidget;

namespace vessly::platform::gtk {

class GtkSaveDialog final : public SaveDialog {
 public:
  // `parent` gives the window the dialog belongs to at the time it opens (none: no parent).
  explicit GtkSaveDialog(std::function<GtkWidget*()> parent) : parent_(std::move(parent)) {}
  void choose_save_location(std::string suggested_name,
                            std::function<void(SaveChoice)> done) override;

 private:
  std::function<GtkWidget*()> parent_;
};

}  // namespace vessly::platform::gtk

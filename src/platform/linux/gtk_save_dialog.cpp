#include "src/platform/linux/gtk_save_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace vessly::platform::gtk {
namespace {

struct PendingSave {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(SaveChoice)> done;
};

SaveChoice choice_of(GtkFileChooser* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return SaveChoice::cancel();
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return SaveChoice::chosen(std::nullopt);
  // Only a location the system can name as a local path can be written here.
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return SaveChoice::chosen(std::nullopt);
  std::filesystem::path chosen(path);
  g_free(path);
  return SaveChoice::chosen(std::move(chosen));
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  SaveChoice choice = choice_of(GTK_FILE_CHOOSER(dialog), response);
  auto done = std::move(pending->done);
  g_object_unref(pending->dialog);
  done(std::move(choice));
}

}  // namespace

void GtkSaveDialog::choose_save_location(std::string suggested_name,
                                         std::function<void(SaveChoice)> done) {
  GtkWidget* parent = parent_ ? parent_() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  auto* pending = new PendingSave{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vessly::platform::gtk

#include "src/platform/linux/gtk_file_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace vessly::platform::gtk {
namespace {

// The local path of a chosen file; none for a location the system cannot name as one.
std::optional<std::filesystem::path> local_path(GFile* file) {
  gchar* path = g_file_get_path(file);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path local(path);
  g_free(path);
  return local;
}

std::vector<ChosenFile> chosen_files(GtkFileChooser* chooser) {
  std::vector<ChosenFile> chosen;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    auto* file = static_cast<GFile*>(item->data);
    ChosenFile entry;
    entry.path = local_path(file);
    if (gchar* uri = g_file_get_uri(file)) {
      entry.uri = uri;
      g_free(uri);
    }
    chosen.push_back(std::move(entry));
  }
  g_slist_free_full(files, g_object_unref);
  return chosen;
}

SaveChoice save_choice(GtkFileChooser* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return SaveChoice::cancel();
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return SaveChoice::chosen(std::nullopt);
  SaveChoice choice = SaveChoice::chosen(local_path(file));
  g_object_unref(file);
  return choice;
}

// A new dialog of `action`, modal on the main window while that is shown, with the system's
// own title and buttons.
GtkFileChooserNative* new_dialog(const std::function<GtkWidget*()>& parent,
                                 GtkFileChooserAction action) {
  GtkWidget* window = parent ? parent() : nullptr;
  GtkWindow* transient =
      window != nullptr && gtk_widget_get_visible(window) ? GTK_WINDOW(window) : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, transient, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), transient != nullptr);
  return dialog;
}

// Shows `dialog` and hands its response, once, to `respond`, which lives until the dialog
// goes; the dialog lets go of itself after answering.
template <class Respond>
void show_dialog(GtkFileChooserNative* dialog, Respond respond) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* closed, gint response, gpointer data) {
        (*static_cast<Respond*>(data))(GTK_FILE_CHOOSER(closed), response);
        // The emission keeps the dialog until the handler returns.
        g_object_unref(closed);
      }),
      new Respond(std::move(respond)),
      +[](gpointer data, GClosure*) { delete static_cast<Respond*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkFileDialogs::open_files(UiAnswer<std::vector<ChosenFile>> answer) {
  GtkFileChooserNative* dialog = new_dialog(parent_, GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  auto waiting = std::make_shared<UiAnswer<std::vector<ChosenFile>>>(std::move(answer));
  show_dialog(dialog, [waiting](GtkFileChooser* chooser, int response) {
    waiting->send(response == GTK_RESPONSE_ACCEPT ? chosen_files(chooser)
                                                  : std::vector<ChosenFile>());
  });
}

void GtkFileDialogs::choose_save_location(std::string suggested_name,
                                          std::function<void(SaveChoice)> done) {
  GtkFileChooserNative* dialog = new_dialog(parent_, GTK_FILE_CHOOSER_ACTION_SAVE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  show_dialog(dialog, [done = std::move(done)](GtkFileChooser* closed, int response) {
    done(save_choice(closed, response));
  });
}

}  // namespace vessly::platform::gtk

#include "src/platform/linux/gtk_file_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace vessly::platform::gtk {
namespace {

using Answer = UiAnswer<std::vector<ChosenFile>>;

std::vector<ChosenFile> chosen_files(GtkFileChooser* chooser) {
  std::vector<ChosenFile> chosen;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    auto* file = static_cast<GFile*>(item->data);
    ChosenFile entry;
    // A location the system cannot hand over as a local file has no path.
    if (gchar* path = g_file_get_path(file)) {
      entry.path = std::filesystem::path(path);
      g_free(path);
    }
    if (gchar* uri = g_file_get_uri(file)) {
      entry.uri = uri;
      g_free(uri);
    }
    chosen.push_back(std::move(entry));
  }
  g_slist_free_full(files, g_object_unref);
  return chosen;
}

}  // namespace

void GtkFileDialogs::open_files(Answer answer) {
  GtkWidget* parent = parent_ ? parent_() : nullptr;
  GtkWindow* transient =
      parent != nullptr && gtk_widget_get_visible(parent) ? GTK_WINDOW(parent) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, transient, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), transient != nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* closed, gint response, gpointer data) {
        auto* waiting = static_cast<Answer*>(data);
        std::vector<ChosenFile> chosen;
        if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_files(GTK_FILE_CHOOSER(closed));
        waiting->send(std::move(chosen));
        // The dialog's own reference goes; the emission keeps it until the handler returns.
        g_object_unref(closed);
      }),
      new Answer(std::move(answer)),
      +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vessly::platform::gtk

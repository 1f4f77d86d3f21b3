/*
 * Puts text on the desktop clipboard from a coroutine by running the GTK calls as one closure on
 * the UI thread.
 */
#include "src/platform/linux/gtk_clipboard_text.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace vessly::platform::gtk {

boost::asio::awaitable<Result<void>> set_clipboard_text(std::shared_ptr<UiThread> ui,
                                                        std::string text) {
  auto set = [text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK copies the text, so the closure's string may go afterwards.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  };
  co_return co_await on_ui(*ui, std::move(set));
}

}  // namespace vessly::platform::gtk

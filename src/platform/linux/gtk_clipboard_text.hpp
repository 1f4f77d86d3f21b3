#pragma once

// Plain text onto the desktop's clipboard through GTK, on the UI thread.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "src/platform/ui_thread.hpp"

namespace vessly::platform::gtk {

// Sets the clipboard to `text` and asks the desktop to keep it after the program ends. Fails
// with kTextUiClosed once the UI thread has quit.
boost::asio::awaitable<Result<void>> set_clipboard_text(std::shared_ptr<UiThread> ui,
                                                        std::string text);

}  // namespace vessly::platform::gtk

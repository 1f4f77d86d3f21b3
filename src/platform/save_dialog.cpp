/*
 * Turns the dialog's callback into something a coroutine can await: the choice travels from the UI
 * thread through a shared answer back to the caller's executor.
 */
#include "src/platform/save_dialog.hpp"

#include "src/platform/ui_request.hpp"

#include <memory>
#include <utility>

namespace vessly::platform {

boost::asio::awaitable<Result<SaveChoice>> ask_save_location(UiThread& ui, SaveDialog& dialog,
                                                             std::string suggested_name) {
  auto show = [&dialog, name = std::move(suggested_name)](UiAnswer<SaveChoice> answer) mutable {
    // The dialog's callback is copyable; the answer it carries is not.
    auto waiting = std::make_shared<UiAnswer<SaveChoice>>(std::move(answer));
    // If every copy of the callback goes uncalled, the answer's destructor sends kTextUiClosed, so
    // the coroutine still resumes.
    dialog.choose_save_location(std::move(name),
                                [waiting](SaveChoice choice) { waiting->send(std::move(choice)); });
  };
  co_return co_await on_ui_request<SaveChoice>(ui, std::move(show));
}

}  // namespace vessly::platform

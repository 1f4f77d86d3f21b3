#pragma once

// The command table: the one handler of the page's commands. It knows 32 names (exact and
// case-sensitive). `get_notice` and `settle_close` are answered at once on the UI thread;
// every other command becomes one task on the runtime thread, which takes the arguments by
// key (a missing or mistyped one rejects the call before the body runs), runs the body and
// answers with its JSON value or its error text. Two calls of one command run side by side
// unless the body keeps them apart.
//
// Any other name is not handled: `handle_command` rejects it with kTextUnknownCommand.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "src/app/autostart.hpp"
#include "src/app/runtime.hpp"
#include "src/commands/item_content.hpp"
#include "src/platform/desktop_shell.hpp"
#include "src/platform/file_dialogs.hpp"
#include "src/platform/global_shortcut.hpp"
#include "src/platform/web_host.hpp"

namespace vessly::commands {

// The answer of a command that this program does not provide yet.
inline constexpr char kTextNotAvailable[] = "此功能尚未提供";
// "command NAME not found".
std::string unknown_command_text(std::string_view command);

// The 32 command names, in the order of the command table.
std::span<const std::string_view> command_names();

// The name in the table equal to `name`, compared by length first and then byte for byte;
// nothing for any other name.
std::optional<std::string_view> match_command(std::string_view name);

// What the dispatcher works with. The shell, the shortcut and the start-at-login facility
// must outlive every task the dispatcher started (the program stops the runtime thread
// before it destroys the shell).
struct CommandEnvironment {
  std::shared_ptr<app::Runtime> runtime;
  // The runtime thread's executor: where each command's task runs.
  boost::asio::any_io_executor executor;
  // The main window for `settle_close` and the UI thread for the shortcut.
  platform::DesktopShell& shell;
  platform::GlobalShortcut& shortcut;
  std::shared_ptr<app::StartAtLogin> autostart;
  // The save dialog, the clipboard and the link opener of the item content commands.
  ItemDesktop items;
  // The system's file dialogs, on the UI thread; without them `upload_files` answers
  // kTextNotAvailable.
  std::shared_ptr<platform::FileDialogs> dialogs;
};

class CommandDispatcher final : public platform::CommandHandler {
 public:
  explicit CommandDispatcher(CommandEnvironment environment);
  ~CommandDispatcher() override;

  // UI thread. Dispatches, or rejects an unknown name with unknown_command_text.
  void handle_command(std::string command, nlohmann::json arguments,
                      platform::CommandReply reply) override;

  // UI thread. True when `command` is one of the 32 names: the reply is then answered inline
  // or by the command's task. False for any other name, and `reply` is left untouched.
  bool dispatch_command(std::string_view command, nlohmann::json arguments,
                        platform::CommandReply& reply);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vessly::commands

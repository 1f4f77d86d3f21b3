/*
 * Turns one command of the page, a name with JSON arguments, into one reply. handle_command leaves
 * the work to dispatch_command, which resolves the name with match_command, answers two names on
 * the spot and spawns run_command for the rest. run_command wraps run_body, which picks the body
 * by name; small helpers read the arguments from CommandArgs and stop at the first bad one. The
 * dispatcher and its running tasks hold the same Shared state. A new command needs a row in
 * kCommandNames and a branch in run_body, or a row in kSendingCommands with its branch in
 * run_sending_command.
 */
#include "src/commands/dispatch.hpp"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/async/blocking.hpp"
#include "src/capture/recent_capture.hpp"
#include "src/commands/api_request.hpp"
#include "src/commands/command_args.hpp"
#include "src/commands/device_commands.hpp"
#include "src/commands/list_commands.hpp"
#include "src/commands/receiver_retry.hpp"
#include "src/commands/send_commands.hpp"
#include "src/commands/session_commands.hpp"
#include "src/commands/task_commands.hpp"
#include "src/media_preview/media_preview.hpp"
#include "src/session/lan_search.hpp"
#include "src/session/sign_in.hpp"
#include "src/url_open/url_open.hpp"

namespace vessly::commands {
namespace {

// The command table, in its documented order.
constexpr std::array<std::string_view, 32> kCommandNames = {
    "initialize",
    "connect",
    "logout",
    "get_settings",
    "set_setting",
    "get_notice",
    "settle_close",
    "take_pending_item",
    "get_tasks",
    "temporary_items",
    "api_request",
    "send_text",
    "send_clipboard",
    "upload_files",
    "copy_value",
    "cancel_task",
    "retry_task",
    "get_device_info",
    "lan_diagnostics",
    "search_lan_devices",
    "download_item",
    "copy_text",
    "save_item",
    "delete_temporary",
    "retry_receivers",
    "preview_image",
    "preview_file",
    "open_url",
    "request_capture_access",
    "get_recent_capture",
    "send_recent_capture",
    "dismiss_recent_capture",
};

// No name is shorter or longer.
constexpr std::size_t kShortestName = 6;
// The 6 is logout; the 22 is request_capture_access and dismiss_recent_capture. match_command
// refuses other lengths before it looks at the table, so a new name outside this range stays
// unknown until the bound moves.
constexpr std::size_t kLongestName = 22;

// Argument keys.
constexpr std::string_view kKeyText = "text";
constexpr std::string_view kKeyId = "id";
// Not interchangeable with `id`: the item commands read `itemId`, cancel_task and retry_task read
// `id`, and the two commands that act on a given capture read `captureId`.
constexpr std::string_view kKeyItemId = "itemId";
constexpr std::string_view kKeyCaptureId = "captureId";
constexpr std::string_view kKeyUrl = "url";
constexpr std::string_view kKeyKey = "key";
constexpr std::string_view kKeyValue = "value";
constexpr std::string_view kKeyPreserve = "preserve";
constexpr std::string_view kKeyMethod = "method";
constexpr std::string_view kKeyPath = "path";
constexpr std::string_view kKeyBody = "body";
constexpr std::string_view kKeyServer = "server";
constexpr std::string_view kKeyUsername = "username";
constexpr std::string_view kKeyPassword = "password";
constexpr std::string_view kKeyInvite = "invite";
constexpr std::string_view kKeyResetToken = "resetToken";
constexpr std::string_view kKeyMode = "mode";

// Sending, the clipboard, the recent capture and task control: each command with the one text
// argument it takes (empty for none).
struct SendingCommand {
  std::string_view name;
  // run_sending_command branches on whether this is empty: if so, it reads no argument at all.
  std::string_view text_key;
};
// A new row needs a branch in the matching half of run_sending_command too; without one it would
// run that half's last command, request_capture_access or dismiss_recent_capture.
constexpr std::array<SendingCommand, 10> kSendingCommands = {{
    {"send_text", kKeyText},
    {"send_clipboard", {}},
    {"upload_files", {}},
    {"copy_value", kKeyText},
    {"cancel_task", kKeyId},
    {"retry_task", kKeyId},
    {"request_capture_access", {}},
    {"get_recent_capture", {}},
    {"send_recent_capture", kKeyCaptureId},
    {"dismiss_recent_capture", kKeyCaptureId},
}};

}  // namespace

// What the tasks work on. run_command holds it by shared_ptr, so it outlives the dispatcher while
// a task still runs; the shell inside is a plain reference and is not kept alive that way.
struct CommandDispatcher::Shared {
  // Takes the environment by non-const reference and empties it: the owning members are moved out,
  // while the shell and the shortcut are only referred to.
  Shared(CommandEnvironment& environment)
      : runtime(std::move(environment.runtime)),
        executor(std::move(environment.executor)),
        shell(environment.shell),
        settings(environment.shell.ui(), environment.shortcut, std::move(environment.autostart)),
        items(std::move(environment.items)),
        dialogs(std::move(environment.dialogs)) {}

  std::shared_ptr<app::Runtime> runtime;
  boost::asio::any_io_executor executor;
  platform::DesktopShell& shell;
  SettingsControl settings;
  ItemDesktop items;
  std::shared_ptr<platform::FileDialogs> dialogs;
  // The program's one recent capture.
  std::shared_ptr<capture::CaptureState> capture = std::make_shared<capture::CaptureState>();
};

namespace {

using Shared = CommandDispatcher::Shared;
using JsonResult = Result<platform::CommandValue>;

// Collects the six sign-in texts, then signs in. `args` refers into run_body's frame, which stays
// suspended, and so alive, until this coroutine ends; the same holds for the other helpers taking
// a CommandArgs.
boost::asio::awaitable<JsonResult> connect_command(app::Runtime& app, const CommandArgs& args) {
  session::ConnectRequest request;
  // Each key in the order of the sign-in's parameters; the first bad one ends the call.
  const std::pair<std::string_view, std::string*> fields[] = {
      {kKeyServer, &request.server},          {kKeyUsername, &request.username},
      {kKeyPassword, &request.password},      {kKeyInvite, &request.invite},
      {kKeyResetToken, &request.reset_token}, {kKeyMode, &request.mode},
  };
  // With a good server but a bad username, the loop returns the username's error, the half-filled
  // request is dropped and connect is never called.
  for (const auto& [key, target] : fields) {
    Result<std::string> value = args.text(key);
    if (!value) co_return value.error();
    *target = std::move(*value);
  }
  JsonResult result = co_await commands::connect(app, std::move(request));
  co_return result;
}

// The key is read before the value, so a call with both wrong gets the key's error. The value must
// be a boolean; whether the key names a setting is left to set_setting.
boost::asio::awaitable<JsonResult> set_setting_command(Shared& shared, const CommandArgs& args) {
  Result<std::string> key = args.text(kKeyKey);
  if (!key) co_return key.error();
  Result<bool> value = args.boolean(kKeyValue);
  if (!value) co_return value.error();
  JsonResult result =
      co_await set_setting(*shared.runtime, shared.settings, std::move(*key), *value);
  co_return result;
}

boost::asio::awaitable<JsonResult> api_request_command(app::Runtime& app, const CommandArgs& args) {
  Result<std::string> method = args.text(kKeyMethod);
  if (!method) co_return method.error();
  Result<std::string> path = args.text(kKeyPath);
  if (!path) co_return path.error();
  Result<nlohmann::json> body = args.value(kKeyBody);
  if (!body) co_return body.error();
  JsonResult result =
      co_await api_request(app, std::move(*method), std::move(*path), std::move(*body));
  co_return result;
}

// The commands that take one item id.
boost::asio::awaitable<JsonResult> item_command(Shared& shared, std::string_view name,
                                                const CommandArgs& args) {
  Result<std::string> item_id = args.text(kKeyItemId);
  if (!item_id) co_return item_id.error();
  app::Runtime& app = *shared.runtime;
  if (name == "copy_text") co_return co_await copy_text(app, shared.items, std::move(*item_id));
  if (name == "download_item") {
    co_return co_await download_item(app, shared.items, std::move(*item_id));
  }
  if (name == "save_item") co_return co_await save_item(app, std::move(*item_id));
  if (name == "delete_temporary") co_return co_await delete_temporary(app, std::move(*item_id));
  if (name == "preview_image") co_return co_await preview_image(app, std::move(*item_id));
  if (name == "retry_receivers") co_return co_await retry_receivers(app, std::move(*item_id));
  // No test of the name: preview_file is what remains of the seven names run_body sends here. One
  // added there without a branch above would be previewed.
  auto handle = co_await media_preview::preview_file(app, std::move(*item_id));
  if (!handle) co_return handle.error();
  co_return media_preview::preview_handle_json(*handle);
}

boost::asio::awaitable<JsonResult> open_url_command(Shared& shared, const CommandArgs& args) {
  Result<std::string> url = args.text(kKeyUrl);
  if (!url) co_return url.error();
  Result<void> opened = co_await url_open::open_url(shared.runtime->blocking(),
                                                    *shared.items.url_launcher, std::move(*url));
  if (!opened) co_return opened.error();
  co_return nlohmann::json(nullptr);
}

// One of kSendingCommands, or nothing for another name.
std::optional<SendingCommand> sending_command(std::string_view name) {
  for (const SendingCommand& command : kSendingCommands) {
    if (command.name == name) return command;
  }
  return std::nullopt;
}

boost::asio::awaitable<JsonResult> run_sending_command(Shared& shared, SendingCommand command,
                                                       const CommandArgs& args) {
  app::Runtime& app = *shared.runtime;
  const std::string_view name = command.name;
  if (command.text_key.empty()) {
    if (name == "send_clipboard") co_return co_await send_clipboard(app);
    if (name == "upload_files") {
      if (!shared.dialogs) co_return Error(kTextNotAvailable);
      co_return co_await upload_files(app, shared.shell.ui(), *shared.dialogs);
    }
    if (name == "get_recent_capture") {
      co_return co_await capture::get_recent_capture(app, shared.capture, shared.shell);
    }
    // What is left without an argument is request_capture_access, the one command here that is not
    // handed the runtime.
    co_return co_await capture::request_capture_access();
  }
  Result<std::string> text = args.text(command.text_key);
  if (!text) co_return text.error();
  if (name == "send_text") co_return co_await send_text(app, std::move(*text));
  if (name == "copy_value") co_return co_await copy_value(app, std::move(*text));
  if (name == "cancel_task") co_return co_await cancel_task(app, std::move(*text));
  if (name == "retry_task") co_return co_await retry_task(app, std::move(*text));
  if (name == "send_recent_capture") {
    co_return co_await capture::send_recent_capture(app, *shared.capture, shared.shell,
                                                    std::move(*text));
  }
  co_return co_await capture::dismiss_recent_capture(app, *shared.capture, std::move(*text));
}

// The body of every command that runs on the runtime thread.
boost::asio::awaitable<JsonResult> run_body(Shared& shared, std::string_view name,
                                            const nlohmann::json& arguments) {
  const CommandArgs args(name, arguments);
  app::Runtime& app = *shared.runtime;
  if (name == "initialize") co_return co_await initialize(app);
  if (name == "connect") co_return co_await connect_command(app, args);
  if (name == "logout") co_return co_await commands::logout(app);
  if (name == "get_settings") co_return co_await get_settings(app);
  if (name == "set_setting") co_return co_await set_setting_command(shared, args);
  if (name == "take_pending_item") co_return co_await take_pending_item(app);
  if (name == "get_tasks") co_return co_await get_tasks(app);
  if (name == "temporary_items") co_return co_await temporary_items(app);
  if (name == "api_request") co_return co_await api_request_command(app, args);
  if (name == "get_device_info") {
    JsonResult info = co_await get_device_info(app, app.interfaces());
    co_return info;
  }
  if (name == "lan_diagnostics") {
    JsonResult diagnostics = co_await lan_diagnostics(app, app.interfaces());
    co_return diagnostics;
  }
  if (name == "search_lan_devices") co_return co_await session::search_lan_devices(app);
  if (name == "download_item" || name == "copy_text" || name == "save_item" ||
      name == "delete_temporary" || name == "preview_image" || name == "preview_file" ||
      name == "retry_receivers") {
    co_return co_await item_command(shared, name, args);
  }
  if (name == "open_url") co_return co_await open_url_command(shared, args);
  if (const std::optional<SendingCommand> sending = sending_command(name)) {
    co_return co_await run_sending_command(shared, *sending, args);
  }
  // Reached only by a table name with no branch above. get_notice and settle_close have none, but
  // dispatch_command answers them before a task exists.
  co_return Error(kTextNotAvailable);
}

// One command's task: runs the body and answers the call with its outcome. `name` is the
// table's own text, so it outlives the task.
boost::asio::awaitable<void> run_command(std::shared_ptr<Shared> shared, std::string_view name,
                                         nlohmann::json arguments, platform::CommandReply reply) {
  JsonResult outcome = Error::msg(std::string(kTextBackgroundTaskFailed));
  try {
    // The arguments and the hold on the shared state sit in this coroutine's own frame, which
    // keeps run_body's references valid across its suspensions.
    outcome = co_await run_body(*shared, name, arguments);
  } catch (const std::exception&) {
    // A body that throws is a fault of ours; the page still gets one answer.
    outcome = Error::msg(std::string(kTextBackgroundTaskFailed));
  }
  // Placed after the try block so that success, an error result and a caught exception all meet in
  // this single send.
  reply.send(std::move(outcome));
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  // The name goes in as an argument, not as part of the format string, so braces in it are printed
  // as they stand: `a{}` gives "command a{} not found".
  return fmt::format("command {} not found", command);
}

std::span<const std::string_view> command_names() { return kCommandNames; }

// Returns the view from kCommandNames rather than the caller's, because run_command keeps it after
// the caller's string is gone. `exit` has 4 characters and is refused before the loop; `Logout`
// has 6 and passes the length test, but differs from `logout` in its first byte and is refused
// too.
std::optional<std::string_view> match_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  for (const std::string_view known : kCommandNames) {
    if (known.size() == name.size() && known == name) return known;
  }
  return std::nullopt;
}

CommandDispatcher::CommandDispatcher(CommandEnvironment environment)
    : shared_(std::make_shared<Shared>(environment)) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::handle_command(std::string command, nlohmann::json arguments,
                                       platform::CommandReply reply) {
  // `command` is lent as a view and `reply` by reference, so both are still whole when the result
  // is false and the call must be rejected.
  if (!dispatch_command(command, std::move(arguments), reply)) {
    reply.reject(Error::msg(unknown_command_text(command)));
  }
}

bool CommandDispatcher::dispatch_command(std::string_view command, nlohmann::json arguments,
                                         platform::CommandReply& reply) {
  const std::optional<std::string_view> name = match_command(command);
  if (!name) return false;

  if (*name == "get_notice") {
    // Runs on the calling UI thread, so take_pending_notice must bear being called while tasks run
    // on the runtime thread. Without a pending notice the page gets null, not an error.
    std::optional<std::string> notice = shared_->runtime->take_pending_notice();
    reply.resolve(notice ? nlohmann::json(std::move(*notice)) : nlohmann::json(nullptr));
    return true;
  }
  if (*name == "settle_close") {
    const CommandArgs args(*name, arguments);
    Result<bool> preserve = args.boolean(kKeyPreserve);
    // True is returned even for a rejected call: it says that the reply was answered, not that the
    // command succeeded.
    if (!preserve) {
      reply.reject(preserve.error());
      return true;
    }
    platform::MainWindow& window = shared_->shell.main_window();
    // A window already gone is no error; the page still gets null. With `preserve` true an
    // existing window is only hidden.
    if (window.exists()) {
      if (*preserve) {
        window.hide();
      } else {
        // Destroying closes the window without another close request; the program lives on
        // in the tray.
        window.destroy();
      }
    }
    reply.resolve(nullptr);
    return true;
  }

  // From here on the task owns the reply, the arguments and a share of Shared, all moved or copied
  // into its frame. The executor belongs to another thread, so this returns without waiting for
  // the body, and the caller must not use its `reply` again.
  boost::asio::co_spawn(shared_->executor,
                        run_command(shared_, *name, std::move(arguments), std::move(reply)),
                        boost::asio::detached);
  return true;
}

}  // namespace vessly::commands

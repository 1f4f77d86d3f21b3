// The command table: which names are known, where each command runs, how its arguments are
// checked, the two commands answered on the UI thread, and the session commands end to end
// against the local account server.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/uuid.hpp"
#include "src/app/autostart.hpp"
#include "src/app/settings.hpp"
#include "src/commands/command_args.hpp"
#include "src/commands/dispatch.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/fake_file_dialogs.hpp"
#include "src/platform/fake_global_shortcut.hpp"
#include "src/platform/fake_save_dialog.hpp"
#include "src/platform/fake_url_launcher.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

using commands::CommandDispatcher;
using commands::CommandEnvironment;
using nlohmann::json;

constexpr char kPassword[] = "correct horse battery";

// One command's answer and the thread that gave it.
class ReplyProbe {
 public:
  platform::CommandReply reply() { return platform::CommandReply(std::make_unique<Sink>(state_)); }

  // The answer, waiting at most a few seconds for it.
  std::optional<Result<json>> wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(state_->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // When the limit passes, the returned optional is empty, and the caller has to check it.
    state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }
  bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer.has_value();
  }
  std::string text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }
  std::thread::id answered_on() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread;
  }
  int answers() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }

 private:
  // Shared by the probe and its sinks, so an answer that arrives after a wait timed out and the
  // probe is gone still writes to live memory. The mutex guards every field.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<json>> answer;
    std::string text;  // a value's text, keys in the order the command gave them
    std::thread::id thread;
    int count = 0;
  };
  class Sink final : public platform::ReplySink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // All fields change under one lock, so a woken waiter sees the answer, its text, the thread
    // and the count together.
    void send(Result<platform::CommandValue> answer) override {
      std::lock_guard lock(state_->mutex);
      // Taken before the move below, and from the command's own value: `answer` is stored as
      // nlohmann::json, which sorts its keys and so loses the order that some tests check.
      if (answer) state_->text = answer->dump();
      state_->answer = std::move(answer);
      state_->thread = std::this_thread::get_id();
      // Counts instead of setting a flag, so that a command answering twice would show.
      ++state_->count;
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The error text of an answer, or a marker when the call resolved.
std::string error_text(const std::optional<Result<json>>& answer) {
  // A timeout gets its own marker, so a comparison with an expected text fails readably instead of
  // dereferencing an empty optional.
  if (!answer) return "<no answer>";
  if (*answer) return "<resolved " + answer->value().dump() + ">";
  return answer->error().text();
}

// Runs a CommandDispatcher over a fake desktop. Calls are posted to the fake's UI thread, command
// tasks go to the executor of `thread_`, and the test thread waits on a ReplyProbe for the
// outcome.
class DispatchTest : public SessionFixture {
 protected:
  void SetUp() override {
    app_ = make_runtime();
    // The environment takes raw pointers to the UI thread, save dialog and launcher, which are
    // owned by this fixture, so they must outlive the dispatcher.
    dispatcher_ = std::make_unique<CommandDispatcher>(CommandEnvironment{
        .runtime = app_,
        .executor = thread_.executor(),
        .shell = desktop_,
        .shortcut = shortcut_,
        .autostart = std::make_shared<app::XdgAutostart>(sandbox_ / "autostart", "/usr/bin/vessly"),
        .items = {.ui = &desktop_.ui(), .save_dialog = &save_dialog_, .write_clipboard_text = {},
                  .url_launcher = &launcher_},
        .dialogs = dialogs_,
    });
  }

  void TearDown() override {
    // The dispatcher goes first, before the base fixture tears down what its commands run on.
    dispatcher_.reset();
    SessionFixture::TearDown();
  }

  // Calls `command` on the UI thread, as the web view does, and waits for the answer.
  std::optional<Result<json>> call(const std::string& command, json arguments = json::object()) {
    ReplyProbe probe;
    post_call(command, std::move(arguments), probe);
    return probe.wait();
  }

  // The text of a resolved call's value, keys in the order the command put them.
  std::string call_text(const std::string& command, json arguments = json::object()) {
    ReplyProbe probe;
    post_call(command, std::move(arguments), probe);
    const auto answer = probe.wait();
    // Not fatal, as this function returns a value. After an error the text is still empty, since
    // the sink fills it only for a resolved call.
    EXPECT_TRUE(answer && *answer) << command << ": " << error_text(answer);
    return probe.text();
  }

  void post_call(const std::string& command, json arguments, ReplyProbe& probe) {
    // The shared pointer keeps the lambda copyable although it carries a reply that is handed on
    // by move. It also lets a non-mutable lambda move the reply out, because the pointer's
    // constness does not reach what it points to. Each posted function must therefore run only
    // once.
    desktop_.ui().post_fn([this, command, arguments = std::move(arguments),
                           reply = std::make_shared<platform::CommandReply>(probe.reply())] {
      dispatcher_->handle_command(command, arguments, std::move(*reply));
    });
  }

  platform::FakeDesktopShell desktop_;
  // Takes the desktop's UI thread at construction, so `desktop_` has to be declared above it.
  platform::FakeGlobalShortcut shortcut_{&desktop_.ui()};
  platform::FakeSaveDialog save_dialog_;
  platform::FakeUrlLauncher launcher_;
  std::shared_ptr<platform::FakeFileDialogs> dialogs_ =
      std::make_shared<platform::FakeFileDialogs>();
  std::shared_ptr<app::Runtime> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST(CommandTableTest, KnowsExactlyTheThirtyTwoNames) {
  const auto names = commands::command_names();
  ASSERT_EQ(names.size(), 32u);
  for (const std::string_view name : names) {
    // Each listed name must match itself exactly. The length bounds are tight: `logout` has 6
    // characters and `request_capture_access` has 22, so a new name outside that range needs them
    // changed.
    EXPECT_EQ(commands::match_command(name), name);
    EXPECT_GE(name.size(), 6u);
    EXPECT_LE(name.size(), 22u);
  }
  // Matching is exact: case, surrounding spaces, a trailing newline or a near miss all fail. The
  // last entry is `logout` plus a NUL counted in its length of 7, which a comparison that stops at
  // the NUL would wrongly accept.
  const std::string_view unknown[] = {
      "",
      "Logout",
      "logout ",
      " logout",
      "LOGOUT",
      "save_Item",
      "save_item\n",
      "get_exports",
      "forget_export",
      "upload_media",
      "pin_clipboard_shortcut",
      "echo",
      "initialise",
      "get_notices",
      "dismiss_recent_capturE",
      std::string_view("logout\0", 7),
  };
  for (const std::string_view name : unknown) {
    EXPECT_EQ(commands::match_command(name), std::nullopt) << "'" << name << "'";
  }
}

TEST_F(DispatchTest, RejectsAnUnknownNameWithATextNamingIt) {
  for (const std::string name : {"get_exports", "Initialize", "logout "}) {
    const auto answer = call(name);
    EXPECT_EQ(error_text(answer), "command " + name + " not found");
  }

  // Not handled: the reply is left for the caller to answer.
  ReplyProbe probe;
  // Dispatched directly on the test thread, without the UI queue. The unknown name leaves the
  // reply unused, so the same reply can serve the next call.
  platform::CommandReply reply = probe.reply();
  EXPECT_FALSE(dispatcher_->dispatch_command("upload_media", json::object(), reply));
  EXPECT_FALSE(reply.answered());
  // `get_notice` answers before the dispatcher returns, so the reply can be checked without
  // waiting.
  EXPECT_TRUE(dispatcher_->dispatch_command("get_notice", json::object(), reply));
  EXPECT_TRUE(reply.answered());
}

TEST_F(DispatchTest, RoutesEveryNameToItsBodyWithoutASession) {
  // Arguments well formed for every command; nobody is signed in.
  const json arguments = {
      {"text", "hello"},
      {"id", "task-1"},
      {"itemId", "item-1"},
      {"captureId", "c1"},
      {"url", "https://example.invalid/"},
      {"key", "notifications"},
      {"value", true},
      {"preserve", true},
      {"method", "GET"},
      {"path", "/items"},
      {"body", nullptr},
      {"server", "http://127.0.0.1:9"},
      {"username", ""},
      {"password", ""},
      {"invite", ""},
      {"resetToken", ""},
      {"mode", "nonsense"},
  };
  const std::string sign_in_first = session::kTextSignInFirst;
  // Commands whose exact error is pinned. `connect` fails on its mode, as the arguments carry one
  // that does not exist. The names left out, such as `get_settings`, only have to be recognised in
  // the loop below.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"take_pending_item", sign_in_first},
      {"get_tasks", sign_in_first},
      {"temporary_items", sign_in_first},
      {"api_request", sign_in_first},
      {"search_lan_devices", sign_in_first},
      {"connect", session::kTextModeInvalid},
      {"download_item", sign_in_first},
      {"copy_text", sign_in_first},
      {"save_item", sign_in_first},
      {"delete_temporary", sign_in_first},
      {"preview_image", sign_in_first},
      {"preview_file", sign_in_first},
      {"send_text", sign_in_first},
      {"send_clipboard", sign_in_first},
      {"upload_files", sign_in_first},
      {"cancel_task", sign_in_first},
      {"retry_task", sign_in_first},
      {"dismiss_recent_capture", sign_in_first},
      {"get_device_info", sign_in_first},
      {"lan_diagnostics", sign_in_first},
      // Checked before the session: the window is not in front.
      {"send_recent_capture", "请在应用内确认发送截图"},
      // Needs no session; this runtime was given no clipboard.
      {"copy_value", std::string(platform::kTextClipboardUnsupported)},
      {"retry_receivers", sign_in_first},
  };
  for (const std::string_view name : commands::command_names()) {
    const auto answer = call(std::string(name), arguments);
    // Needed before the text check: a timeout reads as `<no answer>`, which does not contain "not
    // found" and would pass.
    ASSERT_TRUE(answer) << name;
    const std::string text = error_text(answer);
    EXPECT_EQ(text.find("not found"), std::string::npos) << name << ": " << text;
    for (const auto& [command, error] : expected) {
      if (command == name) {
        EXPECT_EQ(text, error) << name;
      }
    }
  }
  // Opening a link needs no session.
  EXPECT_EQ(call("open_url", arguments)->value(), nullptr);
  for (const std::string& launched : launcher_.launched()) {
    EXPECT_EQ(launched, "https://example.invalid/");
  }
  // Two launches: one when the loop over all names reached `open_url`, one from the direct call
  // above.
  EXPECT_EQ(launcher_.launched().size(), 2u);
  EXPECT_EQ(call("initialize", arguments)->value(), nullptr);
  // Out of sight nothing is offered, whoever asks.
  EXPECT_EQ(call("get_recent_capture", arguments)->value(), nullptr);
  EXPECT_EQ(call("request_capture_access", arguments)->value(), nullptr);
  // Counts over the whole test, so it also shows that `upload_files` in the loop was refused
  // before a file dialog opened.
  EXPECT_EQ(dialogs_->shown(), 0);
  EXPECT_EQ(call("logout", arguments)->value(), nullptr);
}

TEST_F(DispatchTest, RejectsAMissingOrMistypedArgumentBeforeTheBodyRuns) {
  struct Case {
    std::string command;
    json arguments;
    std::string text;
  };
  // Two kinds of failure are told apart. An absent key is named as missing, while a present key of
  // the wrong type has its value described, and an explicit null counts as the second kind. The
  // `body` of `api_request` must be present even though null is accepted there, as the routing
  // test shows.
  const std::vector<Case> cases = {
      {"save_item", json::object(),
       "invalid args `itemId` for command `save_item`: command save_item missing required key "
       "itemId"},
      {"settle_close",
       {{"preserve", "true"}},
       "invalid args `preserve` for command `settle_close`: invalid type: string \"true\", "
       "expected a boolean"},
      {"settle_close", json::object(),
       "invalid args `preserve` for command `settle_close`: command settle_close missing "
       "required key preserve"},
      {"send_text",
       {{"text", 5}},
       "invalid args `text` for command `send_text`: invalid type: integer 5, expected a "
       "string"},
      {"send_recent_capture",
       {{"captureId", nullptr}},
       "invalid args `captureId` for command `send_recent_capture`: invalid type: null, "
       "expected a string"},
      // The first bad key in parameter order is the one named.
      {"set_setting",
       {{"value", "yes"}},
       "invalid args `key` for command `set_setting`: command set_setting missing required key "
       "key"},
      {"set_setting",
       {{"key", "notifications"}, {"value", 1}},
       "invalid args `value` for command `set_setting`: invalid type: integer 1, expected a "
       "boolean"},
      {"api_request",
       {{"method", "GET"}, {"path", "/items"}},
       "invalid args `body` for command `api_request`: command api_request missing required "
       "key body"},
      {"connect",
       {{"server", "x"}, {"username", "u"}, {"password", "p"}, {"invite", ""}, {"mode", "login"}},
       "invalid args `resetToken` for command `connect`: command connect missing required key "
       "resetToken"},
      {"cancel_task",
       {{"id", json::array()}},
       "invalid args `id` for command `cancel_task`: invalid type: sequence, expected a string"},
      // Arguments that are not an object have no keys.
      {"open_url", json::array({"https://example.invalid/"}),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  // Nobody is signed in here, yet `send_text` and `save_item` complain about their arguments and
  // not about the session, so the argument check comes first.
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(call(c.command, c.arguments)), c.text) << c.command;
  }

  // A rejected setting changed nothing.
  EXPECT_FALSE(std::filesystem::exists(sandbox_ / "config" / app::kSettingsFileName));
}

TEST_F(DispatchTest, RunsCommandsAsTasksOnTheRuntimeThread) {
  std::thread::id runtime_thread;
  // Runs a small coroutine on the runtime thread to learn its id. The pointer is passed as a
  // parameter because parameters are copied into the coroutine frame while captures are not.
  // `block_on` returns after the coroutine is done, so the id can be read without a lock.
  thread_.block_on([](std::thread::id* id) -> boost::asio::awaitable<void> {
    *id = std::this_thread::get_id();
    co_return;
  }(&runtime_thread));

  ReplyProbe probe;
  post_call("get_settings", json::object(), probe);
  const auto answer = probe.wait();
  ASSERT_TRUE(answer && *answer) << error_text(answer);
  // These are the defaults, as no settings file exists. Comparing parsed values ignores key order;
  // the exact order has its own test further down.
  EXPECT_EQ(answer->value(), json::parse(R"({"notifications":true,"shortcut_enabled":false,)"
                                         R"("autostart":false})"));
  EXPECT_EQ(probe.answered_on(), runtime_thread);
  EXPECT_EQ(probe.answers(), 1);

  // The two inline commands answer on the UI thread itself.
  std::mutex mutex;
  // Written on the UI thread and read on this one, hence the mutex. Being an optional, an id that
  // was never recorded compares unequal to every thread and fails the check.
  std::optional<std::thread::id> ui_thread;
  desktop_.ui().post_fn([&] {
    std::lock_guard lock(mutex);
    ui_thread = std::this_thread::get_id();
  });
  for (const auto& [command, arguments] :
       {std::pair<std::string, json>{"get_notice", json::object()},
        std::pair<std::string, json>{"settle_close", {{"preserve", true}}}}) {
    ReplyProbe inline_probe;
    post_call(command, arguments, inline_probe);
    // Waiting also orders the steps: the recording function was posted before the command, so on a
    // queue that runs in order the id is set by now.
    ASSERT_TRUE(inline_probe.wait()) << command;
    std::lock_guard lock(mutex);
    EXPECT_EQ(inline_probe.answered_on(), ui_thread) << command;
  }
}

TEST_F(DispatchTest, DoesNotWaitForACommandOnTheUiThread) {
  // A sign-in holds the session lock; a second one queued behind it must not hold up the UI
  // thread: `get_notice` still answers at once.
  auto& ui = dynamic_cast<platform::FakeUiThread&>(desktop_.ui());
  // The test takes the session lock itself to stand in for a sign-in in progress. `initialize`
  // then has to wait for it.
  auto guard = thread_.block_on(app_->session_lock().lock());
  ASSERT_TRUE(guard);
  ReplyProbe blocked;
  post_call("initialize", json::object(), blocked);
  app_->set_pending_notice("发送失败");
  // Posted behind `initialize` on the same UI thread, so an answer shows that the handler for
  // `initialize` has already returned.
  const auto notice = call("get_notice");
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(notice->value(), "发送失败");
  // Still unanswered, which proves that `initialize` is waiting on the lock and had not simply
  // finished early.
  EXPECT_FALSE(blocked.answered());
  EXPECT_EQ(ui.queued(), 0u);
  // Released on the runtime thread, where the lock lives.
  thread_.block_on([](AsyncMutex::Guard held) -> boost::asio::awaitable<void> {
    // The guard was moved into the coroutine as its parameter, so the unlock happens on the
    // runtime thread and lets `initialize` go on.
    held.unlock();
    co_return;
  }(std::move(*guard)));
  const auto initialized = blocked.wait();
  ASSERT_TRUE(initialized && *initialized) << error_text(initialized);
  // With nobody signed in there is no session to restore, so the value is null.
  EXPECT_EQ(initialized->value(), nullptr);
}

TEST_F(DispatchTest, GetNoticeHandsTheTextOutOnce) {
  EXPECT_EQ(call("get_notice")->value(), nullptr);
  app_->set_pending_notice("older");
  // There is one slot, not a queue: the second notice replaces the first, and "older" is never
  // handed out. Reading empties the slot, so the next call gives null.
  app_->set_pending_notice("剪贴板为空");
  EXPECT_EQ(call("get_notice")->value(), "剪贴板为空");
  EXPECT_EQ(call("get_notice")->value(), nullptr);
}

TEST_F(DispatchTest, SettleCloseHidesOrDestroysTheMainWindow) {
  // No window yet: nothing to do.
  EXPECT_EQ(call("settle_close", {{"preserve", false}})->value(), nullptr);
  EXPECT_EQ(desktop_.state().windows_created, 0);

  // No wait is needed, because the command below is posted to the same UI thread after it and
  // finds the window made.
  desktop_.ui().post_fn([this] { desktop_.main_window().show(); });
  EXPECT_EQ(call("settle_close", {{"preserve", true}})->value(), nullptr);
  // A snapshot, not a live view, so it is read again after each command.
  auto state = desktop_.state();
  EXPECT_TRUE(state.window_exists);
  EXPECT_FALSE(state.window_visible);

  // Already hidden: stays hidden.
  EXPECT_EQ(call("settle_close", {{"preserve", true}})->value(), nullptr);
  state = desktop_.state();
  EXPECT_TRUE(state.window_exists);
  EXPECT_FALSE(state.window_visible);

  EXPECT_EQ(call("settle_close", {{"preserve", false}})->value(), nullptr);
  state = desktop_.state();
  EXPECT_FALSE(state.window_exists);
  // Destroying the window does not end the application: no exit code was set.
  EXPECT_FALSE(state.exit_code.has_value());

  // The next show request makes the window again.
  desktop_.ui().post_fn([this] { desktop_.main_window().show(); });
  // Nothing is called after this post that could be waited for, so the test polls until the window
  // appears.
  ASSERT_TRUE(wait_for([&] { return desktop_.state().window_exists; }));
  // One window from the first show and one from this show. Hiding had kept the first, so it added
  // nothing to the count.
  EXPECT_EQ(desktop_.state().windows_created, 2);
}

// The session commands through the dispatcher, against the local account server.
class SessionCommandsTest : public DispatchTest {
 protected:
  // One server is started for the whole suite and shared by its tests, so accounts outlive the
  // test that made them.
  static void SetUpTestSuite() { account_ = new AccountServer(); }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }

  std::string new_user() {
    // Eight characters of a random UUID keep names apart on the shared server, so tests do not
    // meet each other's accounts.
    const std::string name = "user-" + new_uuid_v4().substr(0, 8);
    account_->create_user(name, kPassword);
    return name;
  }

  json connect_arguments(const std::string& username, const std::string& password,
                         const std::string& mode = "login") {
    // The unused `invite` and `resetToken` are sent as empty strings because `connect` rejects a
    // call that lacks one of its keys.
    return {{"server", account_->base_url()},
            {"username", username},
            {"password", password},
            {"invite", ""},
            {"resetToken", ""},
            {"mode", mode}};
  }

  static AccountServer* account_;
};

AccountServer* SessionCommandsTest::account_ = nullptr;

TEST_F(SessionCommandsTest, ConnectInitializeAndLogout) {
  const std::string name = new_user();

  const auto connected = call("connect", connect_arguments(name, kPassword));
  ASSERT_TRUE(connected && *connected) << error_text(connected);
  const json info = connected->value();
  EXPECT_EQ(info.at("server"), account_->base_url());
  EXPECT_EQ(info.at("user").at("username"), name);
  EXPECT_EQ(info.at("remembered"), true);
  EXPECT_EQ(info.at("warning"), nullptr);

  // Each load of the interface restores the running session afresh.
  const auto initialized = call("initialize");
  ASSERT_TRUE(initialized && *initialized) << error_text(initialized);
  // `initialize` must give the same object as `connect` did, so the interface can treat both
  // answers alike.
  EXPECT_EQ(initialized->value(), info);

  // Signed in, a list command now reaches the runtime.
  const auto tasks = call("get_tasks");
  ASSERT_TRUE(tasks && *tasks) << error_text(tasks);
  EXPECT_TRUE(tasks->value().is_array());

  const auto logged_out = call("logout");
  ASSERT_TRUE(logged_out && *logged_out) << error_text(logged_out);
  EXPECT_EQ(logged_out->value(), nullptr);
  // After the logout there is nothing left to restore, even though the sign-in had been
  // remembered.
  EXPECT_EQ(call("initialize")->value(), nullptr);
  EXPECT_EQ(error_text(call("get_tasks")), session::kTextSignInFirst);
}

// The keys of an object's text, in the order they are written.
std::vector<std::string> keys_of(const platform::CommandValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(SessionCommandsTest, ResultsKeepTheKeyOrderOfTheirRecords) {
  // The file lists the settings in another order; the answer has the record's.
  std::filesystem::create_directories(sandbox_ / "config");
  write_file(sandbox_ / "config" / app::kSettingsFileName,
             R"({"autostart":true,"notifications":false})");
  // Has to come before `get_settings`, since `initialize` is what takes in the file just written.
  EXPECT_EQ(call_text("initialize"), "null");
  // Compared as text because comparing JSON values would ignore the order. `shortcut_enabled` is
  // not in the file and shows its default, false.
  EXPECT_EQ(call_text("get_settings"),
            R"({"notifications":false,"shortcut_enabled":false,"autostart":true})");

  const std::string name = new_user();
  // Parsed into a CommandValue, which keeps the written order; nlohmann::json would sort the keys
  // and hide a change.
  const auto info =
      platform::CommandValue::parse(call_text("connect", connect_arguments(name, kPassword)));
  const std::vector<std::string> session_keys = {"server", "user", "remembered", "warning"};
  EXPECT_EQ(keys_of(info), session_keys);
  // The account inside is a plain value: its keys by byte.
  const std::vector<std::string> user_keys = keys_of(info.at("user"));
  EXPECT_TRUE(std::is_sorted(user_keys.begin(), user_keys.end())) << info.at("user").dump();
  EXPECT_EQ(keys_of(platform::CommandValue::parse(call_text("initialize"))), session_keys);
}

TEST_F(SessionCommandsTest, ConnectPassesTheSignInTextsOn) {
  const std::string name = new_user();

  // The mode is case-sensitive: "Login" is refused although the name and password are right.
  const auto wrong_mode = call("connect", connect_arguments(name, kPassword, "Login"));
  EXPECT_EQ(error_text(wrong_mode), session::kTextModeInvalid);

  const auto wrong_password = call("connect", connect_arguments(name, "not the password"));
  // Fatal, so that a timeout is not taken for a refusal. The check below then asks only for an
  // error, without pinning its text.
  ASSERT_TRUE(wrong_password);
  EXPECT_FALSE(*wrong_password);
  // A refused sign-in leaves no session behind for `initialize` to restore.
  EXPECT_EQ(call("initialize")->value(), nullptr);
}

TEST_F(SessionCommandsTest, InitializeTakesInTheSettingsFile) {
  std::filesystem::create_directories(sandbox_ / "config");
  // `notifications` is true by default, so the false read back below can only come from this file.
  // The two settings it leaves out keep their defaults.
  write_file(sandbox_ / "config" / app::kSettingsFileName, R"({"notifications":false})");
  EXPECT_EQ(call("initialize")->value(), nullptr);
  EXPECT_EQ(call("get_settings")->value(),
            json::parse(R"({"notifications":false,"shortcut_enabled":false,"autostart":false})"));
}

}  // namespace
}  // namespace vessly::test

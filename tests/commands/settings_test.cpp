// The settings record on disk, the settings command with its two side effects (the global
// shortcut, registered on the UI thread, and the start-at-login entry), and the start-at-login
// entry itself.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "src/app/autostart.hpp"
#include "src/app/settings.hpp"
#include "src/commands/session_commands.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/fake_global_shortcut.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using app::Settings;
using nlohmann::json;

// Compared both as parsed JSON and byte for byte against the file, so the key order and the
// absence of spaces matter here, not just the values.
constexpr char kDefaultsJson[] =
    R"({"notifications":true,"shortcut_enabled":false,"autostart":false})";

// Pins the exact bytes on disk as well as the round trip, and that the temporary file is gone once
// a write has succeeded.
TEST(SettingsFileTest, WritesTheCompactFormWholeAndReadsItBack) {
  Sandbox sandbox;
  const fs::path dir = sandbox / "deep" / "config";
  // A temporary file left by an earlier crash is simply written over.
  const Settings settings{.notifications = false, .shortcut_enabled = true, .autostart = false};

  // Neither "deep" nor "config" exists yet, so the write has to create the whole chain of
  // directories before it can place the file.
  ASSERT_TRUE(app::write_settings_file(dir, settings));
  EXPECT_EQ(read_file(dir / "settings.json"),
            R"({"notifications":false,"shortcut_enabled":true,"autostart":false})");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
  EXPECT_EQ(app::read_settings_file(dir), settings);

  // A cut-off JSON text plays the leftover. Had the next write appended to it instead of replacing
  // it, the byte comparison with the defaults below would fail.
  write_file(dir / "settings.tmp", "{\"notif");
  ASSERT_TRUE(app::write_settings_file(dir, Settings{}));
  EXPECT_EQ(read_file(dir / "settings.json"), kDefaultsJson);
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

// The old file has to stay readable with its old values when a new write fails, and the error has
// to carry the system's own error number in its text.
TEST(SettingsFileTest, AFailedWriteLeavesThePreviousFile) {
  Sandbox sandbox;
  const fs::path dir = sandbox / "config";
  ASSERT_TRUE(app::write_settings_file(dir, Settings{.notifications = false}));

  // The temporary name is taken by a directory: the write cannot start.
  fs::create_directory(dir / "settings.tmp");
  // This value differs from the stored one in both notifications and autostart, so even a partly
  // applied write would show up in the comparison below.
  const Result<void> written = app::write_settings_file(dir, Settings{.autostart = true});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("(os error"), std::string::npos) << written.error().text();
  EXPECT_EQ(app::read_settings_file(dir), Settings{.notifications = false});

  // A configuration directory that is a file cannot be made.
  write_file(sandbox / "file", "x");
  // The parent "file" is a regular file, so no directory can be made beneath it and the failure
  // comes before any settings text is written.
  const Result<void> no_dir = app::write_settings_file(sandbox / "file" / "config", Settings{});
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().text().find("(os error"), std::string::npos) << no_dir.error().text();
}

// A missing key takes its default and an unknown key is ignored, but a file that is malformed in
// any of the listed ways gives nullopt rather than defaults, so a caller can tell damage from an
// incomplete record.
TEST(SettingsFileTest, ReadsDefaultsForMissingKeysAndRefusesADamagedFile) {
  struct Case {
    std::string text;
    std::optional<Settings> expected;
  };
  // The first three rows are accepted: {"notifications":false} keeps the other two fields at their
  // defaults, and "future" is skipped. The rest are refused in turn for a string where a boolean
  // belongs, a repeated key, a missing closing brace, text after the object, and an empty file.
  const std::vector<Case> cases = {
      {R"({"notifications":false})", Settings{.notifications = false}},
      {R"({"autostart":true,"future":[1,2]})", Settings{.autostart = true}},
      {"{}", Settings{}},
      {R"({"notifications":"false"})", std::nullopt},
      {R"({"notifications":true,"notifications":false})", std::nullopt},
      {R"({"notifications":true)", std::nullopt},
      {R"({"notifications":true} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    write_file(sandbox / "settings.json", c.text);
    EXPECT_EQ(app::read_settings_file(sandbox.path()), c.expected) << c.text;
  }
}

// set_setting with a UI thread of its own, a recording shortcut facility and a start-at-login
// entry in the sandbox.
class SetSettingTest : public SessionFixture {
 protected:
  void SetUp() override { app_ = make_runtime(); }

  // Runs the command's coroutine to its end and hands back its Result, so tests can check refusals
  // too. Success carries a JSON null, which is why callers compare the value with nullptr.
  Result<json> set(std::string key, bool value) {
    return run(commands::set_setting(*app_, control_, std::move(key), value));
  }
  json settings_json() { return run(commands::get_settings(*app_)).value(); }
  fs::path settings_path() const { return sandbox_ / "config" / "settings.json"; }

  // Members are initialised in the order they are declared: desktop_ has to come before ui_ and
  // shortcut_, which take its UI thread, and control_ after all that it is built from.
  platform::FakeDesktopShell desktop_;
  // The same UI thread seen as its fake type, which gives tests close, pause and queued. The
  // reference cast throws if the shell ever supplies another type.
  platform::FakeUiThread& ui_ = dynamic_cast<platform::FakeUiThread&>(desktop_.ui());
  platform::FakeGlobalShortcut shortcut_{&desktop_.ui()};
  // The entry folder lies inside the sandbox, so switching autostart on in a test leaves the real
  // user's login entries alone.
  std::shared_ptr<app::XdgAutostart> autostart_ =
      std::make_shared<app::XdgAutostart>(sandbox_ / "xdg" / "autostart", "/opt/vessly/vessly");
  commands::SettingsControl control_{desktop_.ui(), shortcut_, autostart_};
  std::shared_ptr<app::Runtime> app_;
};

TEST_F(SetSettingTest, GetSettingsStartsWithTheDefaults) {
  EXPECT_EQ(settings_json(), json::parse(kDefaultsJson));
}

TEST_F(SetSettingTest, NotificationsAreWrittenEvenWhenUnchanged) {
  ASSERT_EQ(set("notifications", false).value(), nullptr);
  EXPECT_EQ(read_file(settings_path()),
            R"({"notifications":false,"shortcut_enabled":false,"autostart":false})");
  EXPECT_EQ(settings_json().at("notifications"), false);

  // With the file gone, its return after setting the same value proves that a write took place; an
  // unchanged value is not a reason to skip it.
  fs::remove(settings_path());
  ASSERT_EQ(set("notifications", false).value(), nullptr);
  EXPECT_TRUE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(sandbox_ / "config" / "settings.tmp"));
}

TEST_F(SetSettingTest, AnUnknownKeyChangesNothing) {
  // Names must match exactly: a capital letter or a trailing space is enough to make a known key
  // unknown.
  for (const std::string key : {"Autostart", "autostart ", "", "theme"}) {
    const Result<json> result = set(key, true);
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().text(), commands::kTextUnknownSetting);
  }
  // The refusal comes before any side effect: no settings file, no login entry, no shortcut
  // registration, and the values in memory stay at their defaults.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(autostart_->entry_path()));
  EXPECT_EQ(shortcut_.register_calls(), 0);
  EXPECT_EQ(settings_json(), json::parse(kDefaultsJson));
}

TEST_F(SetSettingTest, TheShortcutIsGrabbedOnTheUiThreadAndReleasedAgain) {
  const auto combination = platform::parse_shortcut(platform::kClipboardShortcut).value();

  ASSERT_EQ(set("shortcut_enabled", true).value(), nullptr);
  EXPECT_TRUE(shortcut_.is_registered(combination));
  EXPECT_EQ(settings_json().at("shortcut_enabled"), true);
  EXPECT_EQ(app::read_settings_file(sandbox_ / "config")->shortcut_enabled, true);

  ASSERT_EQ(set("shortcut_enabled", false).value(), nullptr);
  EXPECT_FALSE(shortcut_.is_registered(combination));
  EXPECT_EQ(settings_json().at("shortcut_enabled"), false);
  // Switching on registers once and switching off unregisters once, with no extra attempts in
  // between.
  EXPECT_EQ(shortcut_.register_calls(), 1);
  EXPECT_EQ(shortcut_.unregister_calls(), 1);
  EXPECT_EQ(shortcut_.calls_off_ui_thread(), 0);
}

TEST(ShortcutPressTest, EachPressSendsOnceAndAReleaseNothing) {
  platform::FakeUiThread ui;
  // Atomic because the handler raises it on the UI thread while the test thread reads it.
  std::atomic<int> sends{0};
  platform::FakeGlobalShortcut shortcut(&ui,
                                        platform::clipboard_shortcut_handler([&] { ++sends; }));
  const auto combination = platform::parse_shortcut(platform::kClipboardShortcut).value();
  RuntimeThread runtime;
  // Posts the key event so that the handler runs on the UI thread. The combination and state are
  // copied because the job may run after this call has returned; the shortcut is captured by
  // reference and must outlive the queue.
  auto play = [&](platform::ShortcutState state) {
    ui.post_fn([&shortcut, combination, state] { shortcut.press(combination, state); });
  };
  // Jobs run in order: once this one has run, every key event played before it has too.
  auto settle = [&] {
    // Shared with the posted job, so the flag still exists if the wait gives up before the job has
    // run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ui.post_fn([done] { *done = true; });
    return wait_for([&] { return done->load(); });
  };

  ASSERT_TRUE(runtime.block_on(commands::apply_shortcut_setting(ui, shortcut, true)));
  play(platform::ShortcutState::pressed);
  play(platform::ShortcutState::released);
  play(platform::ShortcutState::pressed);
  ASSERT_TRUE(settle());
  // Three events were played, but only the two presses count.
  EXPECT_EQ(sends.load(), 2);

  // Switched off: a press reaches nothing.
  ASSERT_TRUE(runtime.block_on(commands::apply_shortcut_setting(ui, shortcut, false)));
  play(platform::ShortcutState::pressed);
  ASSERT_TRUE(settle());
  EXPECT_EQ(sends.load(), 2);
  EXPECT_EQ(shortcut.calls_off_ui_thread(), 0);
}

TEST_F(SetSettingTest, ARefusedGrabKeepsTheOldSettingAndFile) {
  // Puts a settings file in place first, so the refused change has known contents to be compared
  // with.
  ASSERT_EQ(set("notifications", false).value(), nullptr);
  const std::string before = read_file(settings_path());
  // The text given here has to come back from the command word for word, since it is what the user
  // gets to read.
  shortcut_.fail_registrations("快捷键 Ctrl+Alt+S 已被其他程序占用");

  const Result<json> result = set("shortcut_enabled", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "快捷键 Ctrl+Alt+S 已被其他程序占用");
  EXPECT_EQ(settings_json().at("shortcut_enabled"), false);
  EXPECT_EQ(read_file(settings_path()), before);

  // The setting is already off at this point, yet asking for off still reaches the unregistration,
  // and its error is returned instead of a silent success.
  shortcut_.fail_unregistrations("无法释放快捷键");
  const Result<json> release = set("shortcut_enabled", false);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().text(), "无法释放快捷键");
}

// With the UI thread closed the grab can't run, so the command has to return an error instead of
// waiting for ever, and the setting stays off.
TEST_F(SetSettingTest, AUiThreadThatHasQuitFailsTheShortcut) {
  ui_.close();
  const Result<json> result = set("shortcut_enabled", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), platform::kTextUiClosed);
  EXPECT_EQ(settings_json().at("shortcut_enabled"), false);
}

TEST_F(SetSettingTest, AutostartWritesAndRemovesTheDesktopEntry) {
  ASSERT_EQ(set("autostart", true).value(), nullptr);
  const std::string entry = read_file(autostart_->entry_path());
  // The newlines at both ends make this match a complete line, so extra arguments or a missing
  // quote would fail it.
  EXPECT_NE(entry.find("\nExec=\"/opt/vessly/vessly\" --minimized\n"), std::string::npos) << entry;
  EXPECT_EQ(settings_json().at("autostart"), true);
  EXPECT_EQ(app::read_settings_file(sandbox_ / "config")->autostart, true);

  ASSERT_EQ(set("autostart", false).value(), nullptr);
  EXPECT_FALSE(fs::exists(autostart_->entry_path()));
  EXPECT_EQ(settings_json().at("autostart"), false);
  // Already gone: still fine.
  ASSERT_EQ(set("autostart", false).value(), nullptr);
}

TEST_F(SetSettingTest, AnEntryThatCannotBeWrittenKeepsTheSetting) {
  // The autostart folder's place is taken by a file.
  fs::create_directories(sandbox_ / "xdg");
  write_file(sandbox_ / "xdg" / "autostart", "not a folder");
  const Result<json> result = set("autostart", true);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("(os error"), std::string::npos) << result.error().text();
  EXPECT_EQ(settings_json().at("autostart"), false);
  // The entry is handled before the settings file, so its failure ends the command with no file
  // written.
  EXPECT_FALSE(fs::exists(settings_path()));
}

// Shows the order of steps: the shortcut is grabbed first, then the file is written. A failed
// write does not undo the grab, so the shortcut stays registered while the setting still reads
// false.
TEST_F(SetSettingTest, AFailedFileWriteKeepsTheSideEffectButNotTheSetting) {
  // The configuration directory cannot be made.
  write_file(sandbox_ / "config", "not a folder");
  const Result<json> result = set("shortcut_enabled", true);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("(os error"), std::string::npos) << result.error().text();
  EXPECT_EQ(settings_json().at("shortcut_enabled"), false);
  EXPECT_TRUE(shortcut_.is_registered(platform::parse_shortcut("Ctrl+Alt+S").value()));
}

// One call waits on the UI thread for its grab while another changes a different setting:
// the second starts from the first's outcome, so both changes survive in memory and on disk.
TEST_F(SetSettingTest, OverlappingCallsDoNotLoseEachOthersChange) {
  ui_.pause();
  // Let the UI thread finish whatever it runs so the pause holds the next job.
  ASSERT_TRUE(wait_for([&] { return ui_.queued() == 0; }));

  // Each coroutine holds its own share of the vector, so it stays valid for one that finishes
  // after the test body has returned early.
  auto results = std::make_shared<std::vector<Result<json>>>();
  // Captures nothing on purpose: a coroutine's parameters are kept in its frame, while captures
  // stay in the lambda object. The app and control are references, so both must outlive the
  // coroutine.
  auto record = [](std::shared_ptr<std::vector<Result<json>>> out, app::Runtime& app,
                   commands::SettingsControl& control, std::string key,
                   bool value) -> boost::asio::awaitable<void> {
    Result<json> outcome = co_await commands::set_setting(app, control, std::move(key), value);
    out->push_back(std::move(outcome));
  };
  boost::asio::co_spawn(thread_.executor(),
                        record(results, *app_, control_, "shortcut_enabled", true),
                        boost::asio::detached);
  // One queued job shows that the first call has posted its grab and is held there. Starting the
  // others only now makes the overlap certain instead of a matter of timing.
  ASSERT_TRUE(wait_for([&] { return ui_.queued() == 1; }));
  boost::asio::co_spawn(thread_.executor(),
                        record(results, *app_, control_, "notifications", false),
                        boost::asio::detached);
  boost::asio::co_spawn(thread_.executor(), record(results, *app_, control_, "autostart", true),
                        boost::asio::detached);
  ui_.resume();

  ASSERT_TRUE(wait_for([&] {
    // The size is read from a coroutine through run instead of straight from the test thread, as
    // the vector has no lock. Once it is 3, every call has pushed its outcome and the vector can
    // be read directly.
    return run([](std::shared_ptr<std::vector<Result<json>>> out)
                   -> boost::asio::awaitable<std::size_t> { co_return out->size(); }(results)) == 3;
  }));
  for (const auto& result : *results) EXPECT_TRUE(result) << result.error().text();
  const json expected =
      json::parse(R"({"notifications":false,"shortcut_enabled":true,"autostart":true})");
  EXPECT_EQ(settings_json(), expected);
  // Had the notifications call worked from a copy taken before the grab finished, its write would
  // have put shortcut_enabled back to false.
  EXPECT_EQ(read_file(settings_path()),
            R"({"notifications":false,"shortcut_enabled":true,"autostart":true})");
}

TEST(AutostartEntryTest, QuotesTheProgramPathForTheExecLine) {
  struct Case {
    std::string program;
    std::string exec;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a double quote, backtick,
  // dollar or backslash, then the entry's string rules double every backslash. So " becomes \" and
  // then \\", and a single backslash becomes two and then four. A percent sign is doubled because
  // Exec uses it for field codes; a space needs only the quotes.
  const std::vector<Case> cases = {
      {"/usr/bin/vessly", R"(Exec="/usr/bin/vessly" --minimized)"},
      {"/home/a b/vessly", R"(Exec="/home/a b/vessly" --minimized)"},
      {"/opt/100%/v", R"(Exec="/opt/100%%/v" --minimized)"},
      {R"(/opt/"q"/$HOME/`x`)", R"(Exec="/opt/\\"q\\"/\\$HOME/\\`x\\`" --minimized)"},
      {R"(/opt/back\slash)", R"(Exec="/opt/back\\\\slash" --minimized)"},
  };
  for (const Case& c : cases) {
    const std::string text = app::autostart_entry_text(c.program);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check: the group header must be the first line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=app.vessly.client\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
  }
}

TEST(AutostartEntryTest, RefusesAProgramPathAnEntryCannotCarry) {
  Sandbox sandbox;
  // A relative path would depend on the directory the session starts in, and a newline would end
  // the Exec line early. Both are refused before the entry file appears.
  for (const std::string program : {"relative/vessly", "/opt/new\nline"}) {
    app::XdgAutostart autostart(sandbox / "autostart", program);
    EXPECT_FALSE(autostart.set_enabled(true)) << program;
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
  }
}

TEST(AutostartEntryTest, LivesBesideTheConfigurationDirectory) {
  struct Case {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // An absolute XDG_CONFIG_HOME wins over HOME; otherwise .config under HOME is used; with neither
  // there is no folder to name and the result is an error.
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart"},
      // A relative XDG value is ignored.
      {"relative", "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the cases can set or drop variables without
    // touching the real ones.
    const app::EnvironmentLookup lookup =
        [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return c.xdg_config_home;
      if (name == "HOME") return c.home;
      return std::nullopt;
    };
    const auto dir = app::XdgAutostart::autostart_dir_from_environment(lookup);
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, fs::path(*c.expected));
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

TEST(ShortcutTextTest, ParsesTheClipboardShortcutAndRefusesBrokenOnes) {
  const auto parsed = platform::parse_shortcut(platform::kClipboardShortcut);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->ctrl);
  EXPECT_TRUE(parsed->alt);
  EXPECT_FALSE(parsed->shift);
  EXPECT_FALSE(parsed->super);
  EXPECT_EQ(parsed->key, "S");
  EXPECT_EQ(platform::shortcut_text(*parsed), "Ctrl+Alt+S");
  // Modifier names ignore case, "control" is accepted for Ctrl, and the key letter is raised to
  // upper case, so both spellings give equal combinations.
  EXPECT_EQ(platform::parse_shortcut("control+ALT+s").value(), *parsed);

  // Refused in turn: nothing at all, an empty part in the middle, an empty key at the end,
  // modifiers without a key, two keys, an empty part at the front, and a key that isn't supported.
  for (const std::string text :
       {"", "Ctrl++S", "Ctrl+Alt+", "Ctrl+Alt", "Ctrl+S+T", "+S", "Ctrl+Alt+#"}) {
    EXPECT_FALSE(platform::parse_shortcut(text)) << text;
  }
}

}  // namespace
}  // namespace vessly::test

// The real program (run_program with its command table, start-up task and background tasks)
// on a private X display and session bus, with the test page embedded in place of the
// interface and steered through tests/desktop/program. Its folders are the sandbox's XDG
// folders; nobody is signed in, so every clipboard send fails with "请先登录". Skipped where
// Xvfb or dbus-daemon is not installed. A picture of the window is kept in the build folder
// (desktop-artifacts/program-window.png beside this suite).

#include "tests/desktop/desktop_suite.hpp"
#include "tests/support/sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

class Program : public DesktopSuite<Program> {
 protected:
  Program() : DesktopSuite("program", "vessly_steered_program") {}

  // Waits until the page has heard `count` of the program's events and returns them all.
  json program_events(Child& child, std::size_t count) {
    return js(child, fmt::format("for (let i = 0; i < 200 && window.programEvents.length < {}; "
                                 "i++) await new Promise(r => setTimeout(r, 25)); "
                                 "return window.programEvents;",
                                 count));
  }
};

TEST_F(Program, StartsWithItsPageUnderThePolicyAndAnswersCommands) {
  auto program = start();
  wait_page(*program);
  const auto window = state(*program);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["width"], 1060);
  EXPECT_EQ(window["height"], 760);
  // Smaller than its minimum it does not get; larger it does.
  program->send("resize 200 300");
  EXPECT_TRUE(wait_for([&] { return state(*program)["width"] != 1060; }, 5s));
  EXPECT_EQ(state(*program)["width"], 360);
  EXPECT_EQ(state(*program)["height"], 560);
  program->send("resize 1060 760");
  EXPECT_TRUE(wait_for([&] { return state(*program)["width"] == 1060; }, 5s));
  // The inline script of the page was refused; the module script ran.
  EXPECT_EQ(js(*program,
               "return [window.moduleScriptRan === true, window.inlineScriptRan === undefined, "
               "window.policyViolations, typeof window.Vessly];"),
            json({true, true, {"script-src-elem"}, "undefined"}));

  // Round trips through the command table, on the UI thread and on the runtime thread.
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(*program, "get_settings"),
            json({{"ok", json::parse(R"({"notifications":true,"shortcut_enabled":false,)"
                                     R"("autostart":false})")}}));
  // The page sees a record's keys in the record's order.
  EXPECT_EQ(js(*program, "return Object.keys(await __nativeBridge.invoke('get_settings'));"),
            json({"notifications", "shortcut_enabled", "autostart"}));
  EXPECT_EQ(invoke(*program, "get_tasks"), json({{"error", "请先登录"}}));
  EXPECT_EQ(invoke(*program, "no_such_command")["error"].is_string(), true);

  const auto picture = keep_snapshot(*program, "program-window.png");
  ASSERT_TRUE(picture);
  EXPECT_GT(fs::file_size(*picture), 2000u);
}

TEST_F(Program, ThePreviewSchemeRefusesPathsOutsideThePreviewFolder) {
  auto program = start();
  wait_page(*program);
  const fs::path preview = fs::canonical(sandbox_.path() / "cache" / "app.vessly.client" / "preview");
  write_file(preview / "1700000000-note.txt", "0123456789");
  write_file(sandbox_.path() / "secret.txt", "secret");
  const auto fetch = [&](const std::string& url, const std::string& options = "{}") {
    return js(*program,
              fmt::format("const r = await fetch({}, {}); return [r.status, await r.text()];",
                          json(url).dump(), options));
  };
  const std::string origin = "preview://localhost";
  EXPECT_EQ(fetch(origin + (preview / "1700000000-note.txt").string()),
            json({200, "0123456789"}));
  EXPECT_EQ(fetch(origin + (preview / "1700000000-note.txt").string(),
                  "{headers: {Range: 'bytes=3-4'}}"),
            json({206, "34"}));
  EXPECT_EQ(fetch(origin + (sandbox_.path() / "secret.txt").string()),
            json({403, "preview file refused"}));
  EXPECT_EQ(fetch(origin + preview.string() + "/..%2F..%2F..%2Fsecret.txt"),
            json({403, "preview file refused"}));
}

TEST_F(Program, ClosingHidesTheWindowAndTheAnswerKeepsOrDestroysIt) {
  auto program = start();
  wait_page(*program);
  program->send("close");
  EXPECT_EQ(program_events(*program, 1),
            json::parse(R"([{"event":"prepare-close","payload":{}}])"));
  auto hidden = state(*program);
  EXPECT_EQ(hidden["exists"], true);
  EXPECT_EQ(hidden["visible"], false);

  // Kept: the hidden page still answers and shows its state unchanged when opened again.
  js(*program, "window.composed = '未发送的文字'; return true;");
  EXPECT_EQ(invoke(*program, "settle_close", {{"preserve", true}}), json({{"ok", nullptr}}));
  EXPECT_EQ(state(*program)["exists"], true);
  program->send("show");
  EXPECT_EQ(js(*program, "return window.composed;"), json("未发送的文字"));

  // Not kept: the window goes, the program stays, and showing makes a new window and page.
  program->send("close");
  EXPECT_EQ(program_events(*program, 2).size(), 2u);
  // The answer cannot reach a page that goes with its window: nobody waits for it.
  js(*program,
     "setTimeout(() => __nativeBridge.invoke('settle_close', {preserve: false}), 50); "
     "return true;");
  EXPECT_TRUE(wait_for([&] { return state(*program)["exists"] == false; }, kAnswerLimit));
  EXPECT_EQ(program->wait_exit(500ms), std::nullopt);
  program->send("show");
  wait_page(*program);
  EXPECT_EQ(js(*program, "return window.composed === undefined;"), json(true));
  EXPECT_EQ(state(*program)["width"], 1060);
}

TEST_F(Program, ASecondLaunchWithSendClipboardReachesTheFirstInstance) {
  auto first = start({"--minimized"});
  EXPECT_EQ(state(*first)["exists"], false);

  // Without the argument a second launch only brings the window forward.
  auto plain = launch();
  EXPECT_EQ(plain->wait_exit(kExitLimit), 0) << plain->output();
  wait_page(*first);
  first->send("hide");
  EXPECT_EQ(invoke(*first, "get_notice"), json({{"ok", nullptr}}));

  auto second = launch({"--send-clipboard"});
  EXPECT_EQ(second->wait_exit(kExitLimit), 0) << second->output();
  EXPECT_EQ(second->take_line("@@ START", 0ms), std::nullopt);
  // The send failed for want of a session: the window is shown and the page told.
  EXPECT_EQ(program_events(*first, 1), json::parse(R"([{"event":"notice","payload":{}}])"));
  EXPECT_EQ(state(*first)["visible"], true);
  EXPECT_EQ(invoke(*first, "get_notice"), json({{"ok", "请先登录"}}));
  EXPECT_EQ(invoke(*first, "get_notice"), json({{"ok", nullptr}}));
  EXPECT_EQ(first->wait_exit(0ms), std::nullopt);
}

TEST_F(Program, StartedWithSendClipboardShowsTheWindowWithTheNoticeWhenTheSendFails) {
  auto program = start({"--send-clipboard"});
  // Hidden at start; the failed send brings the window up, and the notice waits for the page.
  wait_page(*program);
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", "请先登录"}}));
}

TEST_F(Program, TheTrayOpensSendsAndQuits) {
  auto services = start_services();
  auto program = start({"--minimized"});
  ASSERT_TRUE(services->take_line("@@ TRAY-ITEM ", kStartLimit)) << services->output();
  services->send("tray-menu m");
  EXPECT_EQ(services->take_line("@@ TRAY-MENU m ", kAnswerLimit),
            R"(@@ TRAY-MENU m ["打开收件箱","发送剪贴板","退出"])");

  EXPECT_EQ(state(*program)["exists"], false);
  services->send("tray-click open 打开收件箱");
  EXPECT_EQ(services->take_line("@@ CLICKED open", kAnswerLimit), "@@ CLICKED open ok");
  wait_page(*program);
  EXPECT_EQ(state(*program)["visible"], true);

  services->send("tray-click send 发送剪贴板");
  EXPECT_EQ(services->take_line("@@ CLICKED send", kAnswerLimit), "@@ CLICKED send ok");
  EXPECT_EQ(program_events(*program, 1), json::parse(R"([{"event":"notice","payload":{}}])"));
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", "请先登录"}}));

  services->send("tray-click quit 退出");
  EXPECT_EQ(services->take_line("@@ CLICKED quit", kAnswerLimit), "@@ CLICKED quit ok");
  EXPECT_EQ(program->wait_exit(kExitLimit), 0) << program->output();
}

TEST_F(Program, ANotificationClickLeavesItsItemAndTellsThePage) {
  auto services = start_services();
  auto program = start();
  wait_page(*program);
  program->send(R"(notify {"title":"Vessly","body":"收到新内容","item_id":"abc"})");
  const auto shown = services->take_line("@@ NOTIFY ", kAnswerLimit);
  ASSERT_TRUE(shown) << services->output() << program->output();
  const auto notification = json::parse(shown->substr(10));
  program->send("hide");
  services->send(fmt::format("invoke {} default", notification["id"].get<unsigned>()));
  EXPECT_EQ(program_events(*program, 1),
            json::parse(R"([{"event":"content-changed","payload":{"item_id":"abc"}}])"));
  EXPECT_EQ(state(*program)["visible"], true);
}

TEST_F(Program, TheShortcutSendsTheClipboardWhenTheSettingsEnableIt) {
  fs::create_directories(sandbox_.path() / "config" / "app.vessly.client");
  write_file(sandbox_.path() / "config" / "app.vessly.client" / "settings.json",
             R"({"notifications":true,"shortcut_enabled":true,"autostart":false})");
  auto program = start({"--minimized"});
  EXPECT_EQ(state(*program)["exists"], false);
  // The start-up task registers the shortcut once the session restore is done; press until
  // the press is heard (the window comes up with the notice).
  EXPECT_TRUE(wait_for(
      [&] {
        program->send("press-shortcut");
        EXPECT_EQ(program->take_line("@@ PRESSED ", kAnswerLimit), "@@ PRESSED ok");
        return state(*program)["exists"] == true;
      },
      kStartLimit))
      << program->output();
  wait_page(*program);
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", "请先登录"}}));
}

TEST_F(Program, TheSettingSwitchesTheShortcutOnAndOff) {
  auto program = start();
  wait_page(*program);
  const auto press = [&] {
    program->send("press-shortcut");
    EXPECT_EQ(program->take_line("@@ PRESSED ", kAnswerLimit), "@@ PRESSED ok");
  };
  const json on = {{"key", "shortcut_enabled"}, {"value", true}};
  const json off = {{"key", "shortcut_enabled"}, {"value", false}};
  EXPECT_FALSE(invoke(*program, "set_setting", on).contains("error"));
  press();
  EXPECT_EQ(program_events(*program, 1), json::parse(R"([{"event":"notice","payload":{}}])"));
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", "请先登录"}}));

  EXPECT_FALSE(invoke(*program, "set_setting", off).contains("error"));
  press();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js(*program, "return window.programEvents.length;"), json(1));
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", nullptr}}));
}

TEST_F(Program, AShortcutHeldByAnotherProgramIsRefusedWithItsText) {
  auto other = launch_harness({"--minimized"}, sandbox_.path() / "other", app_id_ + ".other");
  ASSERT_TRUE(other->take_line("@@ START ", kStartLimit)) << other->output();
  other->send("grab-shortcut Ctrl+Alt+S");
  ASSERT_EQ(other->take_line("@@ GRABBED", kAnswerLimit), "@@ GRABBED ok") << other->output();

  auto program = start();
  wait_page(*program);
  EXPECT_EQ(invoke(*program, "set_setting", {{"key", "shortcut_enabled"}, {"value", true}}),
            json({{"error", "快捷键已被其他程序占用"}}));
  EXPECT_EQ(invoke(*program, "get_settings")["ok"]["shortcut_enabled"], false);
}

TEST_F(Program, SigtermAndSigintEndItWithStatusZero) {
  for (const int number : {SIGTERM, SIGINT}) {
    auto program = start({"--minimized"});
    program->signal(number);
    EXPECT_EQ(program->wait_exit(kExitLimit), 0) << "signal " << number << "\n"
                                                 << program->output();
  }
}

}  // namespace
}  // namespace vessly::test::desktop

// The interface in the real program on a private X display: signing in against the local
// account server, the application frame, and the way back to the sign-in screen when the
// server ends the session. Driven by scripts evaluated in the page, as a user's typing and
// clicks would. Skipped where Xvfb or dbus-daemon is not installed.
//
// Pictures of the sign-in screen and of the frame, at the window's default size and at a
// phone's, are kept beside this suite: desktop-artifacts/signin-*.png and frame-*.png.

#include "tests/desktop/desktop_suite.hpp"
#include "tests/desktop/signin_window_size.hpp"
#include "tests/support/account_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

// How long a script waits in the page for what it expects, and how long the suite waits for the
// script's answer (longer, so that the page's own time-out is the one reported).
constexpr int kPageWaitMs = 20000;
constexpr auto kScriptAnswerLimit = 40s;

constexpr std::string_view kUser = "mira";
constexpr std::string_view kPassword = "orchard-lantern-7";
constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";

// Defined in front of every script: waits until `test()` gives a truthy value and returns
// it, or fails with `what` after `ms`.
constexpr std::string_view kUntil =
    "const until = async (what, test, ms) => {"
    "  const end = Date.now() + ms;"
    "  for (;;) {"
    "    const value = test();"
    "    if (value) return value;"
    "    if (Date.now() > end) throw new Error('timed out waiting for ' + what);"
    "    await new Promise((done) => setTimeout(done, 50));"
    "  }"
    "};"
    "const text_of = (selector) => {"
    "  const element = document.querySelector(selector);"
    "  return element ? element.textContent.trim() : null;"
    "};"
    // Two frames: the page has been laid out and painted after the last change.
    "const painted = () => new Promise((done) =>"
    "  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

// Types into the sign-in form's fields (by name) as a user would, then presses its button.
std::string fill_and_submit(const json& fields) {
  return fmt::format(
      "const form = await until('the sign-in form', () => document.querySelector('form.login-card'), {});"
      "for (const [name, value] of Object.entries({})) {{"
      "  const input = form.querySelector(`input[name=\"${{name}}\"]`);"
      "  if (!input) throw new Error('no field ' + name);"
      "  input.focus();"
      "  input.value = value;"
      "  input.dispatchEvent(new Event('input', {{bubbles: true}}));"
      "}}"
      // The screen takes what was typed before the button is pressed, as between keystrokes.
      "await painted();"
      "form.querySelector('button[type=\"submit\"]').click();"
      "return true;",
      kPageWaitMs, fields.dump());
}

// Every script of this suite runs with the helpers of kUntil.
class SignInFlow : public DesktopSuite<SignInFlow> {
 protected:
  SignInFlow() : DesktopSuite("signin", "vessly_steered_interface", kScriptAnswerLimit, kUntil) {}

  // The program with the interface, its folders in this test's sandbox, once its page has
  // loaded.
  std::unique_ptr<Child> start_program() {
    auto child = launch();
    EXPECT_TRUE(child->take_line(kStartPage, kStartLimit)) << child->output();
    return child;
  }

  // Sets the window's size and waits until the page has been laid out at it.
  void resize(Child& child, int width, int height) {
    const std::string failure = resize_window_of(child.pid(), desktop_->display(), width, height);
    ASSERT_EQ(failure, "") << "the window was not resized";
    EXPECT_EQ(js(child, fmt::format("await until('the new size', () => innerWidth === {} && "
                                    "innerHeight === {}, {}); await painted(); return true;",
                                    width, height, kPageWaitMs)),
              json(true))
        << "the page did not take the size " << width << "x" << height;
  }

  // A picture of the page once its entrance animations (page, toast) have ended, kept under
  // `name`.
  void keep_picture(Child& child, const std::string& name) {
    EXPECT_EQ(js(child,
                 "await Promise.all(document.getAnimations()"
                 "  .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)"
                 "  .map((a) => a.finished.catch(() => null)));"
                 "await painted(); return true;"),
              json(true));
    const auto picture = keep_snapshot(child, name);
    ASSERT_TRUE(picture);
    EXPECT_GT(fs::file_size(*picture), 0u) << *picture;
  }

  // Both pictures of the current screen: at the default window size and at a phone's.
  void keep_pictures(Child& child, const std::string& screen) {
    resize(child, 1060, 760);
    keep_picture(child, screen + "-1060x760.png");
    resize(child, 400, 700);
    keep_picture(child, screen + "-400x700.png");
    resize(child, 1060, 760);
  }
};

TEST_F(SignInFlow, SignsInShowsTheFrameAndReturnsToSignInWithItsBannerWhenTheServerEndsTheSession) {
  AccountServer server;
  server.create_user(std::string(kUser), std::string(kPassword));
  auto program = start_program();

  // Nobody is signed in: after loading, the sign-in screen in its first mode.
  EXPECT_EQ(js(*program, fmt::format("await until('the sign-in screen', () => "
                                     "document.querySelector('form.login-card'), {});"
                                     "return [text_of('.login-card h2'), "
                                     "text_of('.login-submit'), document.title];",
                                     kPageWaitMs)),
            json({"连接你的空间", "登录", "Vessly"}));
  // The page records the session's events the program sends from here on.
  EXPECT_EQ(js(*program,
               "window.__seenEvents = [];"
               "for (const name of ['session-expired', 'notice', 'content-changed']) {"
               "  await window.__nativeBridge.listen(name, (e) => window.__seenEvents.push(e));"
               "}"
               "return true;"),
            json(true));
  // The built interface runs under the page's policy: its styles applied, the logo loaded.
  EXPECT_EQ(js(*program,
               "const logo = document.querySelector('.login-logo');"
               "await until('the logo', () => logo.complete, 5000);"
               "return [logo.naturalWidth > 0, getComputedStyle(document.body).fontSize];"),
            json({true, "15px"}));
  keep_pictures(*program, "signin");

  // A wrong password: the server's refusal is shown and the screen stays.
  ASSERT_EQ(js(*program, fill_and_submit({{"server", server.base_url()},
                                          {"username", kUser},
                                          {"password", "not-the-password"}})),
            json(true));
  const json refused = js(*program, fmt::format("return await until('the error line', () => "
                                                "text_of('.form-error'), {});",
                                                kPageWaitMs));
  EXPECT_TRUE(refused.is_string() && !refused.get<std::string>().empty()) << refused;
  EXPECT_EQ(js(*program, "return [!!document.querySelector('form.login-card'), "
                         "document.querySelector('input[name=\"password\"]').value];"),
            json({true, "not-the-password"}));

  // The right one: the frame with the account's name, the inbox and the footer.
  ASSERT_EQ(js(*program, fill_and_submit({{"password", kPassword}})), json(true));
  EXPECT_EQ(js(*program, fmt::format("await until('the frame', () => "
                                     "document.querySelector('.app-frame'), {});"
                                     "return [text_of('.page-title'), "
                                     "text_of('.account-text strong'), text_of('.avatar'), "
                                     "text_of('.brand-text strong'), text_of('.footer')];",
                                     kPageWaitMs)),
            json({"收件箱", kUser, "M", "Vessly", "优先局域网直连 · 临时保留 10 分钟单文件最大 200 MB"}));
  EXPECT_EQ(js(*program, "return localStorage.getItem('server');"), json(server.base_url()));
  // The page moves between its pages without leaving the frame.
  EXPECT_EQ(js(*program, fmt::format("[...document.querySelectorAll('.nav-item')]"
                                     "  .find((b) => b.textContent.includes('设置')).click();"
                                     "await until('the settings page', () => "
                                     "text_of('.page-title') === '设置', {});"
                                     "[...document.querySelectorAll('.nav-item')]"
                                     "  .find((b) => b.textContent.includes('收件箱')).click();"
                                     "return await until('the inbox', () => "
                                     "text_of('.page-title') === '收件箱', {});",
                                     kPageWaitMs, kPageWaitMs)),
            json(true));
  keep_pictures(*program, "frame");
  // On a phone's width the sidebar is a bar of five buttons at the bottom: no trash, no
  // folder list, no brand and no account badge.
  resize(*program, 400, 700);
  EXPECT_EQ(js(*program,
               "const shown = (e) => !!e && getComputedStyle(e).display !== 'none' && "
               "  e.getBoundingClientRect().width > 0;"
               "const bar = document.querySelector('.sidebar').getBoundingClientRect();"
               "return [[...document.querySelectorAll('.nav-item')].filter(shown)"
               "          .map((b) => b.textContent.trim()),"
               "        ['.folder-list', '.brand', '.account-badge']"
               "          .map((s) => shown(document.querySelector(s))),"
               "        bar.bottom < innerHeight && bar.top > innerHeight / 2];"),
            json::parse(R"([["收件箱","设备","文件夹","我的分享","设置"],[false,false,false],true])"));
  resize(*program, 1060, 760);

  // A password reset elsewhere ends every session of the account on the server.
  const json reset = server.control("POST", "/reset-tokens", {{"username", kUser}});
  const HttpReply replaced = server.api(
      "POST", "/auth/reset", "",
      {{"reset_token", reset.at("token")}, {"password", "orchard-lantern-8"}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;

  // The next server request of the interface meets the server's refusal: the program ends
  // the session locally and tells the page, which returns to the sign-in screen with the
  // banner, the address it signed in with already filled in.
  const json answer =
      js(*program,
         "try {"
         "  await window.__nativeBridge.invoke('api_request', "
         "    {method: 'GET', path: '/folders', body: null});"
         "  return ['answered'];"
         "} catch (error) { return ['refused', String(error)]; }");
  ASSERT_TRUE(answer.is_array() && !answer.empty()) << answer;
  EXPECT_EQ(answer[0], "refused") << answer;
  EXPECT_EQ(js(*program, fmt::format("await until('the sign-in screen', () => "
                                     "document.querySelector('form.login-card') && "
                                     "!document.querySelector('.app-frame'), {});"
                                     "return [text_of('[role=\"alert\"].toast'), "
                                     "document.querySelector('input[name=\"server\"]').value, "
                                     // Two tasks meeting the refusal at once may each tell.
                                     "window.__seenEvents.some((e) => "
                                     "e.event === 'session-expired')];",
                                     kPageWaitMs)),
            json({kSessionExpired, server.base_url(), true}));
  EXPECT_EQ(js(*program, "return window.__seenEvents.find((e) => "
                         "e.event === 'session-expired').payload;"),
            json({{"message", kSessionExpired}}));
  keep_picture(*program, "signin-expired-1060x760.png");
}

}  // namespace
}  // namespace vessly::test::desktop

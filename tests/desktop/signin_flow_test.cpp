// The interface in the real program on a private X display: signing in against the local
// account server, the application frame, and the way back to the sign-in screen when the
// server ends the session. Driven by scripts evaluated in the page, as a user's typing and
// clicks would. Skipped where Xvfb or dbus-daemon is not installed.
//
// Pictures of the sign-in screen and of the frame, at the window's default size and at a
// phone's, are kept beside this suite: desktop-artifacts/signin-*.png and frame-*.png.

#include "tests/desktop/interface_suite.hpp"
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

constexpr std::string_view kUser = "mira";
constexpr std::string_view kPassword = "orchard-lantern-7";
constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";

class SignInFlow : public InterfaceSuite<SignInFlow> {
 protected:
  SignInFlow() : InterfaceSuite("signin") {}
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

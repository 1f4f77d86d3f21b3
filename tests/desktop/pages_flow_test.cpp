// The sidebar's other pages in the real program on a private X display, signed in to the local
// account server as its administrator, with a second device of the same account running in the
// test's process: the devices page with the devices' reported profiles and the LAN search;
// settings whose switches survive a restart on disk; invitations and the administration of
// another account (reset, disable, delete) checked against the server; and a folder's life
// (created, renamed in the web view's own prompt typed into with xdotool, filled, shared with a
// link that curl opens, revoked, deleted into the trash, restored and purged). Skipped where
// Xvfb or dbus-daemon is not installed.
//
// Pictures of each page, at the window's default size and at a phone's, are kept beside this
// suite: desktop-artifacts/devices-*.png, settings-*.png, admin-*.png, folders-*.png,
// folder-*.png, share-*.png, shares-*.png, trash-*.png.

#include "core/lan/identity/identity_files.hpp"
#include "src/app/autostart.hpp"
#include "tests/desktop/interface_suite.hpp"
#include "tests/desktop/other_device.hpp"
#include "tests/support/account_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kAdmin = "demo";
constexpr std::string_view kAdminPassword = "quay-window-31";
constexpr std::string_view kAppDir = "app.vessly.client";
// Waits in the page for the administration's dialog to be drawn.
const std::string kAwaitAdminDialog =
    "await until('the dialog', () => document.querySelector('.admin-dialog'), 5000);"
    "await painted();";
// What the other device's own interface reports as its profile.
const json kOtherProfile = {{"default_name", "客厅平板"},
                            {"platform", "android"},
                            {"os_version", "Android 14"},
                            {"app_version", "0.2.10"},
                            {"addresses", {"192.168.1.41"}}};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PagesFlow : public InterfaceSuite<PagesFlow> {
 protected:
  PagesFlow() : InterfaceSuite("pages") {}

  void SetUp() override {
    InterfaceSuite::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<AccountServer>();
    server_->create_user(std::string(kAdmin), std::string(kAdminPassword), true);
  }

  std::unique_ptr<Child> signed_in_program() {
    auto program = start_program();
    sign_in(*program, server_->base_url(), kAdmin, kAdminPassword);
    return program;
  }

  // After a restart the saved session may open the workspace at once; else sign in again.
  void sign_in_if_asked(Child& program) {
    const json screen = js(program, fmt::format("return await until('a screen', () => "
                                                "document.querySelector('.app-frame') ? 'frame' : "
                                                "document.querySelector('form.login-card') ? "
                                                "'login' : null, {});",
                                                kPageWaitMs));
    if (screen == json("login")) sign_in(program, server_->base_url(), kAdmin, kAdminPassword);
  }

  // Opens the sidebar's page named `label`; true once its title reads `title`.
  json open_page(Child& program, std::string_view label, std::string_view title) {
    return js(program, fmt::format("[...document.querySelectorAll('.nav-item')]"
                                   ".find((b) => b.textContent.includes({0})).click();"
                                   "return !!(await until('the page ' + {1}, () => "
                                   "text_of('.page-title') === {1}, {2}));",
                                   json(label).dump(), json(title).dump(), kPageWaitMs));
  }

  // Presses the button whose text is `text` inside the element `scope` selects.
  static std::string press(std::string_view scope, std::string_view text) {
    return fmt::format(
        "[...document.querySelector({}).querySelectorAll('button')]"
        ".find((b) => b.textContent.trim() === {}).click();",
        json(scope).dump(), json(text).dump());
  }

  // Waits in the page until `selector`'s text is `text`.
  json wait_text(Child& program, std::string_view selector, std::string_view text) {
    return js(program, fmt::format("return !!(await until({0} + ' to read ' + {1}, () => "
                                   "text_of({0}) === {1}, {2}));",
                                   json(selector).dump(), json(text).dump(), kPageWaitMs));
  }

  json wait_toast(Child& program, std::string_view text) {
    return wait_text(program, ".toast", fmt::format("✓ {}", text));
  }

  // Saved text items made on the server by another session of the account.
  void make_saved_texts(const std::vector<std::string>& titles) {
    const std::string token = server_->session_token(std::string(kAdmin));
    for (const auto& title : titles) {
      const HttpReply reply = server_->api(
          "POST", "/items", token,
          {{"client_request_id", "make-" + title}, {"title", title}, {"text", title + " 的内容"}});
      ASSERT_EQ(reply.status / 100, 2) << reply.body;
    }
  }

  // The account's items as the server stores them, by title.
  std::optional<json> server_item(std::string_view title) {
    for (const auto& item : server_->control("GET", "/items")) {
      if (item.value("title", "") == title) return item;
    }
    return std::nullopt;
  }

  // The status of a sign-in with `password` on the account server.
  int login_status(std::string_view user, std::string_view password) {
    return server_->api("POST", "/auth/login", "", {{"username", user}, {"password", password}})
        .status;
  }

  // An account's action confirmed in its dialog; then `result` once the section's message
  // reads `message`.
  static std::string admin_action(std::string_view actions, std::string_view action,
                                  std::string_view confirm, std::string_view message,
                                  std::string_view result) {
    return press(actions, action) + kAwaitAdminDialog + press(".admin-dialog", confirm) +
           fmt::format(
               "return await until('the message', () => "
               "text_of('.account-admin .settings-message') === {} && ({}), {});",
               json(message).dump(), result, kPageWaitMs);
  }

  // Opens the trash and waits for its first card to be `title`.
  static std::string open_trash_with(std::string_view title) {
    return fmt::format(
        "[...document.querySelectorAll('.nav-item')].find((b) => "
        "b.textContent.includes('回收站')).click();"
        "await until('the trash card', () => text_of('.page-title') === '回收站' && "
        "text_of('.item-card .card-title') === {}, {});",
        json(title).dump(), kPageWaitMs);
  }

  // Runs a program of the system to its end; its exit code and what it printed.
  std::pair<int, std::string> run(std::string_view name,
                                  const std::vector<std::string>& arguments) {
    const auto program = find_program(name);
    if (!program) return {-1, fmt::format("{} is not installed", name)};
    Child child(*program, arguments, desktop_->environment(sandbox_.path() / "tools", {}));
    const auto status = child.wait_exit(kAnswerLimit);
    return {status.value_or(-1), child.output()};
  }

  // curl's status code for `url`, the body kept in `body`.
  int fetch(const std::string& url, std::string* body = nullptr) {
    const fs::path file = sandbox_.path() / "fetched";
    fs::remove(file);
    const auto [code, output] =
        run("curl", {"-s", "--noproxy", "*", "-o", file.string(), "-w", "%{http_code}\n", url});
    EXPECT_EQ(code, 0) << output;
    if (body) *body = read_text(file);
    return std::atoi(output.c_str());
  }

  // Types `text` into the prompt the web view shows over the program's window, replacing its
  // proposal, and confirms it with Return, as a keyboard would.
  void answer_prompt(Child& program, const std::string& text) {
    // Xvfb runs no window manager: the window is given the keyboard as one would.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"search", "--sync", "--onlyvisible", "--pid", std::to_string(program.pid()), ".",
              "windowfocus", "--sync", "%1"},
             {"key", "--clearmodifiers", "ctrl+a"},
             {"type", "--delay", "60", text},
             {"key", "--clearmodifiers", "Return"}}) {
      const auto [code, output] = run("xdotool", arguments);
      ASSERT_EQ(code, 0) << arguments.front() << ": " << output;
    }
  }

  // Both pictures of the screen once no toast covers it.
  void keep_clear_pictures(Child& program, const std::string& screen) {
    EXPECT_EQ(js(program, fmt::format("return !!(await until('no toast', () => "
                                      "!document.querySelector('.toast'), {}));",
                                      kPageWaitMs)),
              json(true));
    keep_pictures(program, screen);
  }

  std::unique_ptr<AccountServer> server_;
};

TEST_F(PagesFlow, TheDevicesPageListsTheAccountsDevicesWithTheirReportedProfilesAndSearches) {
  auto program = signed_in_program();
  const fs::path device_root = sandbox_.path() / "device-b";
  OtherDevice device(device_root, server_->base_url(), std::string(kAdmin),
                     std::string(kAdminPassword));
  ASSERT_TRUE(device.signed_in());
  // The other device reports its profile under its own installation's id, as its interface does.
  const auto other_id = lan::load_installation_id(device_root / "data");
  ASSERT_TRUE(other_id) << other_id.error().text();
  const HttpReply reported =
      server_->api("PUT", "/devices/" + *other_id + "/profile",
                   server_->session_token(std::string(kAdmin)), kOtherProfile);
  ASSERT_EQ(reported.status, 200) << reported.body;

  ASSERT_EQ(open_page(*program, "设备", "设备"), json(true));
  const json listed = js(
      *program, fmt::format("const row = await until('the other device', () => "
                            "[...document.querySelectorAll('.registered-device')].find((b) => "
                            "b.querySelector('strong').textContent === '客厅平板'), {});"
                            "return [...row.querySelectorAll('span')].map((s) => s.textContent);",
                            kPageWaitMs));
  // Authorised once the device holds a certificate of the account.
  bool authorized = false;
  for (const auto& entry :
       server_->api("GET", "/devices", server_->session_token(std::string(kAdmin))).json()) {
    if (entry.value("device_id", "") == *other_id) authorized = entry.value("authorized", false);
  }
  EXPECT_EQ(listed, json({fmt::format("Android · {}{}", other_id->substr(0, 8),
                                      authorized ? "" : " · 授权已失效"),
                          "在线（最近上报）"}));

  // This device reports itself as the program describes it.
  const json own =
      js(*program, "return await window.__nativeBridge.invoke('get_device_info', {});");
  ASSERT_TRUE(own.is_object()) << own.dump();
  EXPECT_EQ(own.value("platform", ""), "linux");
  EXPECT_EQ(
      js(*program, fmt::format("return !!(await until('this device', () => "
                               "[...document.querySelectorAll('.registered-device')].find((b) => "
                               "b.textContent.includes({})), {}));",
                               json(own.value("default_name", "")).dump(), kPageWaitMs)),
      json(true));

  // The details of the other device, from its report.
  const json details =
      js(*program,
         "[...document.querySelectorAll('.registered-device')].find((b) => "
         "  b.querySelector('strong').textContent === '客厅平板').click();"
         "const dialog = await until('the details', () => "
         "  document.querySelector('[role=\"dialog\"][aria-label=\"设备详情\"]'), 5000);"
         "await painted();"
         "return Object.fromEntries([...dialog.querySelectorAll('.detail-row')].map((r) => "
         "  [r.querySelector('dt').textContent, r.querySelector('dd').textContent]));");
  EXPECT_EQ(details.value("平台", ""), "Android");
  EXPECT_EQ(details.value("系统版本", ""), "Android 14");
  EXPECT_EQ(details.value("应用版本", ""), "0.2.10");
  EXPECT_EQ(details.value("设备 UUID", ""), *other_id);
  EXPECT_EQ(details.value("内网地址", ""), "192.168.1.41");
  keep_clear_pictures(*program, "device-detail");
  ASSERT_EQ(js(*program, press("[role=\"dialog\"]", "关闭") + "return true;"), json(true));

  // The LAN search: the radar sweeps, and without LAN peers the server route is offered.
  EXPECT_EQ(js(*program, press(".devices-head", "搜索设备") +
                             fmt::format("return await until('the search', () => "
                                         "text_of('.devices-title') === "
                                         "'局域网内未发现设备，可服务器间接传输' && "
                                         "text_of('.results-count'), {});",
                                         kPageWaitMs)),
            json("找到 0 台设备"));

  // The diagnostics of this program: its version, and a LAN side that finds no interface here.
  EXPECT_EQ(js(*program, fmt::format("return await until('the diagnostics', () => "
                                     "text_of('.diagnostics summary'), {});",
                                     kPageWaitMs)),
            json("网络诊断"));
  const json rows = js(*program,
                       "return Object.fromEntries([...document.querySelectorAll("
                       "'.diagnostics-row')].map((r) => "
                       "[r.querySelector('dt').textContent, r.querySelector('dd').textContent]));");
  EXPECT_EQ(rows.value("应用版本", ""), "0.2.10");
  EXPECT_EQ(rows.value("本机地址", ""), "没有可用的 Wi-Fi 或有线地址");
  EXPECT_EQ(rows.value("接收监听", ""), "未开启");
  keep_clear_pictures(*program, "devices");
}

TEST_F(PagesFlow, SwitchesAreKeptOnDiskAndAcrossARestart) {
  auto program = signed_in_program();
  ASSERT_EQ(open_page(*program, "设置", "设置"), json(true));
  const std::string switches =
      "[...document.querySelectorAll('.switch-row')].map((r) => "
      "[r.querySelector('strong').textContent, r.querySelector('input').checked])";
  EXPECT_EQ(js(*program, fmt::format("await until('the switches', () => "
                                     "document.querySelectorAll('.switch-row').length === 3, {});"
                                     "return {};",
                                     kPageWaitMs, switches)),
            json::parse(R"([["接收新内容通知",true],["快捷发送",false],["开机启动",false]])"));

  // Each switch as a click would change it, one after another once the last was saved.
  for (const auto* label : {"开机启动", "接收新内容通知"}) {
    EXPECT_EQ(js(*program,
                 fmt::format(
                     "[...document.querySelectorAll('.switch-row')].find((r) => "
                     "r.querySelector('strong').textContent === {}).querySelector('input').click();"
                     "return await until('saved', () => "
                     "text_of('.page-settings > .settings-message') || "
                     "text_of('.page-settings > .inline-error'), {});",
                     json(label).dump(), kPageWaitMs)),
              json("设置已保存"))
        << label;
    ASSERT_EQ(js(*program,
                 "document.querySelector('.page-settings > .settings-message')?.remove();"
                 "return true;"),
              json(true));
  }

  const fs::path config = sandbox_.path() / "config";
  EXPECT_EQ(json::parse(read_text(config / kAppDir / "settings.json"), nullptr, false),
            json::parse(R"({"notifications":false,"shortcut_enabled":false,"autostart":true})"));
  const fs::path entry = config / "autostart" / app::kAutostartEntryName;
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_text(entry).find(std::string(app::kAutostartArgument)), std::string::npos);
  // Another device of the account reported itself; it is named here, for the whole account.
  const std::string token = server_->session_token(std::string(kAdmin));
  const std::string tablet = "2b7f3c9e-5d1a-4e8b-9f60-1a2b3c4d5e6f";
  ASSERT_EQ(server_->api("PUT", "/devices/" + tablet + "/profile", token, kOtherProfile).status,
            200);
  EXPECT_EQ(
      js(*program,
         press(".account-devices", "刷新设备") +
             fmt::format(
                 "const input = await until('the form', () => "
                 "document.querySelector('input[aria-label=\"设备名称 客厅平板\"]'), {0});"
                 "input.focus(); input.value = '  卧室平板 ';"
                 "input.dispatchEvent(new Event('input', {{bubbles: true}}));"
                 "await painted();"
                 "document.querySelector('button[aria-label=\"保存设备名称 客厅平板\"]').click();"
                 "return await until('the name', () => "
                 "text_of('.account-devices .settings-message'), {0});",
                 kPageWaitMs)),
      json("设备名称已保存"));
  std::string saved_name;
  for (const auto& entry : server_->api("GET", "/devices", token).json()) {
    if (entry.value("device_id", "") == tablet) saved_name = entry.value("name", "");
  }
  EXPECT_EQ(saved_name, "卧室平板");
  keep_clear_pictures(*program, "settings");

  // Ended as the tray's quit would and started again: the same switches.
  program->signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(kExitLimit), 0) << program->output();
  program = start_program();
  sign_in_if_asked(*program);
  ASSERT_EQ(open_page(*program, "设置", "设置"), json(true));
  EXPECT_EQ(js(*program, fmt::format("return await until('the saved switches', () => {{"
                                     "  const s = {}; return s.length === 3 && !s[0][1] ? s : null;"
                                     "}}, {});",
                                     switches, kPageWaitMs)),
            json::parse(R"([["接收新内容通知",false],["快捷发送",false],["开机启动",true]])"));

  // Start at login switched off again removes the entry.
  EXPECT_EQ(js(*program, fmt::format("[...document.querySelectorAll('.switch-row')].find((r) => "
                                     "r.querySelector('strong').textContent === '开机启动')"
                                     ".querySelector('input').click();"
                                     "return await until('saved', () => "
                                     "text_of('.page-settings > .settings-message'), {});",
                                     kPageWaitMs)),
            json("设置已保存"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(json::parse(read_text(config / kAppDir / "settings.json"), nullptr, false),
            json::parse(R"({"notifications":false,"shortcut_enabled":false,"autostart":false})"));
}

TEST_F(PagesFlow, AnAdministratorInvitesAnAccountThenResetsDisablesAndDeletesIt) {
  constexpr std::string_view kNewUser = "lin";
  constexpr std::string_view kNewPassword = "river-stones-88";
  constexpr std::string_view kResetPassword = "paper-boats-19";
  auto program = signed_in_program();
  ASSERT_EQ(open_page(*program, "设置", "设置"), json(true));
  // The own account is listed without actions.
  EXPECT_EQ(js(*program, fmt::format("const row = await until('the accounts', () => "
                                     "document.querySelector('.account-row'), {});"
                                     "return [row.querySelector('.account-row-text').textContent, "
                                     "document.querySelectorAll('.account-actions').length];",
                                     kPageWaitMs)),
            json({"demo（你）管理员 · 已启用", 0}));

  // An invitation made here registers a new account elsewhere.
  const json invite =
      js(*program,
         press(".account-admin", "生成邀请") +
             fmt::format("const input = await until('the invitation', () => "
                         "document.querySelector('.secret-box input'), {});"
                         "return [input.value, text_of('.account-admin .settings-message')];",
                         kPageWaitMs));
  ASSERT_TRUE(invite.is_array() && invite.size() == 2) << invite;
  EXPECT_EQ(invite[1], "邀请凭证已生成，7 天内有效，仅可使用一次。");
  EXPECT_EQ(js(*program, press(".account-admin", "复制邀请凭证") +
                             fmt::format("return await until('copied', () => "
                                         "text_of('.account-admin .settings-message') === "
                                         "'邀请凭证已复制。', {});",
                                         kPageWaitMs)),
            json(true));
  if (find_program("xclip")) {
    EXPECT_EQ(run("xclip", {"-selection", "clipboard", "-o"}),
              std::make_pair(0, invite[0].get<std::string>() + "\n"));
  }
  const HttpReply registered =
      server_->api("POST", "/auth/register", "",
                   {{"invite", invite[0]}, {"username", kNewUser}, {"password", kNewPassword}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The new account signed in on its own device.
  const HttpReply device_login =
      server_->api("POST", "/auth/login", "", {{"username", kNewUser}, {"password", kNewPassword}});
  ASSERT_EQ(device_login.status, 200) << device_login.body;
  const std::string device_token = device_login.json().at("token");
  ASSERT_EQ(server_->api("GET", "/auth/me", device_token).status, 200);

  const std::string actions = fmt::format("[aria-label=\"{} 的账号操作\"]", kNewUser);
  ASSERT_EQ(js(*program, press(".account-admin", "刷新账号") +
                             fmt::format("return !!(await until('the new account', () => "
                                         "document.querySelector({}), {}));",
                                         json(actions).dump(), kPageWaitMs)),
            json(true));

  // A password reset, typed twice in the dialog.
  const json reset_dialog = js(
      *program,
      press(actions, "重置密码") +
          fmt::format(
              "const dialog = await until('the dialog', () => "
              "document.querySelector('.admin-dialog'), 5000);"
              "await painted();"
              "const focused = document.activeElement.name;"
              "for (const [name, value] of [['new-password', {0}], ['confirm-password', {0}]]) {{"
              "  const input = dialog.querySelector(`input[name=\"${{name}}\"]`);"
              "  input.focus(); input.value = value;"
              "  input.dispatchEvent(new Event('input', {{bubbles: true}}));"
              "}}"
              "await painted();"
              "return [dialog.getAttribute('aria-label'), focused];",
              json(kResetPassword).dump()));
  EXPECT_EQ(reset_dialog, json({"重置密码 lin", "new-password"}));
  keep_clear_pictures(*program, "admin");
  EXPECT_EQ(js(*program, press(".admin-dialog", "确认重置") +
                             fmt::format("return await until('the message', () => "
                                         "!document.querySelector('.admin-dialog') && "
                                         "text_of('.account-admin .settings-message'), {});",
                                         kPageWaitMs)),
            json("lin 的密码已重置，旧登录和设备信任已失效。"));
  // The device's session is over; only the new password signs in.
  EXPECT_EQ(server_->api("GET", "/auth/me", device_token).status, 401);
  EXPECT_EQ(login_status(kNewUser, kNewPassword), 401);
  EXPECT_EQ(login_status(kNewUser, kResetPassword), 200);

  // Disabled: it cannot sign in.
  EXPECT_EQ(js(*program, admin_action(actions, "停用", "确认停用", "lin 已停用。",
                                      "[...document.querySelectorAll('.account-row')].map((r) => "
                                      "r.querySelector('.account-row-text').textContent)")),
            json({"demo（你）管理员 · 已启用", "lin普通账号 · 已停用"}));
  EXPECT_EQ(login_status(kNewUser, kResetPassword), 403);

  // Deleted: gone from the list and from the server.
  EXPECT_EQ(
      js(*program, admin_action(actions, "删除账号", "确认删除", "lin 的账号及其数据已永久删除。",
                                "document.querySelectorAll('.account-row').length")),
      json(1));
  const HttpReply users =
      server_->api("GET", "/admin/users", server_->session_token(std::string(kAdmin)));
  ASSERT_EQ(users.status, 200);
  EXPECT_EQ(users.json().size(), 1u) << users.body;
}

TEST_F(PagesFlow, AFolderIsMadeRenamedFilledSharedRevokedDeletedRestoredAndPurged) {
  make_saved_texts({"合同", "菜单"});
  auto program = signed_in_program();
  const std::string token = server_->session_token(std::string(kAdmin));

  // Made from the sidebar's form.
  ASSERT_EQ(js(*program,
               "document.querySelector('button[aria-label=\"新建文件夹\"]').click();"
               "await painted();"
               "const input = document.querySelector('.sidebar input[aria-label=\"文件夹名称\"]');"
               "input.focus(); input.value = '工作';"
               "input.dispatchEvent(new Event('input', {bubbles: true}));"
               "await painted();" +
                   press(".sidebar .folder-form", "添加") +
                   fmt::format("return !!(await until('the folder', () => "
                               "text_of('.folder-link') === '工作', {}));",
                               kPageWaitMs)),
            json(true));
  const json folders = server_->api("GET", "/folders", token).json();
  ASSERT_EQ(folders.size(), 1u) << folders;
  const std::string folder_id = folders[0].at("id");

  // Renamed in the web view's own prompt, typed into as a keyboard would.
  ASSERT_EQ(js(*program, fmt::format("document.querySelector('.folder-link').click();"
                                     "await until('the folder page', () => "
                                     "text_of('.page-title') === '工作', {});"
                                     "document.querySelector('.folder-menu').open = true;"
                                     "await painted();"
                                     // The prompt holds the page's script until it is answered.
                                     "setTimeout(() => {}, 0); return true;",
                                     kPageWaitMs,
                                     "[...document.querySelectorAll('.folder-menu button')]"
                                     ".find((b) => b.textContent === '重命名').click()")),
            json(true));
  ASSERT_TRUE(program->take_line("@@ DIALOG prompt 文件夹名称", kAnswerLimit)) << program->output();
  answer_prompt(*program, "项目资料");
  EXPECT_EQ(wait_text(*program, ".page-title", "项目资料"), json(true));
  EXPECT_EQ(server_->api("GET", "/folders", token).json()[0].value("name", ""), "项目资料");

  // Filled by moving a card from the inbox with its folder selector.
  ASSERT_EQ(open_page(*program, "收件箱", "收件箱"), json(true));
  EXPECT_EQ(
      js(*program, fmt::format("const card = await until('the card', () => "
                               "[...document.querySelectorAll('.item-card')].find((c) => "
                               "c.querySelector('.card-title').textContent === '合同'), {0});"
                               "const select = card.querySelector('.folder-select select');"
                               "select.value = {1};"
                               "select.dispatchEvent(new Event('change', {{bubbles: true}}));"
                               "return await until('the move', () => "
                               "[...document.querySelectorAll('.item-card .card-title')]"
                               ".map((e) => e.textContent).join() === '菜单' && 'moved', {0});",
                               kPageWaitMs, json(folder_id).dump())),
      json("moved"));
  ASSERT_EQ(server_item("合同").value_or(json::object()).value("folder_id", ""), folder_id);
  ASSERT_EQ(js(*program, "document.querySelector('.folder-link').click();" +
                             fmt::format("return await until('the folder card', () => "
                                         "text_of('.page-title') === '项目资料' && "
                                         "text_of('.item-card .card-title'), {});",
                                         kPageWaitMs)),
            json("合同"));
  keep_clear_pictures(*program, "folder");

  // Shared with a link that opens the server's share page without signing in.
  const json link =
      js(*program, press(".folder-tools", "分享文件夹") +
                       "await until('the dialog', () => "
                       "document.querySelector('.share-dialog'), 5000);"
                       "await painted();" +
                       press(".share-dialog", "生成链接") +
                       fmt::format("const input = await until('the link', () => "
                                   "document.querySelector('input[aria-label=\"分享链接\"]'), {});"
                                   "return [text_of('.share-dialog .modal-title'), input.value];",
                                   kPageWaitMs));
  ASSERT_TRUE(link.is_array() && link.size() == 2) << link;
  EXPECT_EQ(link[0], "分享文件夹");
  const std::string url = link[1];
  EXPECT_TRUE(url.starts_with(server_->base_url() + "/s/")) << url;
  keep_clear_pictures(*program, "share");
  std::string page;
  EXPECT_EQ(fetch(url, &page), 200);
  EXPECT_NE(page.find("合同"), std::string::npos) << page;
  // "复制链接" puts it on the clipboard, where another program reads it.
  ASSERT_EQ(js(*program, press(".share-dialog", "复制链接") + "return true;"), json(true));
  EXPECT_EQ(wait_toast(*program, "链接已复制"), json(true));
  if (find_program("xclip")) {
    EXPECT_EQ(run("xclip", {"-selection", "clipboard", "-o"}), std::make_pair(0, url + "\n"));
  }
  ASSERT_EQ(js(*program,
               "document.querySelector('button[aria-label=\"关闭分享\"]').click(); return true;"),
            json(true));

  // Revoked on the shares page: the link no longer opens.
  ASSERT_EQ(open_page(*program, "我的分享", "我的分享"), json(true));
  EXPECT_EQ(js(*program, fmt::format("return await until('the share', () => "
                                     "text_of('.share-row .share-text strong'), {});",
                                     kPageWaitMs)),
            json("链接分享"));
  keep_clear_pictures(*program, "shares");
  ASSERT_EQ(js(*program, press(".share-row", "取消分享") + "return true;"), json(true));
  EXPECT_EQ(wait_text(*program, ".share-row .share-state", "已取消"), json(true));
  EXPECT_EQ(wait_toast(*program, "分享已取消"), json(true));
  EXPECT_EQ(fetch(url), 410);

  // Deleted through the deletion dialog: the folder goes, its card into the trash.
  ASSERT_EQ(
      js(*program, "document.querySelector('.folder-link').click();" +
                       fmt::format("await until('the folder page', () => "
                                   "text_of('.page-title') === '项目资料', {});",
                                   kPageWaitMs) +
                       "document.querySelector('.folder-menu').open = true; await painted();" +
                       press(".folder-menu", "删除文件夹") +
                       "const dialog = await until('the dialog', () => "
                       "document.querySelector('[aria-label=\"确认删除\"]'), 5000);"
                       "await painted();"
                       "return [text_of('.modal-title'), text_of('.modal-text')];"),
      json({"删除文件夹？", "项目资料。删除此文件夹及其中内容，内容会移入回收站。"}));
  EXPECT_EQ(js(*program, press("[aria-label=\"确认删除\"]", "确认删除") +
                             fmt::format("return await until('the inbox', () => "
                                         "text_of('.page-title') === '收件箱' && "
                                         "!document.querySelector('.folder-link'), {});",
                                         kPageWaitMs)),
            json(true));
  EXPECT_EQ(wait_toast(*program, "文件夹及内容已移入回收站"), json(true));
  EXPECT_TRUE(server_->api("GET", "/folders", token).json().empty());
  ASSERT_FALSE(server_item("合同").value_or(json::object()).value("deleted_at", json()).is_null());

  // Restored from the trash, back in the inbox.
  ASSERT_EQ(js(*program, open_trash_with("合同") + "return text_of('.item-card .card-title');"),
            json("合同"));
  keep_clear_pictures(*program, "trash");
  EXPECT_EQ(js(*program, press(".item-card", "恢复") +
                             fmt::format("return !!(await until('the empty trash', () => "
                                         "text_of('.empty-state h3') === '回收站是空的', {}));",
                                         kPageWaitMs)),
            json(true));
  EXPECT_EQ(wait_toast(*program, "已恢复"), json(true));
  EXPECT_TRUE(server_item("合同").value_or(json::object()).value("deleted_at", json(1)).is_null());

  // Deleted once more, then purged from the trash for good.
  ASSERT_EQ(open_page(*program, "收件箱", "收件箱"), json(true));
  EXPECT_EQ(js(*program, fmt::format("const card = await until('the card', () => "
                                     "[...document.querySelectorAll('.item-card')].find((c) => "
                                     "c.querySelector('.card-title').textContent === '合同'), {});"
                                     "card.querySelector('button[aria-label=\"删除\"]').click();"
                                     "await until('the dialog', () => "
                                     "document.querySelector('[aria-label=\"确认删除\"]'), 5000);",
                                     kPageWaitMs) +
                             press("[aria-label=\"确认删除\"]", "确认删除") +
                             fmt::format("return !!(await until('the toast', () => "
                                         "text_of('.toast') === '✓ 已移入回收站', {}));",
                                         kPageWaitMs)),
            json(true));
  ASSERT_EQ(js(*program, open_trash_with("合同") + press(".item-card", "永久删除") +
                             "await until('the dialog', () => "
                             "document.querySelector('[aria-label=\"确认删除\"]'), 5000);" +
                             press("[aria-label=\"确认删除\"]", "确认删除") +
                             fmt::format("return !!(await until('the empty trash', () => "
                                         "text_of('.empty-state h3') === '回收站是空的', {}));",
                                         kPageWaitMs)),
            json(true));
  EXPECT_EQ(wait_toast(*program, "已永久删除"), json(true));
  EXPECT_FALSE(server_item("合同"));
  EXPECT_TRUE(server_item("菜单"));

  // The folders page with nothing left to sort.
  ASSERT_EQ(open_page(*program, "文件夹", "文件夹"), json(true));
  EXPECT_EQ(wait_text(*program, ".folders-empty", "创建文件夹，把需要保留的内容归类。"),
            json(true));
  keep_clear_pictures(*program, "folders");
}

}  // namespace
}  // namespace vessly::test::desktop

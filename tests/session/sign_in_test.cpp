// Sign-in, registration, password reset, a refused session and sign-out against the local
// account server, over http and over https (a test authority trusted through SSL_CERT_FILE),
// and the restore of a sign-in after a restart.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "src/app/paths.hpp"
#include "src/session/restore.hpp"
#include "src/session/saved_login.hpp"
#include "src/session/session_expiry.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/session/tls_account_server.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using session::ConnectRequest;
using session::SessionInfo;

// new_user gives its accounts this password and login_request uses it by default, so a test passes
// a password only when it wants a different one.
constexpr char kPassword[] = "correct horse battery";

// Leaves invite and reset_token at their defaults; the mode text tells the sign-in which of the
// three ways to take.
ConnectRequest login_request(std::string server, std::string username,
                             std::string password = kPassword) {
  ConnectRequest request;
  request.server = std::move(server);
  request.username = std::move(username);
  request.password = std::move(password);
  request.mode = "login";
  return request;
}

// Registers with kPassword as well, so login_request's default would fit the new account too.
ConnectRequest register_request(std::string server, std::string username, std::string invite) {
  ConnectRequest request;
  request.server = std::move(server);
  request.username = std::move(username);
  request.password = kPassword;
  request.invite = std::move(invite);
  request.mode = "register";
  return request;
}

// The reset token alone decides which account is signed in. The username here is a placeholder, so
// a test that finds the real name in the reply knows it came from the token.
ConnectRequest reset_request(std::string server, std::string reset_token, std::string password) {
  ConnectRequest request;
  request.server = std::move(server);
  // Not sent in this mode.
  request.username = "nobody-in-particular";
  request.password = std::move(password);
  request.reset_token = std::move(reset_token);
  request.mode = "reset";
  return request;
}

// One account server serves the whole suite, so accounts, the request log and armed faults outlive
// a single test. Tests therefore use fresh account names, clear the log before reading it and deal
// with the faults they arm.
class SignInTest : public SessionFixture {
 protected:
  // GoogleTest calls this once before the suite's first test, so the server starts only when the
  // suite really runs, not when the program loads.
  static void SetUpTestSuite() { account_ = new AccountServer(); }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }

  // A new account on the server; returns its name.
  std::string new_user(const std::string& stem = "user") {
    // Part of a fresh UUID keeps names apart on the shared server: "alice" becomes "alice-" plus
    // eight hex digits, so two tests or repeated runs do not ask for the same account.
    const std::string name = stem + "-" + new_uuid_v4().substr(0, 8);
    account_->create_user(name, kPassword);
    return name;
  }

  // Runs the sign-in coroutine to its end through the fixture, so a test gets a finished Result
  // and can check state at once.
  Result<SessionInfo> connect(app::Runtime& app, ConnectRequest request) {
    return run(session::connect(app, std::move(request)));
  }

  // Reads the fixture's own store_ only; a test that gives a runtime another store must peek into
  // that one itself. A missing entry and text that does not parse both come back as nullopt, so an
  // assertion on the result covers both.
  std::optional<session::Saved> saved_login() const {
    auto text = store_->peek("active-session");
    if (!text) return std::nullopt;
    auto saved = session::parse_saved(*text);
    if (!saved) return std::nullopt;
    return *saved;
  }

  // Waits until the server has seen a request for `path` (under /api/v1).
  static bool server_saw(const std::string& method, const std::string& path) {
    // The log is fetched again on every poll, since a request sent in the background may arrive
    // late. It also holds requests of earlier tests until it is deleted, so clear it before the
    // action under test or an old entry will match.
    return wait_for([&] {
      for (const auto& request : account_->control("GET", "/requests")) {
        // The defaults make an entry without these keys a mismatch instead of an exception.
        if (request.value("method", "") == method &&
            request.value("path", "") == "/api/v1" + path) {
          return true;
        }
      }
      return false;
    });
  }

  // GoogleTest builds a new fixture object for each test, so only a static member can carry the
  // server from one to the next.
  static AccountServer* account_;
};

AccountServer* SignInTest::account_ = nullptr;

TEST_F(SignInTest, SignsInWithAPasswordSavesTheLoginAndStartsTheRuntime) {
  const std::string name = new_user("alice");
  auto app = make_runtime();

  // Spaces in front, a slash, a space and a newline behind: the result must still be the plain
  // base URL, in the returned info, the saved login and the running session alike.
  Result<SessionInfo> info =
      connect(*app, login_request("  " + account_->base_url() + "/ \n", name));

  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->server, account_->base_url());
  EXPECT_EQ(info->user.at("username"), name);
  EXPECT_TRUE(info->user.at("id").is_string());
  EXPECT_TRUE(info->user.contains("device_id"));
  EXPECT_TRUE(info->remembered);
  // The warning is empty exactly when the login could be stored; the test with the refusing store
  // shows the opposite pair.
  EXPECT_EQ(info->warning, std::nullopt);

  const auto saved = saved_login();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server, account_->base_url());
  EXPECT_EQ(saved->user, info->user);
  ASSERT_FALSE(saved->token.empty());

  auto running = run(session::current_runtime(*app));
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ((*running)->session().base, account_->base_url());
  // The running session and the saved login must hold the same token, otherwise a restart would
  // resume a different session from the one in use.
  EXPECT_EQ((*running)->session().token, saved->token);
  // The account's directory is derived from the server address and the user's id, not from the
  // username, so both must be passed exactly as the sign-in reported them.
  const fs::path account_dir =
      sandbox_ / "data" /
      app::account_fingerprint(account_->base_url(), info->user.at("id").get<std::string>());
  EXPECT_TRUE(fs::exists(account_dir / "outbox.db"));

  // The interface's form: the four keys in order, every one present.
  const std::string written = session::write_session_info(*info);
  // rfind with position 0 matches only at the start, so 0 means "begins with". Together with the
  // search for the tail below, this pins the key order server, user, remembered, warning.
  EXPECT_EQ(written.rfind(R"({"server":")" + account_->base_url() + R"(","user":{)", 0), 0u)
      << written;
  // An empty warning is written as null; the key is not dropped.
  EXPECT_NE(written.find(R"(},"remembered":true,"warning":null})"), std::string::npos) << written;

  // The session's token works on the server.
  auto me = run(api::request_json((*running)->session(), "GET", "/auth/me"));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->at("username"), name);
}

TEST_F(SignInTest, RegistersANewAccountWithAnInvitationOnce) {
  const std::string invite = account_->control("POST", "/invites").at("token");
  const std::string name = "newcomer-" + new_uuid_v4().substr(0, 8);
  auto app = make_runtime();

  Result<SessionInfo> info = connect(*app, register_request(account_->base_url(), name, invite));

  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->user.at("username"), name);
  // Taken before the refused attempts, so the pointer comparison at the end can show that the very
  // same runtime is still in place.
  auto running = live(*app);

  // The invitation is used up; an empty one is sent as it is and refused by the server.
  for (const std::string& refused : {invite, std::string()}) {
    // The new name "-2" is not taken yet, so the refusal can only be about the invitation and not
    // about a duplicate account.
    Result<SessionInfo> again =
        connect(*app, register_request(account_->base_url(), name + "-2", refused));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "邀请凭证无效或已过期");
  }
  EXPECT_EQ(live(*app), running);
  EXPECT_FALSE(running->session_ended());
}

TEST_F(SignInTest, ResetsThePasswordWithAResetTokenAndSignsIn) {
  const std::string name = new_user("forgetful");
  const std::string reset =
      account_->control("POST", "/reset-tokens", {{"username", name}}).at("token");
  auto app = make_runtime();

  Result<SessionInfo> info =
      connect(*app, reset_request(account_->base_url(), reset, "a brand new password"));

  ASSERT_TRUE(info) << info.error().text();
  // The request carried only a placeholder name, so this name was found through the reset token.
  EXPECT_EQ(info->user.at("username"), name);
  // The new password is the one that works now.
  auto app2 = make_runtime(sandbox_ / "second");
  // A second runtime with its own directory tries the old password first and then the new one,
  // which also shows that a refused attempt does not block the next.
  Result<SessionInfo> old_password = connect(*app2, login_request(account_->base_url(), name));
  ASSERT_FALSE(old_password);
  EXPECT_EQ(old_password.error().text(), "用户名或密码错误");
  EXPECT_TRUE(connect(*app2, login_request(account_->base_url(), name, "a brand new password")));
}

TEST_F(SignInTest, FailedSignInsLeaveTheRunningSessionAndTheSavedLoginAsTheyWere) {
  const std::string name = new_user("steady");
  auto app = make_runtime();
  ASSERT_TRUE(connect(*app, login_request(account_->base_url(), name)));
  auto running = live(*app);
  // The raw text is kept, not the parsed login, so even a rewrite that changed only the formatting
  // would be noticed below.
  const auto saved_text = store_->peek("active-session");

  // A case without a fault meets the server as it normally behaves; the others replace the reply
  // on one path.
  struct Case {
    std::string name;
    ConnectRequest request;
    std::optional<nlohmann::json> fault;  // armed on the server before the attempt
    std::string expected;
  };
  // Differs from a valid request in one capital letter, which shows that the mode is compared
  // exactly.
  ConnectRequest wrong_case_mode = login_request(account_->base_url(), name);
  wrong_case_mode.mode = "Login";
  // Both the address and the mode are wrong here. The expected text is the address error, which
  // fixes the order of the checks: address first, then mode.
  ConnectRequest bad_address_and_mode = login_request("ftp://127.0.0.1", name);
  bad_address_and_mode.mode = "nonsense";
  // Taken from the validator itself, so the test stays right if the wording changes.
  const std::string address_text = api::validate_server_url("ftp://127.0.0.1", "").error().text();
  // The cases stop the sign-in at different stages: before anything is sent, at the login reply,
  // and at the account request after a login that succeeded. The last of these matters most,
  // because a token has been issued by then and must still not replace the saved one.
  const Case cases[] = {
      {"wrong password", login_request(account_->base_url(), name, "wrong password"), std::nullopt,
       "用户名或密码错误"},
      {"mode in another letter case", wrong_case_mode, std::nullopt, "登录方式无效"},
      {"refused address before a wrong mode", bad_address_and_mode, std::nullopt, address_text},
      {"token that is a number", login_request(account_->base_url(), name),
       nlohmann::json({{"path", "/auth/login"}, {"status", 200}, {"body", {{"token", 5}}}}),
       "登录响应无效"},
      {"reply without a token", login_request(account_->base_url(), name),
       nlohmann::json({{"path", "/auth/login"}, {"status", 200}, {"body", {{"ok", true}}}}),
       "登录响应无效"},
      {"refusal with a message", login_request(account_->base_url(), name),
       nlohmann::json(
           {{"path", "/auth/login"}, {"status", 401}, {"body", {{"message", "服务器维护中"}}}}),
       "服务器维护中"},
      {"account request failing", login_request(account_->base_url(), name),
       nlohmann::json({{"path", "/auth/me"}, {"status", 500}, {"empty", true}}),
       "发送失败，请检查服务器状态"},
      {"server down", login_request("http://127.0.0.1:9", name), std::nullopt,
       "网络不可用，恢复后自动重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) account_->control("POST", "/faults", *c.fault);

    Result<SessionInfo> attempt = connect(*app, c.request);

    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().text(), c.expected);
    // Compares pointers: an equal session in a new runtime would not be enough.
    EXPECT_EQ(live(*app), running);
    EXPECT_FALSE(running->session_ended());
    EXPECT_EQ(store_->peek("active-session"), saved_text);
  }
  // The server is shared by the suite, so a fault left armed here could hit a later test.
  account_->control("DELETE", "/faults");
}

TEST_F(SignInTest, AnotherSignInStopsThePreviousRuntime) {
  auto app = make_runtime();
  ASSERT_TRUE(connect(*app, login_request(account_->base_url(), new_user("first"))));
  // Holding this pointer lets the test question the old runtime after the second sign-in has
  // replaced it.
  auto first = live(*app);
  const std::string second_name = new_user("second");

  Result<SessionInfo> second = connect(*app, login_request(account_->base_url(), second_name));

  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(first->session_ended());
  EXPECT_NE(live(*app), first);
  EXPECT_EQ(saved_login()->user.at("username"), second_name);
}

TEST_F(SignInTest, TwoDevicesOfOneAccountRunSideBySideAndSignOutApart) {
  const std::string name = new_user("twice");
  // Separate stores and separate directories make two runtimes in one process behave like two
  // machines.
  auto laptop_store = std::make_shared<platform::FakeCredentialStore>();
  auto desktop_store = std::make_shared<platform::FakeCredentialStore>();
  auto laptop = make_runtime(sandbox_ / "laptop", laptop_store);
  auto desktop = make_runtime(sandbox_ / "desktop", desktop_store);

  ASSERT_TRUE(connect(*laptop, login_request(account_->base_url(), name)));
  ASSERT_TRUE(connect(*desktop, login_request(account_->base_url(), name)));
  auto on_laptop = live(*laptop);
  auto on_desktop = live(*desktop);
  // Each sign-in gets its own token. That is why signing out on the laptop can revoke one session
  // without touching the other.
  EXPECT_NE(on_laptop->session().token, on_desktop->session().token);
  EXPECT_NE(read_file(sandbox_ / "laptop" / "data" / "installation-id"),
            read_file(sandbox_ / "desktop" / "data" / "installation-id"));
  EXPECT_TRUE(laptop_store->peek("active-session"));
  EXPECT_TRUE(desktop_store->peek("active-session"));

  // A weak pointer watches the client without keeping it alive. The test's own strong reference
  // must go as well, or the client could never expire and the wait below would fail.
  std::weak_ptr<http::HttpClient> client = on_laptop->session().client;
  on_laptop.reset();
  run(session::logout(*laptop));
  EXPECT_TRUE(wait_for([&] { return client.expired(); }));

  EXPECT_FALSE(laptop_store->peek("active-session"));
  EXPECT_TRUE(desktop_store->peek("active-session"));
  // The desktop is checked twice: locally its runtime is still current, and on the server its
  // token still works.
  ASSERT_TRUE(run(session::current_runtime(*desktop)));
  auto me = run(api::request_json(on_desktop->session(), "GET", "/auth/me"));
  EXPECT_TRUE(me) << me.error().text();
}

TEST_F(SignInTest, ALoginTheStoreRefusesStillSignsInButIsNotRestoredLater) {
  const std::string name = new_user("forgotten");
  // Set before the sign-in so that saving the login fails. The session must start all the same,
  // with remembered false and a warning for the user.
  store_->set_failure(platform::CredentialOperation::write, Error("store refused"));
  auto app = make_runtime();

  Result<SessionInfo> info = connect(*app, login_request(account_->base_url(), name));

  ASSERT_TRUE(info) << info.error().text();
  EXPECT_FALSE(info->remembered);
  EXPECT_EQ(info->warning, "未能保存登录状态，下次启动需要重新登录");
  stop(*app);

  auto restarted = make_runtime();
  auto restored = run(session::restore_session(*restarted));
  // Two layers: the outer result says that the restore ran without an error, the inner optional
  // whether there was a sign-in to bring back. Here the first holds and the second is empty.
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
}

TEST_F(SignInTest, ARestartRestoresTheSignInFromTheSavedLogin) {
  const std::string name = new_user("returning");
  auto before = make_runtime();
  Result<SessionInfo> signed_in = connect(*before, login_request(account_->base_url(), name));
  ASSERT_TRUE(signed_in);
  // The next runtime uses the same directory and store, so this one is stopped first, as at a real
  // program end.
  stop(*before);

  auto after = make_runtime();
  auto restored = run(session::restore_session(*after));

  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->server, signed_in->server);
  EXPECT_EQ((*restored)->user, signed_in->user);
  EXPECT_TRUE((*restored)->remembered);
  EXPECT_EQ((*restored)->warning, std::nullopt);
  // Asks the server with the restored session, because matching saved data alone would not prove
  // that the token still works.
  auto me = run(api::request_json(live(*after)->session(), "GET", "/auth/me"));
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->at("username"), name);
}

TEST_F(SignInTest, ASessionTheServerRefusesEndsLocallyAndNeedsANewSignIn) {
  const std::string name = new_user("expiring");
  auto app = make_runtime();
  ASSERT_TRUE(connect(*app, login_request(account_->base_url(), name)));
  auto running = live(*app);
  // The server forgets the session (signed out elsewhere).
  ASSERT_EQ(
      account_->api("POST", "/auth/logout", running->session().token, nlohmann::json::object())
          .status,
      204);

  auto refused = run(api::request_json(running->session(), "GET", "/auth/me"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().task_status());
  // This state, not the message, is what marks a refusal that calls for a new sign-in.
  EXPECT_EQ(refused.error().task_status()->state, "needs_login");
  // The request above only reports the refusal. Ending the session is a separate step, which the
  // test starts itself with the runtime concerned.
  run(session::handle_session_expired(*app, running));

  const auto expired = shell_->events_named(app::kEventSessionExpired);
  // Exactly one event, so the interface does not announce the same expiry twice.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload.at("message"), "登录已失效，请重新登录");
  auto gate = run(session::current_runtime(*app));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text(), "登录已失效，请重新登录");
  // Within the same run nothing is restored, yet the saved login stays in the store. It is removed
  // only by the restore after the restart below, so the two checks on the store differ on purpose.
  auto restored = run(session::restore_session(*app));
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_TRUE(store_->peek("active-session"));

  // At the next program start the suspended device does not resume under that token.
  stop(*app);
  auto restarted = make_runtime();
  auto after_restart = run(session::restore_session(*restarted));
  ASSERT_TRUE(after_restart);
  EXPECT_FALSE(*after_restart);
  EXPECT_FALSE(store_->peek("active-session"));

  // A new sign-in lifts the suspension.
  ASSERT_TRUE(connect(*restarted, login_request(account_->base_url(), name)));
  // The marker file stands for the suspension, so its absence shows that the new sign-in has
  // lifted it.
  EXPECT_FALSE(fs::exists(live(*restarted)->lan.suspension_marker));
}

TEST_F(SignInTest, LogoutReturnsBeforeTheServerAnswersAndEndsSignedOut) {
  const std::string name = new_user("leaving");
  auto app = make_runtime();
  ASSERT_TRUE(connect(*app, login_request(account_->base_url(), name)));
  // Token and client are picked up now, because after the logout there is no current runtime to
  // ask.
  const std::string token = live(*app)->session().token;
  std::weak_ptr<http::HttpClient> client = live(*app)->session().client;
  // Without this, a logout sent by an earlier test could satisfy server_saw below.
  account_->control("DELETE", "/requests");
  // The reply is held back for longer than the 1500 ms allowed below, so a logout that waited for
  // the server would fail the test.
  account_->control("POST", "/faults", {{"path", "/auth/logout"}, {"delay", 2}});

  // A steady clock does not jump when the system time is changed.
  const auto began = std::chrono::steady_clock::now();
  run(session::logout(*app));
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_LT(took, std::chrono::milliseconds(1500));
  auto gate = run(session::current_runtime(*app));
  ASSERT_FALSE(gate);
  // Not the text shown after an expired session: signing out by choice leaves a plain "sign in
  // first".
  EXPECT_EQ(gate.error().text(), "请先登录");
  EXPECT_FALSE(store_->peek("active-session"));
  // The revocation still reaches the server, on its own.
  EXPECT_TRUE(server_saw("POST", "/auth/logout"));
  // Seeing the request in the log does not mean that it has been carried out, so the token is
  // tried until the server answers 401.
  EXPECT_TRUE(wait_for([&] { return account_->api("GET", "/auth/me", token).status == 401; }));
  EXPECT_TRUE(wait_for([&] { return client.expired(); }));
}

TEST_F(SignInTest, LogoutWhileSignedOutDeletesTheSavedLoginAndSendsNothing) {
  // The text is no real login, and the logout has to delete the entry regardless.
  store_->seed("active-session", "left over");
  auto app = make_runtime();
  account_->control("DELETE", "/requests");

  run(session::logout(*app));

  EXPECT_FALSE(store_->peek("active-session"));
  for (const auto& request : account_->control("GET", "/requests")) {
    // The result is 0 only for a path that begins with the API prefix, so other entries in the log
    // do not count against the logout.
    EXPECT_NE(request.value("path", "").rfind("/api/v1/", 0), 0u) << request.dump();
  }
}

TEST_F(SignInTest, LogoutSucceedsLocallyWhenTheServerIsGone) {
  // This test stops its server, which would break the other tests if it were the shared one.
  AccountServer own;
  own.create_user("solo", kPassword);
  auto app = make_runtime();
  ASSERT_TRUE(connect(*app, login_request(own.base_url(), "solo")));
  std::weak_ptr<http::HttpClient> client = live(*app)->session().client;
  own.stop();

  run(session::logout(*app));

  EXPECT_EQ(live(*app), nullptr);
  EXPECT_FALSE(store_->peek("active-session"));
  // The client must be released even though the revocation finds no server; otherwise a failed
  // request would keep it alive.
  EXPECT_TRUE(wait_for([&] { return client.expired(); }));
}

TEST_F(SignInTest, TheCommandArgumentsAreSixTextsReadByName) {
  // The key is "resetToken" while the field is reset_token, so the two spellings have to be
  // matched by the reader.
  nlohmann::json arguments = {{"server", "s"}, {"username", "u"},   {"password", "p"},
                              {"invite", "i"}, {"resetToken", "r"}, {"mode", "login"}};
  auto read = session::read_connect_arguments(arguments);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->reset_token, "r");
  EXPECT_EQ(read->mode, "login");

  nlohmann::json missing = arguments;
  // All six keys are required, even one that the chosen mode does not use: the mode here is
  // "login" and the missing reset token is still an error that names the key.
  missing.erase("resetToken");
  auto without = session::read_connect_arguments(missing);
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().text().find("resetToken"), std::string::npos);

  nlohmann::json number = arguments;
  // The number 5 is refused, not turned into the text "5".
  number["invite"] = 5;
  auto not_text = session::read_connect_arguments(number);
  ASSERT_FALSE(not_text);
  EXPECT_NE(not_text.error().text().find("invite"), std::string::npos);
}

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  // Some of these white-space characters take several bytes, so trimming has to work on whole
  // characters. Bytewise trimming would leave parts of them behind.
  EXPECT_EQ(session::trim_unicode_whitespace(" \t\r\n http://a \xE3\x80\x80\xC2\xA0"), "http://a");
  // The space between x and y stays, since only the ends are trimmed.
  EXPECT_EQ(session::trim_unicode_whitespace("\xE2\x80\x83x y\xE2\x80\xA8"), "x y");
  // Text made of white space alone shrinks to an empty string.
  EXPECT_EQ(session::trim_unicode_whitespace("   "), "");
  // A zero-width space is no white space; a broken sequence is left alone.
  EXPECT_EQ(session::trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(session::trim_unicode_whitespace("x\xC2"), "x\xC2");
}

// --- https ------------------------------------------------------------------------------------

class HttpsSignInTest : public SessionFixture {
 protected:
  // Environment variables belong to the whole process, so the setting would otherwise reach later
  // tests. TearDown also runs after a failed assertion, which a line at the end of the test would
  // not.
  void TearDown() override {
    SessionFixture::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }
};

TEST_F(HttpsSignInTest, SignsInRegistersResetsRestoresAndSignsOutOverHttps) {
  fs::create_directories(sandbox_ / "pki");
  TestCertificates certs(sandbox_ / "pki", {"localhost"}, {"127.0.0.1"});
  // Accounts, an invitation and a reset token, made on the same state over plain http.
  AccountServer preparation;
  preparation.create_user("tls-user", kPassword);
  preparation.create_user("tls-forgetful", kPassword);
  const std::string invite = preparation.control("POST", "/invites").at("token");
  const std::string reset =
      preparation.control("POST", "/reset-tokens", {{"username", "tls-forgetful"}}).at("token");
  preparation.stop();
  // Starts on the state directory of the stopped server, which is how the accounts, the invitation
  // and the reset token made above are known here.
  TlsAccountServer server(preparation.state_dir(), certs.cert_file(), certs.key_file(),
                          sandbox_ / "tls-server.log");
  ASSERT_EQ(server.base_url().rfind("https://localhost:", 0), 0u) << server.base_url();
  auto app = make_runtime();

  // Without the test authority the server is not trusted.
  Result<SessionInfo> untrusted =
      run(session::connect(*app, login_request(server.base_url(), "tls-user")));
  ASSERT_FALSE(untrusted);
  // A refused certificate gives the same text as an unreachable server in the plain http cases.
  EXPECT_EQ(untrusted.error().text(), "网络不可用，恢复后自动重试");

  ::setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  // The same request as before, with only the variable changed. It succeeds in the running
  // process, so the authority is taken up without a restart.
  Result<SessionInfo> login =
      run(session::connect(*app, login_request(server.base_url(), "tls-user")));
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->server, server.base_url());
  EXPECT_EQ(login->user.at("username"), "tls-user");

  Result<SessionInfo> registered =
      run(session::connect(*app, register_request(server.base_url(), "tls-newcomer", invite)));
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(registered->user.at("username"), "tls-newcomer");

  // The third sign-in on this runtime. Each one replaces the saved login, so this account is the
  // one that the restart below brings back.
  Result<SessionInfo> reset_done =
      run(session::connect(*app, reset_request(server.base_url(), reset, "another long password")));
  ASSERT_TRUE(reset_done) << reset_done.error().text();
  EXPECT_EQ(reset_done->user.at("username"), "tls-forgetful");
  stop(*app);

  auto restarted = make_runtime();
  auto restored = run(session::restore_session(*restarted));
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->user.at("username"), "tls-forgetful");
  auto me = run(api::request_json(live(*restarted)->session(), "GET", "/auth/me"));
  ASSERT_TRUE(me) << me.error().text();

  const std::string token = live(*restarted)->session().token;
  std::weak_ptr<http::HttpClient> client = live(*restarted)->session().client;
  run(session::logout(*restarted));
  EXPECT_FALSE(store_->peek("active-session"));
  // Logout returns before the server has answered, so the release of the client serves as the sign
  // that the background revocation is over. Checking the token earlier could still find it valid.
  EXPECT_TRUE(wait_for([&] { return client.expired(); }));
  // The revocation went through over https: the old token is refused now.
  auto checked = api::validate_server_url(server.base_url(), token);
  // After the logout there is no runtime left to lend a session, so one is built from the address
  // and the old token.
  ASSERT_TRUE(checked);
  auto refused = run(api::request_json(*checked, "GET", "/auth/me"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().task_status());
  EXPECT_EQ(refused.error().task_status()->state, "needs_login");
}

}  // namespace
}  // namespace vessly::test

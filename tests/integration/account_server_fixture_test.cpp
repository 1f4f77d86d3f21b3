/*
 * Tests the account server helper against a real child process: it must answer sign-in and API
 * calls on its own port and be gone once stopped or destroyed. Every test starts a server of its
 * own.
 */
#include "tests/support/account_server.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vessly::test {
namespace {

// Signal 0 delivers nothing and only checks the pid. EPERM still means that a process exists, and
// so does a zombie, so a false result shows the child was reaped and not merely ended.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(AccountServerFixture, ServesSignInOnItsPortAndLeavesNoProcessBehind) {
  // Kept outside the block because both are checked after the server is destroyed.
  pid_t pid = -1;
  std::uint16_t port = 0;
  {
    AccountServer server;
    pid = server.pid();
    port = server.port();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(port));

    server.create_user("alice", "correct horse battery");
    const HttpReply login =
        server.request("POST", "/api/v1/auth/login",
                       R"({"password":"correct horse battery","username":"alice"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const auto token = login.json().at("token").get<std::string>();
    ASSERT_FALSE(token.empty());

    const HttpReply me = server.api("GET", "/auth/me", token);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json().at("username"), "alice");

    const HttpReply refused = server.api("GET", "/auth/me", "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json().at("message"), "登录已失效，请重新登录");
  }
  // The destructor reaped the child: the pid no longer names a process and the port is closed.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_THROW(http_request("127.0.0.1", port, "GET", "/api/v1/capabilities"),
               std::runtime_error);
}

TEST(AccountServerFixture, StopEndsTheServerCleanlyAndIsRepeatable) {
  AccountServer server;
  const pid_t pid = server.pid();
  const int status = server.stop();
  // WEXITSTATUS has meaning only after a normal exit; a server killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(process_exists(pid));
  // A child can be waited for only once, so the second call has to return the status kept from the
  // first.
  EXPECT_EQ(server.stop(), status);
}

TEST(AccountServerFixture, ControlCallsGiveJsonAndRefusalsThrow) {
  AccountServer server;
  const auto token = [&] {
    server.create_user("bob", "another password");
    return server.session_token("bob");
  }();
  const HttpReply capabilities = server.api("GET", "/capabilities", token);
  EXPECT_EQ(capabilities.json(), nlohmann::json({{"temporary_transfers", true}}));
  EXPECT_EQ(capabilities.header("content-type"), "application/json; charset=utf-8");
  // The name "bob" is already taken here. control() reports the refusal by throwing, whereas api()
  // returns a reply whose status the caller checks.
  EXPECT_THROW(server.control("POST", "/users", {{"username", "bob"}, {"password", "x"}}),
               std::runtime_error);
}

}  // namespace
}  // namespace vessly::test

// The server client against the local account server.

#include "core/api/server_session.hpp"

#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

namespace vessly::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

Millis since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// GoogleTest builds a new fixture for each test, so no user, fault or file carries over. Members
// are destroyed in reverse order: the server goes first, the runtime thread last.
class AccountServerClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // The added slash means that each session here is made from an address ending in one, so the
  // tests also depend on the check coping with that.
  ServerSession session(const std::string& token) {
    auto made = validate_server_url(server_.base_url() + "/", token);
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }

  // Signs in through the server's own interface and returns the session with its token.
  ServerSession signed_in(const std::string& username) {
    server_.create_user(username, "correct horse");
    const auto reply = run(request_json(session(""), "POST", "/auth/login",
                                        nlohmann::json{{"username", username},
                                                       {"password", "correct horse"}}));
    EXPECT_TRUE(reply) << reply.error().text();
    return session((*reply)["token"].get<std::string>());
  }

  RuntimeThread runtime_;
  test::Sandbox sandbox_;
  test::AccountServer server_;
};

TEST_F(AccountServerClientTest, SignsInAndReadsTheAccount) {
  const ServerSession account = signed_in("alice");

  const auto me = run(request_json(account, "GET", "/auth/me"));

  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ((*me)["username"], "alice");
}

TEST_F(AccountServerClientTest, AWrongPasswordCarriesTheServersMessage) {
  server_.create_user("bob", "correct horse");

  const auto reply = run(request_json(session(""), "POST", "/auth/login",
                                      nlohmann::json{{"username", "bob"}, {"password", "nope"}}));

  ASSERT_FALSE(reply);
  // Compares the whole status, so the state and the server's own message must both come through.
  EXPECT_EQ(reply.error().task_status(), (TaskStatus{kStateNeedsLogin, "用户名或密码错误"}));
}

TEST_F(AccountServerClientTest, ASessionEndedOnTheServerNeedsANewLogin) {
  const ServerSession account = signed_in("carol");

  const auto logout = run(request_json(account, "POST", "/auth/logout"));
  // The session object still holds its token, so the refusal has to come from the server, not from
  // the client.
  const auto me = run(request_json(account, "GET", "/auth/me"));

  ASSERT_TRUE(logout) << logout.error().text();
  // A successful logout yields JSON null, so callers cannot expect an object here.
  EXPECT_TRUE(logout->is_null());
  ASSERT_FALSE(me);
  ASSERT_TRUE(me.error().task_status());
  EXPECT_EQ(me.error().task_status()->state, kStateNeedsLogin);
}

TEST_F(AccountServerClientTest, ASlowServerIsCutOffAtTheDefaultLimit) {
  const ServerSession account = signed_in("dave");
  // The count of 1 uses the fault up on the first request, which leaves the last request of this
  // test undisturbed.
  server_.control("POST", "/faults", {{"path", "/auth/me"}, {"delay", 8}, {"count", 1}});

  const auto start = std::chrono::steady_clock::now();
  const auto me = run(request_json(account, "GET", "/auth/me"));
  const Millis elapsed = since(start);

  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().task_status(), (TaskStatus{kStateWaitingNetwork, kTextNetworkUnavailable}));
  // The bounds bracket a cut-off near five seconds: below 4900 ms the client gave up early, from
  // 7000 ms on the limit did not hold.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 7000ms);
  // The next request goes through on another connection.
  EXPECT_TRUE(run(request_json(account, "GET", "/auth/me")));
}

TEST_F(AccountServerClientTest, ALongPollOutlastsTheDefaultLimit) {
  const ServerSession account = signed_in("erin");

  const auto start = std::chrono::steady_clock::now();
  // wait=6 asks for a reply held beyond the cut-off that the test above expects, so success means
  // that the client allows this request more time.
  const auto events = run(request_json(account, "GET", "/events?after=0&wait=6"));

  ASSERT_TRUE(events) << events.error().text();
  EXPECT_TRUE((*events)["events"].is_array());
  // Proves that the poll was really held; an immediate reply would pass the checks above without
  // touching the limit.
  EXPECT_GE(since(start), 5500ms);
}

// One chunk PUT the way uploads send it: its own limit, the body given, the reply read here.
asio::awaitable<Result<nlohmann::json>> put_chunk(http::HttpRequest request) {
  request.set_timeout(120s);
  Result<http::HttpResponse> sent = co_await http::send(std::move(request));
  // Transport failures, here and while the body is read, become the network-unavailable status. A
  // refusal by the server instead keeps the error that status_from_response gives it.
  if (!sent) co_return network_unavailable_status(sent.error());
  Result<http::HttpResponse> reply = co_await status_from_response(std::move(*sent));
  if (!reply) co_return reply.error();
  Result<std::string> body = co_await reply->read_body(1 << 20);
  if (!body) co_return network_unavailable_status(body.error());
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
  co_return nlohmann::json::parse(*body, nullptr, false);
}

TEST_F(AccountServerClientTest, UploadsAFileInChunksAndDownloadsItAgain) {
  const ServerSession account = signed_in("frank");
  std::string content;
  // The pattern repeats every 251 bytes, and 1,000,000 leaves a remainder of 16 by 251. The second
  // chunk therefore starts with 16 * 7 = 112, not 0, so a chunk read from the start of the file
  // would spoil the comparison at the end.
  for (int i = 0; i < 1'500'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  const fs::path source = sandbox_ / "source.bin";
  test::write_file(source, content);

  const auto upload = run(request_json(account, "POST", "/uploads",
                                       nlohmann::json{{"client_request_id", new_uuid_v4()},
                                                      {"filename", "source.bin"},
                                                      {"mime", "application/octet-stream"},
                                                      {"size_bytes", content.size()},
                                                      {"temporary", false},
                                                      {"title", nullptr},
                                                      {"transfer_id", nullptr}}));
  ASSERT_TRUE(upload) << upload.error().text();
  const std::string id = (*upload)["upload_id"];

  // The first chunk from memory, the second straight from the file.
  http::HttpRequest first =
      build_server_request(account, "PUT", "/uploads/" + id + "?offset=0");
  first.set_body(content.substr(0, 1'000'000));
  const auto after_first = run(put_chunk(std::move(first)));
  http::HttpRequest second =
      build_server_request(account, "PUT", "/uploads/" + id + "?offset=1000000");
  // Begins where the first chunk ends: 1,000,000 + 500,000 gives the 1,500,000 bytes announced as
  // size_bytes.
  http::FileRange rest;
  rest.path = source;
  rest.offset = 1'000'000;
  rest.length = 500'000;
  second.set_file_body(rest);
  const auto after_second = run(put_chunk(std::move(second)));
  // Completing comes after both chunks, since the server can only assemble the item once all
  // announced bytes are there.
  const auto item = run(request_json(account, "POST", "/uploads/" + id + "/complete",
                                     nlohmann::json::object()));

  ASSERT_TRUE(after_first) << after_first.error().text();
  EXPECT_EQ((*after_first)["offset"], 1'000'000);
  ASSERT_TRUE(after_second) << after_second.error().text();
  EXPECT_EQ((*after_second)["offset"], 1'500'000);
  ASSERT_TRUE(item) << item.error().text();
  const std::string item_id = (*item)["id"];

  const fs::path target = sandbox_ / "downloaded.bin";
  const auto downloaded = run(download_item_file(account, "/items/" + item_id + "/download", target));

  ASSERT_TRUE(downloaded) << downloaded.error().text();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 1.5 MB strings on a mismatch.
  EXPECT_TRUE(test::read_file(target) == content);
}

TEST_F(AccountServerClientTest, ADownloadOfAnUnknownItemFailsWithTheServersMessage) {
  const ServerSession account = signed_in("grace");
  const fs::path target = sandbox_ / "x.bin";

  const auto downloaded =
      run(download_item_file(account, "/items/" + new_uuid_v4() + "/download", target));

  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().text(), "内容不存在");
  EXPECT_FALSE(fs::exists(target));
  // Stricter than the line above: a partial download left under some other name would fail here.
  EXPECT_TRUE(fs::is_empty(sandbox_.path()));
}

}  // namespace
}  // namespace vessly::api

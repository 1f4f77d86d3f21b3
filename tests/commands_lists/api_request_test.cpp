/*
 * Checks how api_request guards, sends and post-processes a request made by path and method. Table
 * tests cover the path and method rules on their own; the fixture tests then run whole calls
 * against a test server and look at the reply, the request log and the session. A GET of the items
 * list gets an extra step that caches the page and drops items retired on this device, while other
 * replies pass through. One test uses a raw socket server instead, because it needs to see the
 * exact request line.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/coordinator/coordinator.hpp"
#include "src/commands/api_request.hpp"
#include "tests/commands_lists/lists_fixture.hpp"

namespace vessly::test {
namespace {

using commands::api_request;

// A segment of one or two dots is refused however it is spelled, plain or percent-encoded in
// either case, since it would change the path once resolved. Three dots are an ordinary name, and
// dots in the query do not count. The length limit includes the leading slash: 4096 characters
// pass, 4097 fail. The row with an embedded NUL gives its length, 8, because a plain literal would
// end at the NUL.
TEST(ApiRequestPathTest, AcceptsOnlyPathsThatStayBelowTheApiRoot) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/", true},
      {"/items", true},
      {"/items?inbox=true&q=a/../b", true},  // the query is not resolved
      {"/items/4b0f3c1e-2d5a-4e8f-9c3b-1a2b3c4d5e6f/download", true},
      {"/files/report.v2.pdf", true},
      {"/...", true},
      {"/.well-known", true},
      {"/%2e%2e%2e", true},
      {"/" + std::string(4095, 'a'), true},
      {"", false},
      {"items", false},
      {"//x", false},
      {"/" + std::string(4096, 'a'), false},
      {"/.", false},
      {"/..", false},
      {"/items/..", false},
      {"/items/../auth/me", false},
      {"/items/./x", false},
      {"/items/..?q=1", false},
      {"/%2e%2E/usage", false},
      {"/%2E", false},
      {"/.%2e/usage", false},
      {"/%2e./usage", false},
      {"/items\\..\\auth", false},
      {"/items/a b", false},
      {"/items/a\tb", false},
      {"/items\n", false},
      {std::string("/items\0x", 8), false},
      {"/items\x7f", false},
      {"/items#fragment", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::is_safe_api_path(c.path), c.accepted) << "path: " << c.path;
  }
}

// Follows the HTTP token grammar: case is free and marks such as "-", "_" and "~" are allowed.
// Spaces, line breaks, separators and non-ASCII bytes are refused, as they would break the request
// line.
TEST(ApiRequestMethodTest, AcceptsAnyHttpMethodToken) {
  struct Case {
    std::string method;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"GET", true},  {"get", true},      {"M-SEARCH", true}, {"X_CUSTOM~1", true},
      {"", false},    {"GE T", false},    {"GET\r\n", false}, {"(GET)", false},
      {"G/T", false}, {"G\xc3\xa9T", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::is_method_token(c.method), c.accepted) << "method: " << c.method;
  }
}

// A loopback HTTP server that answers one request with a fixed JSON body and keeps the
// request line it read.
class OneShotServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // listening before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit OneShotServer(std::string body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, body = std::move(body)] { serve(body); });
  }
  // The shutdown wakes a thread still waiting in accept4, so the join cannot hang when no client
  // came. The descriptor is closed after the join, while nothing uses it any more.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request_line() {
    std::lock_guard lock(mutex_);
    return request_line_;
  }

 private:
  void serve(const std::string& body) {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line, or until the
    // peer closes or an error occurs.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Stored before the reply is written, so a client that has received the reply finds the
      // request line already set.
      std::lock_guard lock(mutex_);
      request_line_ = head.substr(0, head.find("\r\n"));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_line_;
};

class ApiRequestTest : public SignedInFixture {
 protected:
  Result<nlohmann::json> call(std::string method, std::string path,
                              nlohmann::json body = nullptr) {
    return run(api_request(*app_, std::move(method), std::move(path), std::move(body)));
  }

  std::vector<std::string> item_ids(const nlohmann::json& reply) {
    std::vector<std::string> ids;
    for (const auto& item : reply.at("items")) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }
};

// Each call passes the checks before the one it tests. An empty method with a bad path reports the
// path, a bad method while signed out reports the method, and only a valid pair reaches the
// session check.
TEST_F(ApiRequestTest, ChecksThePathThenTheMethodThenTheSession) {
  auto bad_both = call("", "//x");
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().text(), "请求地址无效");
  auto bad_method = call("GE T", "/usage");
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().text(), "请求方式无效");
  auto signed_out = call("GET", "/usage");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "请先登录");
  EXPECT_TRUE(received("/").empty());
}

TEST_F(ApiRequestTest, ARefusedPathSendsNothingWhileSignedIn) {
  sign_in();
  for (const std::string path : {"/items/../auth/me", "/%2e%2e/auth/me", "/items#x", "items"}) {
    auto r = call("GET", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "请求地址无效");
  }
  EXPECT_TRUE(received("/").empty());
}

TEST_F(ApiRequestTest, SendsTheBodyAndReturnsTheServersJsonOrNullFor204) {
  sign_in();
  auto created = call("POST", "/items", {{"client_request_id", new_uuid_v4()}, {"text", "hi"}});
  ASSERT_TRUE(created) << created.error().text();
  const std::string id = created->at("id").get<std::string>();
  EXPECT_EQ(created->at("text"), "hi");

  auto fetched = call("GET", "/items/" + id);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->at("id"), id);

  auto deleted = call("DELETE", "/items/" + id);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(deleted->is_null());
}

TEST_F(ApiRequestTest, AFailedRequestReturnsTheServersMessage) {
  sign_in();
  fail_next("/usage", 503, "服务器维护中");
  auto busy = call("GET", "/usage");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "服务器维护中");

  // The body is not JSON and so holds no message; the caller gets the general text instead.
  accounts_->control("POST", "/faults", {{"path", "/usage"}, {"status", 400}, {"raw_body", "x"}});
  auto bare = call("GET", "/usage");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "发送失败，请检查服务器状态");
  // Neither ended the session.
  EXPECT_TRUE(call("GET", "/usage"));
}

// The first call passes on the server's own message and raises one event. The second gets a
// different, local message, which shows that the session has ended.
TEST_F(ApiRequestTest, A401EndsTheSessionAndReturnsTheServersMessage) {
  sign_in();
  fail_next("/usage", 401, "会话已撤销");
  auto r = call("GET", "/usage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "会话已撤销");
  ASSERT_EQ(shell_->events_named("session-expired").size(), 1u);
  auto after = call("GET", "/usage");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "登录已失效，请重新登录");
}

TEST_F(ApiRequestTest, ALowerCaseMethodIsSentAsItsOwnTokenWithoutTheItemsStep) {
  // An expired relayed item: the items step would drop it from the page.
  nlohmann::json item = {{"id", new_uuid_v4()},  {"kind", "text"},     {"title", "t"},
                         {"text", "x"},          {"blob_id", nullptr}, {"filename", nullptr},
                         {"size_bytes", 1},      {"folder_id", nullptr}, {"version", 1},
                         {"created_at", 1},      {"updated_at", 1},    {"deleted_at", nullptr},
                         {"transfer_id", new_uuid_v4()}, {"expires_at", 2}};
  const nlohmann::json page = {{"items", {item}}};
  OneShotServer raw(page.dump());
  // A second runtime with its own directory is needed because the fixture's runtime talks to the
  // other test server.
  std::shared_ptr<app::Runtime> other = make_runtime(sandbox_.path() / "raw");
  auto started = start(*other, raw.base_url(), "raw-token", account_value(new_uuid_v4()));
  ASSERT_TRUE(started) << started.error().text();

  auto lower = run(api_request(*other, "get", "/items", nullptr));
  ASSERT_TRUE(lower) << lower.error().text();
  // The expired item is still on the page, so the items step was skipped: it applies to "GET" in
  // capitals, not to "get".
  EXPECT_EQ(*lower, page);
  EXPECT_EQ(raw.request_line(), "get /api/v1/items HTTP/1.1");
}

// The first listing fills the cache as a side effect. Marking one transfer saved then retires its
// item on this device, and the next listing leaves it out although the server still sends it, as
// the selection reply shows.
TEST_F(ApiRequestTest, AnItemsPageIsCachedAndCleanedOfItemsRetiredHere) {
  sign_in();
  const nlohmann::json kept = relayed_text("still here");
  const nlohmann::json saved = relayed_text("saved on this device");
  const nlohmann::json permanent = permanent_text("a permanent note");

  auto first = call("GET", "/items?inbox=true");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(item_ids(*first).size(), 3u);
  EXPECT_TRUE(first->contains("next_cursor"));

  // Both relayed items are in the cache now, with local copies of their texts.
  std::shared_ptr<session::LiveRuntime> runtime = live(*app_);
  Coordinator& coordinator = *runtime->coordinator;
  for (const auto& item : {kept, saved}) {
    auto cached = run(coordinator.cached_server_item(item.at("id").get<std::string>()));
    ASSERT_TRUE(cached && *cached) << item.dump();
  }

  const std::string saved_transfer = saved.at("transfer_id").get<std::string>();
  ASSERT_TRUE(run(coordinator.temporary().mark_transfer_saved(saved_transfer)));

  auto second = call("GET", "/items?inbox=true");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(item_ids(*second),
            (std::vector<std::string>{permanent.at("id").get<std::string>(),
                                      kept.at("id").get<std::string>()}));
  auto plain = call("GET", "/items");
  ASSERT_TRUE(plain);
  EXPECT_EQ(item_ids(*plain), item_ids(*second));

  // Another path is passed on as the server sent it.
  auto selection = call("GET", "/items/selection?inbox=true");
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_EQ(item_ids(*selection).size(), 3u);
}

TEST_F(ApiRequestTest, AnItemsReplyThatIsNoListOfItemsIsReturnedUnchanged) {
  sign_in();
  // The id is a number where items have a string. The extra member shows that the whole reply is
  // kept, not just its list.
  const nlohmann::json odd = {{"items", {{{"id", 5}}}}, {"extra", true}};
  accounts_->control("POST", "/faults", {{"path", "/items"}, {"status", 200}, {"body", odd}});
  auto r = call("GET", "/items");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, odd);
}

TEST_F(ApiRequestTest, ASignOutWhileTheRequestRunsAnswersSignedOut) {
  sign_in();
  hang_next("/usage");
  // Shared with the completion handler, so the promise still exists if a failed assertion ends the
  // test before the request does.
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  boost::asio::co_spawn(thread_.executor(), api_request(*app_, "GET", "/usage", nullptr),
                        [answer](std::exception_ptr, Result<nlohmann::json> r) {
                          answer->set_value(std::move(r));
                        });
  // The server takes the fault off its list once the request has arrived.
  ASSERT_TRUE(wait_for([&] { return accounts_->control("GET", "/faults").empty(); }));
  // Stopping is useful only once the request is under way, hence the wait above. The bounded wait
  // below turns a request that is not ended into a failure instead of a hang.
  stop(*app_);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "账号已退出");
}

}  // namespace
}  // namespace vessly::test

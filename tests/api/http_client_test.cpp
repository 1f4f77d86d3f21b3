/*
 * Drives the HTTP client over local sockets and checks pooling, resending, time limits,
 * cancellation, bodies, headers and TLS. Tests that need a server give it a function that answers
 * each request, run a coroutine to its end on the fixture's runtime, and compare the result with
 * what the server recorded. Exchanges that need only a final outcome go through fetch_request,
 * which folds a reply or the error of a failed step into one Fetched. Where two things must
 * overlap, such as a wait and its cancellation, a helper spawns a second coroutine on the same
 * executor.
 */
#include "core/api/http_client.hpp"

#include "core/base/async/runtime.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/support/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

namespace vessly::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::closed_port;
using test::filler_reply;
using test::reply;
using test::TestCertificates;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;
using Millis = std::chrono::milliseconds;

// What one exchange gave: the status and whole body, or the error of the step that failed.
struct Fetched {
  // Stays 0 when no reply arrived. If only the body failed, the real status stands beside `error`,
  // and TheLimitCoversTheWholeBody relies on that.
  int status = 0;
  std::string body;
  std::optional<Error> error;
  // Covers the whole exchange, body included, and is filled in on failure as well, so that tests
  // can check when an error came.
  Millis elapsed{0};
};

Millis since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// A failed send returns early with status 0, while a failed body read still goes on to record the
// time. The default token is one that never cancels.
asio::awaitable<Fetched> fetch_request(HttpRequest request,
                                       CancellationToken token = CancellationToken::never()) {
  Fetched out;
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> sent = co_await send(std::move(request), token);
  if (!sent) {
    out.error = sent.error();
    out.elapsed = since(start);
    co_return out;
  }
  out.status = sent->status();
  // The limit of 1 GiB lies far above the bodies fetched this way, so the size limit plays no part
  // in these tests.
  Result<std::string> body = co_await sent->read_body(std::size_t{1} << 30);
  if (body) {
    out.body = std::move(*body);
  } else {
    out.error = body.error();
  }
  out.elapsed = since(start);
  co_return out;
}

// Client and address are taken by value, so the coroutine frame owns them for the whole exchange,
// even after the caller's temporaries are gone.
asio::awaitable<Fetched> fetch(std::shared_ptr<HttpClient> client, std::string url,
                               std::string method = "GET") {
  co_return co_await fetch_request(client->request(std::move(method), url));
}

asio::awaitable<void> sleep_ms(Millis ms) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, ms);
  // redirect_error stores a timer error here instead of throwing. It is not read, because waking
  // up is all that the callers need.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A coroutine, so that `run` reads the count on the same runtime that carries the requests.
asio::awaitable<std::size_t> idle_count(std::shared_ptr<HttpClient> client) {
  co_return client->idle_connections();
}

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static std::shared_ptr<HttpClient> make_client(ClientSettings settings = {}) {
    auto client = HttpClient::create(settings);
    EXPECT_TRUE(client) << client.error().text();
    return *client;
  }

  // The "host:port" text that the Host header and the time-out messages are compared with.
  static std::string authority(const TestHttpServer& server) {
    return fmt::format("127.0.0.1:{}", server.port());
  }

  // Declared first: the io_context outlives every client and reply of a test.
  RuntimeThread runtime_;
  test::Sandbox sandbox_;
};

// ---------------------------------------------------------------------------------------------
// Connections and the pool

TEST_F(HttpClientTest, ReusesAKeepAliveConnectionForTheNextRequest) {
  TestHttpServer server([](const TestRequest&) { return reply(200, "fine"); });
  auto client = make_client();

  const Fetched first = run(fetch(client, server.url() + "/one"));
  // Starts only after the first fetch has read its body to the end, which is what lets the
  // connection go back to the pool.
  const Fetched second = run(fetch(client, server.url() + "/two"));

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.body, "fine");
  EXPECT_EQ(server.connection_count(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // on_connection counts from 0 within one connection, so 1 marks the second request on the same
  // socket.
  EXPECT_EQ(requests[1].on_connection, 1u);
  EXPECT_EQ(run(idle_count(client)), 1u);
}

// A detached coroutine has nobody to return a value to, so the result goes into a shared slot.
// Both coroutines hold the slot, and it being filled is also the sign that the fetch has ended.
asio::awaitable<void> store_fetch(std::shared_ptr<std::optional<Fetched>> out,
                                  std::shared_ptr<HttpClient> client, std::string url) {
  Fetched fetched = co_await fetch(std::move(client), std::move(url));
  out->emplace(std::move(fetched));
}

// A short request made while a long one holds the only connection, and the long one's result.
asio::awaitable<std::pair<Fetched, Fetched>> short_during_long(std::shared_ptr<HttpClient> client,
                                                               std::string base) {
  // Leaves one idle connection in the pool for the long request to take.
  co_await fetch(client, base + "/short");
  auto slow = std::make_shared<std::optional<Fetched>>();
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, store_fetch(slow, client, base + "/long"), asio::detached);
  // Let the long request take the idle connection first.
  co_await sleep_ms(100ms);
  Fetched quick = co_await fetch(client, base + "/short");
  while (!slow->has_value()) co_await sleep_ms(20ms);
  // The loop above ends only when the slot is filled, so the double dereference always finds a
  // value.
  co_return std::make_pair(std::move(quick), std::move(**slow));
}

TEST_F(HttpClientTest, ALongRequestNeverHoldsUpAShortOne) {
  TestHttpServer server([](const TestRequest& r) {
    TestReply out = reply(200, r.target);
    // Held up behind this delay, the short request would still have about 1500 - 100 = 1400 ms to
    // wait after its late start, and would miss the 1000 ms bound below.
    if (r.target == "/long") out.delay = 1500ms;
    return out;
  });
  auto client = make_client();

  const auto [quick, slow] = run(short_during_long(client, server.url()));

  EXPECT_EQ(quick.body, "/short");
  EXPECT_LT(quick.elapsed, 1000ms);
  EXPECT_EQ(slow.body, "/long");
  // The warm-up and the long request share the first connection; the short one had to open the
  // second.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, AServerThatClosedAnIdleConnectionDoesNotFailTheNextRequest) {
  TestHttpServer server([](const TestRequest&) { return reply(200, "ok"); });
  auto client = make_client();
  ASSERT_EQ(run(fetch(client, server.url() + "/a")).status, 200);
  // The reply may reach the client before the server has gone back to waiting.
  ASSERT_TRUE(test::wait_for([&] { return server.idle_connections() == 1; }));

  // Were the connection not yet idle, the close could miss it, and the next fetch would merely
  // test plain reuse.
  server.close_idle_connections();
  const Fetched after = run(fetch(client, server.url() + "/a"));

  EXPECT_FALSE(after.error) << after.error->text();
  EXPECT_EQ(after.status, 200);
  // The second connection shows that the client replaced the closed one instead of reporting its
  // loss.
  EXPECT_EQ(server.connection_count(), 2u);
}

// One row of the resend rule: how the connection to "/b" came about, what the server does there,
// and what the client must make of it.
struct RetryCase {
  const char* name;
  // Whether a first request leaves a keep-alive connection for the second to reuse.
  bool reuse;
  // What the server does with the n-th (0-based) request to "/b".
  std::function<TestReply(std::size_t)> answer;
  bool succeeds;
  // How often "/b" must reach the server: 2 means that the client sent the request again, 1 that
  // it did not.
  std::size_t requests_to_b;
};

TestReply closed_without_reply() {
  TestReply r;
  r.close = true;
  return r;
}

TestReply cut_reply() {
  TestReply r;
  // Breaks off inside a header name, so the client has some bytes but no usable reply. Those bytes
  // already rule out a resend.
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Le";
  r.close = true;
  return r;
}

// In the first row request 0 dies on the reused connection and the resend, request 1, gets 200:
// two requests and a success. The second row differs only in the partial reply, so one request is
// all. The third closes the new connection too, which ends the attempts at two. In the last row
// nothing was reused, so request 0 is final even though request 1 would have been answered.
std::vector<RetryCase> retry_cases() {
  return {
      {"idle connection closed by the server", true,
       [](std::size_t n) { return n == 0 ? closed_without_reply() : reply(200, "done"); }, true,
       2},
      {"reply cut after some of its bytes", true,
       [](std::size_t n) { return n == 0 ? cut_reply() : reply(200, "done"); }, false, 1},
      {"new connection closed as well", true, [](std::size_t) { return closed_without_reply(); },
       false, 2},
      {"new connection closed before any reply", false,
       [](std::size_t n) { return n == 0 ? closed_without_reply() : reply(200, "done"); }, false,
       1},
  };
}

// Gives each row its own server and client, so no idle connection carries over from the row
// before. The plain test passes a null `certs`, the TLS test real ones, and `host` must be a name
// or address that those certificates cover.
void check_retry_rule(RuntimeThread& runtime, const TestCertificates* certs,
                      const std::string& host) {
  for (const auto& c : retry_cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    std::atomic<std::size_t> to_b{0};
    TestHttpServer server(
        [&](const TestRequest& r) {
          // The postfix increment passes the number of earlier requests, so the first one to "/b"
          // sees 0. The warm-up to "/a" is not counted.
          if (r.target == "/b") return c.answer(to_b++);
          return reply(200, "first");
        },
        certs);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    if (c.reuse) {
      ASSERT_EQ(runtime.block_on(fetch(*client, server.url(host) + "/a")).status, 200);
    }
    // POST is not an idempotent method, so the rows show that resending hangs on the state of the
    // connection and not on the method.
    HttpRequest post = (*client)->request("POST", server.url(host) + "/b");
    post.set_body("payload");
    const Fetched result = runtime.block_on(fetch_request(std::move(post)));

    EXPECT_EQ(!result.error, c.succeeds) << (result.error ? result.error->text() : "");
    std::vector<TestRequest> to_b_seen;
    for (const auto& r : server.requests()) {
      if (r.target == "/b") to_b_seen.push_back(r);
    }
    EXPECT_EQ(to_b_seen.size(), c.requests_to_b);
    // The resent request has to carry the full body again, not the remainder or nothing.
    for (const auto& r : to_b_seen) {
      EXPECT_EQ(r.body, "payload");
    }
    // A request sent again goes on a new connection, never on another idle one.
    if (to_b_seen.size() == 2) {
      EXPECT_EQ(to_b_seen[1].on_connection, 0u);
    }
  }
}

TEST_F(HttpClientTest, ResendsOnlyWhenAReusedConnectionClosedBeforeAnyReplyByte) {
  check_retry_rule(runtime_, nullptr, "127.0.0.1");
}

// ---------------------------------------------------------------------------------------------
// Requests started now, their replies awaited later

struct Started {
  std::string body_back;  // what take_body gave
  Fetched fetched;
};

// Starts `request`, takes its body back, lets the server answer (`release`) and reads the
// reply.
asio::awaitable<Started> start_then_reply(HttpRequest request, std::promise<void>* release) {
  Started out;
  Result<SentRequest> sent = co_await start(std::move(request));
  // Released before the result is looked at; otherwise a failed start would leave a waiting
  // handler to sit out its full five seconds.
  release->set_value();
  if (!sent) {
    out.fetched.error = sent.error();
    co_return out;
  }
  // Taken before the reply is awaited, so the body has to be available as soon as the request is
  // written.
  out.body_back = sent->take_body();
  Result<HttpResponse> reply = co_await sent->reply();
  if (!reply) {
    // body_back is already set here, so a request whose reply fails still reports the body it got
    // back.
    out.fetched.error = reply.error();
    co_return out;
  }
  out.fetched.status = reply->status();
  Result<std::string> body = co_await reply->read_body(1024);
  if (body) out.fetched.body = std::move(*body);
  co_return out;
}

TEST_F(HttpClientTest, AStartedRequestReturnsBeforeItsReplyAndHandsItsBodyBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answered_after_release{false};
  TestHttpServer server([&](const TestRequest& r) {
    // The reply waits for the client's start() to have returned; had start() waited for the
    // reply, the release would only come after this wait gave up.
    answered_after_release = released.wait_for(5s) == std::future_status::ready;
    return reply(200, r.body);
  });
  auto client = make_client();
  HttpRequest post = client->request("POST", server.url() + "/b");
  post.set_body("payload");

  const Started started = run(start_then_reply(std::move(post), &release));

  EXPECT_FALSE(started.fetched.error) << started.fetched.error->text();
  // The reply alone proves nothing, because the handler also answers after its wait has run out.
  // Only this flag tells the two cases apart.
  EXPECT_TRUE(answered_after_release.load());
  EXPECT_EQ(started.body_back, "payload");
  EXPECT_EQ(started.fetched.status, 200);
  EXPECT_EQ(started.fetched.body, "payload");
  // The reply read to its end hands the connection back as `send` does.
  EXPECT_EQ(run(idle_count(client)), 1u);
}

TEST_F(HttpClientTest, AStartedRequestIsNeverSentAgainOnceWritten) {
  // The reused connection is closed by the server without a reply: `send` would carry the
  // request once more, a started request fails (its body is the caller's again).
  std::atomic<std::size_t> to_b{0};
  TestHttpServer server([&](const TestRequest& r) {
    // A second request would be answered with 200, so a wrong resend would show up twice: as a
    // missing error and as a count of 2.
    if (r.target == "/b") return to_b++ == 0 ? closed_without_reply() : reply(200, "again");
    return reply(200, "first");
  });
  auto client = make_client();
  ASSERT_EQ(run(fetch(client, server.url() + "/a")).status, 200);
  std::promise<void> release;
  HttpRequest post = client->request("POST", server.url() + "/b");
  post.set_body("payload");

  const Started started = run(start_then_reply(std::move(post), &release));

  EXPECT_EQ(started.body_back, "payload");
  ASSERT_TRUE(started.fetched.error);
  // The lost connection must not look like a cancellation, since no token was cancelled.
  EXPECT_NE(started.fetched.error->text(), "CANCELLED");
  EXPECT_EQ(to_b.load(), 1u);
}

asio::awaitable<std::pair<int, std::optional<std::string>>> status_and_location(
    std::shared_ptr<HttpClient> client, std::string url) {
  Result<HttpResponse> sent = co_await send(client->request("GET", url));
  // A status of 0 marks a failed send, which no real reply can have.
  if (!sent) co_return std::make_pair(0, std::optional<std::string>());
  co_return std::make_pair(sent->status(), sent->header("location"));
}

TEST_F(HttpClientTest, ReturnsARedirectUnchangedWithoutFollowingIt) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target == "/old") return reply(302, "moved", {{"Location", "/new"}});
    return reply(200, "new place");
  });
  auto client = make_client();

  const auto [status, location] = run(status_and_location(client, server.url() + "/old"));

  EXPECT_EQ(status, 302);
  EXPECT_EQ(location, "/new");
  // A single request shows that "/new" was never asked for, on this connection or another.
  EXPECT_EQ(server.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Time limits

TEST_F(HttpClientTest, ARequestEndsAtTheClientsLimitWhenTheServerNeverAnswers) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  ClientSettings settings;
  settings.request_timeout = 300ms;
  auto client = make_client(settings);

  const Fetched result = run(fetch(client, server.url() + "/silent"));

  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), fmt::format(kTextRequestTimedOut, authority(server)));
  // The lower bound, a little under the 300 ms limit, rules out a failure at once; the upper one
  // rules out a limit that was ignored.
  EXPECT_GE(result.elapsed, 250ms);
  EXPECT_LT(result.elapsed, 2000ms);
}

TEST_F(HttpClientTest, ARequestsOwnLimitReplacesTheClientsDefault) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r = reply(200, "late");
    // Lies between the two limits: past the client's 300 ms and well within the request's own 3 s.
    // The same answer therefore fails the first fetch and reaches the second.
    r.delay = 700ms;
    return r;
  });
  ClientSettings settings;
  settings.request_timeout = 300ms;
  auto client = make_client(settings);

  const Fetched with_default = run(fetch(client, server.url() + "/x"));
  HttpRequest longer = client->request("GET", server.url() + "/x");
  longer.set_timeout(3s);
  const Fetched with_own = run(fetch_request(std::move(longer)));

  EXPECT_TRUE(with_default.error);
  EXPECT_FALSE(with_own.error) << with_own.error->text();
  EXPECT_EQ(with_own.body, "late");
}

TEST_F(HttpClientTest, TheLimitCoversTheWholeBody) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // Announces 100 bytes, sends 10 and then goes silent. The headers arrive in time, so the limit
    // has to strike while the body is being read.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..";
    r.hang_after = true;
    return r;
  });
  ClientSettings settings;
  settings.request_timeout = 400ms;
  auto client = make_client(settings);

  const Fetched result = run(fetch(client, server.url() + "/slow-body"));

  // Shows that the send itself had succeeded, so the error below comes from reading the body.
  EXPECT_EQ(result.status, 200);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), fmt::format(kTextRequestTimedOut, authority(server)));
  EXPECT_LT(result.elapsed, 2000ms);
}

TEST_F(HttpClientTest, AClosedPortFailsAtOnce) {
  const auto port = closed_port();
  auto client = make_client();

  const Fetched result = run(fetch(client, fmt::format("http://127.0.0.1:{}/x", port)));

  ASSERT_TRUE(result.error);
  // rfind from position 0 tests for a prefix. The system's own reason follows it and is left open,
  // but it is printed if the check fails.
  EXPECT_EQ(result.error->text().rfind(fmt::format("could not connect to 127.0.0.1:{}: ", port), 0),
            0u)
      << result.error->text();
  EXPECT_LT(result.elapsed, 1000ms);
}

// A listener whose accept queue is full and that never accepts: a new connection to it gets no
// answer to its SYN, as with a server that cannot be reached.
class Unreachable {
 public:
  Unreachable() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed struct, so bind picks a free one. getsockname then writes
    // it into `addr`, which the connects below use as their destination.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // On Linux a backlog of 0 still admits a connection, so several are made to fill the queue.
    // They are non-blocking because those that find it full would otherwise hold up the
    // constructor.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Kept open until the destructor, so that the queue stays occupied for the whole test.
      fillers_.push_back(fd);
    }
    // The connects return before their handshakes are done; this pause lets the queue fill before
    // the client under test arrives.
    std::this_thread::sleep_for(100ms);
  }
  ~Unreachable() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, AConnectionThatIsNotAnsweredGivesUpAfterThreeSeconds) {
  Unreachable server;
  ClientSettings settings;
  // Far above the connect limit, so an end after about three seconds cannot come from the
  // request's own limit.
  settings.request_timeout = 20s;
  auto client = make_client(settings);

  const Fetched result = run(fetch(client, fmt::format("http://127.0.0.1:{}/x", server.port())));

  ASSERT_TRUE(result.error);
  // The text has to be the one for connecting; the message for a request that timed out would mean
  // that the wrong limit had struck.
  EXPECT_EQ(result.error->text(),
            fmt::format(kTextConnectTimedOut, fmt::format("127.0.0.1:{}", server.port())));
  EXPECT_GE(result.elapsed, 2900ms);
  EXPECT_LT(result.elapsed, 5000ms);
}

// ---------------------------------------------------------------------------------------------
// Cancellation

asio::awaitable<void> cancel_after(CancellationToken token, Millis ms) {
  co_await sleep_ms(ms);
  // Copies of a token share one state: cancelling this copy ends the request that was given
  // another.
  token.cancel();
}

asio::awaitable<Fetched> fetch_cancelled_after(std::shared_ptr<HttpClient> client, std::string url,
                                               Millis ms) {
  CancellationToken token;
  const auto ex = co_await asio::this_coro::executor;
  // Spawned before the request is sent, so the wait runs alongside it on the same executor.
  asio::co_spawn(ex, cancel_after(token, ms), asio::detached);
  co_return co_await fetch_request(client->request("GET", url), token);
}

TEST_F(HttpClientTest, CancellingARequestEndsItAndClosesItsConnection) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  auto client = make_client();

  const Fetched result = run(fetch_cancelled_after(client, server.url() + "/wait", 150ms));

  ASSERT_TRUE(result.error);
  // Told apart by kind, so an end through a time limit or a lost connection would not pass as a
  // cancellation.
  EXPECT_TRUE(result.error->is(kCancelled));
  EXPECT_LT(result.elapsed, 1000ms);
  // The server notices the closed connection a little later than the client returns, so the count
  // is polled rather than read once.
  EXPECT_TRUE(test::wait_for([&] { return server.closed_connections() == 1; }, 3s));
}

TEST_F(HttpClientTest, ACancelledTokenSendsNothing) {
  TestHttpServer server([](const TestRequest&) { return reply(200); });
  auto client = make_client();
  CancellationToken token;
  token.cancel();

  const Fetched result = run(fetch_request(client->request("GET", server.url() + "/x"), token));

  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->is(kCancelled));
  // Gives a connection opened by mistake time to reach the server before the count is expected to
  // be 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connection_count(), 0u);
}

// Reads the first piece of a body, cancels, and reads again.
asio::awaitable<std::pair<std::string, Result<std::string_view>>> cancel_mid_body(
    std::shared_ptr<HttpClient> client, std::string url) {
  CancellationToken token;
  Result<HttpResponse> sent = co_await send(client->request("GET", url), token);
  if (!sent) co_return std::make_pair(std::string("send failed"), Result<std::string_view>());
  Result<std::string_view> first = co_await sent->read_chunk();
  // Copied into a string before the next read_chunk, because a view does not own the bytes it
  // points to.
  std::string head = first ? std::string(*first) : std::string("read failed");
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, cancel_after(token, 100ms), asio::detached);
  // The server sends nothing more, so this read is the one still waiting when the cancellation
  // comes after 100 ms.
  Result<std::string_view> second = co_await sent->read_chunk();
  co_return std::make_pair(head, second);
}

TEST_F(HttpClientTest, CancellingWhileTheBodyIsReadClosesTheConnection) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // Announces 1000 bytes but sends only the 9 of "beginning", so the first read succeeds and the
    // second has something left to wait for.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nbeginning";
    r.hang_after = true;
    return r;
  });
  auto client = make_client();

  const auto [first, second] = run(cancel_mid_body(client, server.url() + "/body"));

  EXPECT_EQ(first, "beginning");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kCancelled));
  EXPECT_TRUE(test::wait_for([&] { return server.closed_connections() == 1; }, 3s));
}

// ---------------------------------------------------------------------------------------------
// Bodies and headers

struct Streamed {
  std::uint64_t total = 0;
  // Tells a streamed body from one gathered in memory and handed over whole, which the total alone
  // could not show.
  std::size_t largest_piece = 0;
  std::optional<Error> error;
};

asio::awaitable<Streamed> stream_body(std::shared_ptr<HttpClient> client, std::string url) {
  Streamed out;
  HttpRequest request = client->request("GET", url);
  // The limit covers the body as well, so a large transfer gets more time here than the client's
  // default.
  request.set_timeout(60s);
  Result<HttpResponse> sent = co_await send(std::move(request));
  if (!sent) {
    out.error = sent.error();
    co_return out;
  }
  for (;;) {
    Result<std::string_view> piece = co_await sent->read_chunk();
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    // An empty piece marks the end of the body, and it is the only way out of this loop without an
    // error.
    if (piece->empty()) co_return out;
    out.total += piece->size();
    out.largest_piece = std::max(out.largest_piece, piece->size());
  }
}

TEST_F(HttpClientTest, StreamsBodiesFarLargerThanEightMegabytes) {
  constexpr std::uint64_t kSize = 20'000'000;
  // Without a Content-Length the body ends when the server closes the connection, so the client
  // must take that close as a normal end and not as a failure.
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "ending with the connection");
    TestHttpServer server([&](const TestRequest&) { return filler_reply(kSize, with_length); });
    auto client = make_client();

    const Streamed result = run(stream_body(client, server.url() + "/big"));

    EXPECT_FALSE(result.error) << result.error->text();
    EXPECT_EQ(result.total, kSize);
    // At most 65,536 bytes a piece, so the 20,000,000 bytes have to arrive in 306 pieces or more.
    EXPECT_LE(result.largest_piece, 64u * 1024);
  }
}

asio::awaitable<Result<std::string>> read_limited(std::shared_ptr<HttpClient> client,
                                                  std::string url, std::size_t limit) {
  Result<HttpResponse> sent = co_await send(client->request("GET", url));
  if (!sent) co_return sent.error();
  co_return co_await sent->read_body(limit);
}

TEST_F(HttpClientTest, ReadingAWholeBodyStopsAtItsLimit) {
  for (const bool with_length : {true, false}) {
    TestHttpServer server([&](const TestRequest&) { return filler_reply(1000, with_length); });
    auto client = make_client();
    // The limit is inclusive: 1000 bytes fit a limit of 1000, and 999 fails with an error instead
    // of a shortened body. When no length is sent, the client can find this out only while
    // reading.
    for (const std::size_t limit : {std::size_t{1000}, std::size_t{999}}) {
      SCOPED_TRACE(fmt::format("length sent: {}, limit {}", with_length, limit));

      const Result<std::string> body = run(read_limited(client, server.url() + "/x", limit));

      if (limit >= 1000) {
        ASSERT_TRUE(body) << body.error().text();
        EXPECT_EQ(body->size(), 1000u);
      } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().text(), fmt::format(kTextBodyTooLarge, limit));
      }
    }
  }
}

TEST_F(HttpClientTest, SendsAFileRangeAsTheBody) {
  std::string content;
  // The last term changes every 7 bytes and breaks up the plain 26-letter cycle, which makes a
  // range read from a wrong offset easier to notice. The largest value is 'a' + 25 + 2 = 124,
  // still within a char.
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>('a' + i % 26 + i / 7 % 3));
  const auto file = sandbox_ / "payload";
  test::write_file(file, content);
  TestHttpServer server([](const TestRequest&) { return reply(200, "{}"); });
  auto client = make_client();

  HttpRequest put = client->request("PUT", server.url() + "/upload?offset=1000");
  FileRange range;
  range.path = file;
  // The range ends at byte 201,000 of 300,000, so there is content on both sides of it that must
  // not be sent.
  range.offset = 1000;
  range.length = 200'000;
  put.set_file_body(range);
  const Fetched sent = run(fetch_request(std::move(put)));
  HttpRequest missing = client->request("PUT", server.url() + "/upload");
  // Only the path changes; offset and length are kept from the first upload.
  range.path = sandbox_ / "no such file";
  missing.set_file_body(range);
  const Fetched failed = run(fetch_request(std::move(missing)));

  ASSERT_EQ(sent.status, 200);
  const auto requests = server.requests();
  // Two uploads were tried but one arrived: the missing file has to fail before a request reaches
  // the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-length"), "200000");
  EXPECT_TRUE(requests[0].body == content.substr(1000, 200'000));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), os_error_text(ENOENT));
}

TEST_F(HttpClientTest, SendsTheTargetAndHostOfTheUrl) {
  TestHttpServer server([](const TestRequest&) { return reply(200); });
  auto client = make_client();
  // `path` is appended to the server's address and `target` is what must arrive. A fragment stays
  // with the client, a lone "?" is kept, and a missing path becomes "/".
  const struct {
    std::string path;
    std::string target;
  } cases[] = {
      {"/a/b?x=1&y", "/a/b?x=1&y"},
      {"/empty-query?", "/empty-query?"},
      {"/with#fragment", "/with"},
      {"", "/"},
  };

  for (const auto& c : cases) run(fetch(client, server.url() + c.path, "POST"));

  const auto requests = server.requests();
  // Has to hold before the loop, which uses the number of requests to index `cases`.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].header("host"), authority(server));
    // A POST without a body still says so.
    EXPECT_EQ(requests[i].header("content-length"), "0");
  }
}

TEST_F(HttpClientTest, RefusesHeaderValuesThatCannotStandInAHeader) {
  TestHttpServer server([](const TestRequest&) { return reply(200); });
  auto client = make_client();
  // A line break would let the value begin a header of its own. The others hold a control
  // character, DEL, bytes beyond ASCII and a NUL. The last needs its length of 7 spelled out,
  // because construction from a plain C string would stop at the NUL.
  const std::string bad_values[] = {"secret\r\nX-Injected: 1", "secret\n", "secret\x01",
                                    "secret\x7f", "secret\xc3\xa9", std::string("sec\0ret", 7)};

  for (const auto& value : bad_values) {
    HttpRequest request = client->request("GET", server.url() + "/x");
    request.add_header("Authorization", value, true);
    ASSERT_TRUE(request.error());
    EXPECT_EQ(request.error()->text(), kTextInvalidHeaderValue);
    // The request keeps the error from add_header, and sending it must return an error without
    // opening a connection.
    const Fetched result = run(fetch_request(std::move(request)));
    ASSERT_TRUE(result.error);
    // The refused value may be a credential, so the error text must not repeat it.
    EXPECT_EQ(result.error->text().find("secret"), std::string::npos);
  }
  HttpRequest tabbed = client->request("GET", server.url() + "/x");
  // The accepted side of the rule: a tab, a space and "~", the last printable ASCII character.
  tabbed.add_header("X-Note", "a\tb c~");
  EXPECT_FALSE(tabbed.error());
  EXPECT_EQ(server.connection_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// TLS

class HttpsClientTest : public HttpClientTest {
 protected:
  // The environment belongs to the whole process, so a leftover value would point later tests at
  // the authority file of a sandbox that is gone. TearDown also runs after a failed ASSERT.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Certificates for `names` and `ips`, trusted through SSL_CERT_FILE.
  std::unique_ptr<TestCertificates> trusted(const std::string& subdir,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::string>& ips) {
    // Each authority gets its own directory, so that a test can hold several without one
    // overwriting the files of another. SSL_CERT_FILE names a single file, though, so the last
    // call decides who is trusted. Call this before making the client, because OpenSSL looks the
    // variable up when a context loads its default locations.
    std::filesystem::create_directories(sandbox_ / subdir);
    auto certs = std::make_unique<TestCertificates>(sandbox_ / subdir, names, ips);
    ::setenv("SSL_CERT_FILE", certs->ca_file().c_str(), 1);
    return certs;
  }
};

TEST_F(HttpsClientTest, VerifiesTheServerByNameAndIndicatesIt) {
  auto certs = trusted("pki", {"localhost"}, {"127.0.0.1"});
  TestHttpServer server([](const TestRequest&) { return reply(200, "secure"); }, certs.get());
  auto client = make_client();

  const Fetched by_name = run(fetch(client, server.url("localhost") + "/x"));
  // Goes to the same server, but has to be matched against the certificate's address entry instead
  // of its name.
  const Fetched by_address = run(fetch(client, server.url("127.0.0.1") + "/x"));

  EXPECT_EQ(by_name.body, "secure");
  EXPECT_EQ(by_address.body, "secure");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].server_name, "localhost");
  // An address is never sent as a server name.
  EXPECT_EQ(requests[1].server_name, "");
}

TEST_F(HttpsClientTest, RefusesAServerCertifiedForAnotherHost) {
  // The authority is trusted in each case, so only the host check can fail. The first certificate
  // has the right address, which does not help a connection made by name. The second has another
  // address. The third has none, and its name "localhost" does not vouch for 127.0.0.1.
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> ips;
    std::string host;
    std::string reason;
  } cases[] = {
      {{"other.test"}, {"127.0.0.1"}, "localhost", "hostname mismatch"},
      {{"localhost"}, {"127.0.0.2"}, "127.0.0.1", "IP address mismatch"},
      {{"localhost"}, {}, "127.0.0.1", "IP address mismatch"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " with " + c.reason);
    // Gives the cases the directories pki0, pki1 and pki2, each with an authority of its own.
    auto certs = trusted(fmt::format("pki{}", i++), c.names, c.ips);
    TestHttpServer server([](const TestRequest&) { return reply(200); }, certs.get());
    auto client = make_client();

    const Fetched result = run(fetch(client, server.url(c.host) + "/x"));

    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text(),
              fmt::format("TLS handshake with {}:{} failed: certificate verify failed ({})",
                          c.host, server.port(), c.reason));
    // The handshake has to fail before anything of the request is sent, its headers included.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(HttpsClientTest, RefusesAServerOfAnAuthorityThatIsNotTrusted) {
  auto certs = trusted("pki", {"localhost"}, {"127.0.0.1"});
  // This second call points SSL_CERT_FILE at `other`, so the server's certificate has the right
  // names but an unknown authority. With the two calls swapped the server would be trusted and the
  // test would fail.
  auto other = trusted("other", {"localhost"}, {"127.0.0.1"});
  TestHttpServer server([](const TestRequest&) { return reply(200); }, certs.get());
  auto client = make_client();

  const Fetched result = run(fetch(client, server.url("localhost") + "/x"));

  ASSERT_TRUE(result.error);
  // Searches for the general part only, so the detailed reason that follows may vary.
  EXPECT_NE(result.error->text().find("certificate verify failed"), std::string::npos)
      << result.error->text();
}

TEST_F(HttpsClientTest, ResendsOnlyWhenAReusedConnectionClosedBeforeAnyReplyByte) {
  auto certs = trusted("pki", {"localhost"}, {"127.0.0.1"});
  // Repeats the same rows with TLS in between, where a closed connection surfaces through the TLS
  // layer and must still be recognised as closed before any reply byte.
  check_retry_rule(runtime_, certs.get(), "localhost");
}

}  // namespace
}  // namespace vessly::http

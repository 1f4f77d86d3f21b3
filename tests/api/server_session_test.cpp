/*
 * Exercises server sessions end to end: checking an address, building requests, exchanging JSON,
 * mapping reply statuses to task statuses, and downloading files. Most cases script a local
 * TestHttpServer with a lambda, turn its address into a ServerSession through session_for, and
 * drive a coroutine to its end with run, then look at the Result and at what the server recorded.
 * The fixture's runtime and sandbox directory are shared by the steps of one test. Timing and
 * cancellation cases spawn a second coroutine and pass its outcome back through a shared optional,
 * which has to be filled before the test reads it.
 */
#include "core/api/server_session.hpp"

#include "core/base/async/runtime.hpp"
#include "core/base/url.hpp"
#include "core/base/uuid.hpp"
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

#include <cstdlib>

namespace vessly::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::closed_port;
using test::filler_reply;
using test::json_reply;
using test::reply;
using test::TestCertificates;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;
using Millis = std::chrono::milliseconds;

// Distinctive enough that finding it in an error text can only mean the token leaked there.
constexpr char kSecretToken[] = "TOKEN-SECRET-5f2c";

Millis since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// The redirected error lands in ec, so a wait that ends early returns normally instead of throwing
// into the awaiting coroutine.
asio::awaitable<void> sleep_ms(Millis ms) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, ms);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Directory iteration has no defined order, so the names are sorted to let tests compare the
// listing with a fixed vector. Subdirectories are listed by name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ServerSessionTest : public ::testing::Test {
 protected:
  // Bridges the synchronous test body and the coroutine code: the task is handed over to the
  // runtime and its value comes back once it has finished, so tests can check plain results.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Goes through the same address check that is tested above the request tests, so a base with a
  // trailing slash is already trimmed here. The address must be one the check accepts; a refusal
  // is recorded as a test failure with its text. EXPECT is used because the ASSERT macros need a
  // function returning void.
  static ServerSession session_for(const std::string& base, const std::string& token = kSecretToken,
                                   const http::ClientSettings& settings = {}) {
    auto session = validate_server_url(base, token, settings);
    EXPECT_TRUE(session) << session.error().text();
    return *session;
  }

  // Declared first: the io_context outlives every session and reply of a test.
  RuntimeThread runtime_;
  // Destroyed before runtime_, as members go in reverse order. Several tests compare the whole
  // listing with the files they wrote themselves, so nothing else may be put in here.
  test::Sandbox sandbox_;
};

// ---------------------------------------------------------------------------------------------
// The address check

TEST(ServerAddressTest, AcceptsHttpsAnywhereAndHttpOnlyOnThisMachine) {
  const struct {
    const char* input;
    const char* base;
  } accepted[] = {
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"HTTPS://Example.COM/", "HTTPS://Example.COM"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://203.0.113.7:1/", "https://203.0.113.7:1"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://[0:0::1]", "http://[0:0::1]"},
      {"http://0x7f.0.0.1/", "http://0x7f.0.0.1"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.input);
    const auto session = validate_server_url(c.input, "tok");
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->base, c.base);
    EXPECT_EQ(session->token, "tok");
    EXPECT_NE(session->client, nullptr);
  }

  const struct {
    const char* input;
    const char* error;
  } refused[] = {
      {"http://127.0.0.2", kTextHttpsRequired},
      {"http://example.com/", kTextHttpsRequired},
      {"http://localhost./", kTextHttpsRequired},
      {"http://[::2]/", kTextHttpsRequired},
      {"ftp://example.com/", kTextHttpsRequired},
      {"mailto:someone@example.com", kTextHttpsRequired},
      {"https://user@example.com", kTextAddressExtras},
      {"https://:secret@example.com", kTextAddressExtras},
      {"https://example.com?", kTextAddressExtras},
      {"https://example.com/?a=1", kTextAddressExtras},
      {"https://example.com#", kTextAddressExtras},
      {"https://example.com/#top", kTextAddressExtras},
      {"https://example.com//", kTextAddressExtras},
      {"https://example.com/api", kTextAddressExtras},
      {"https://example.com/api/", kTextAddressExtras},
      {"https://example.com/index.html", kTextAddressExtras},
      {"http://user:pw@localhost/", kTextAddressExtras},
      {"example.com", kUrlRelativeWithoutBase},
      {"", kUrlRelativeWithoutBase},
      {"https://example.com:99999", kUrlInvalidPort},
      {"https://exa mple.com", kUrlInvalidDomainCharacter},
      // A NUL ends no name early, so this is not plain http to localhost.
      {"http://localhost%00\xC3\xBC:8787", kUrlInvalidDomainCharacter},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input);
    const auto session = validate_server_url(c.input, "tok");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.error);
  }
}

// Both sessions are alive at the comparison, so equal pointers could only mean a shared client.
// The same address and token are used twice to rule out reuse by key.
TEST(ServerAddressTest, EverySessionGetsAClientOfItsOwn) {
  const auto first = validate_server_url("https://example.com", "a");
  const auto second = validate_server_url("https://example.com", "a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->client, second->client);
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(ServerSessionTest, BuildsRequestsUnderTheApiPrefixWithTheBearerToken) {
  const ServerSession session = session_for("http://127.0.0.1:8080/", "tok-123");

  const http::HttpRequest request = build_server_request(session, "GET", "/items?inbox=1");

  ASSERT_FALSE(request.error());
  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.url()->href(), "http://127.0.0.1:8080/api/v1/items?inbox=1");
  // One header exactly: a request without a body carries no content type, and the token's header
  // is marked sensitive.
  ASSERT_EQ(request.headers().size(), 1u);
  EXPECT_EQ(request.headers()[0].name, "Authorization");
  EXPECT_EQ(request.headers()[0].value, "Bearer tok-123");
  EXPECT_TRUE(request.headers()[0].sensitive);

  // An empty token, as used for signing in, still gives the header, with nothing after "Bearer "
  // but keeping the space.
  const ServerSession signing_in = session_for("http://127.0.0.1:8080", "");
  EXPECT_EQ(build_server_request(signing_in, "POST", "/auth/login").headers()[0].value, "Bearer ");
}

TEST_F(ServerSessionTest, ARequestThatCannotBeBuiltFailsWhenSent) {
  TestHttpServer server([](const TestRequest&) { return json_reply(200, {{"ok", true}}); });
  // A line feed is not allowed in a header value, so building this request fails. The failure is
  // kept inside the request and surfaces when it is sent.
  const ServerSession bad_token = session_for(server.url(), std::string(kSecretToken) + "\n");
  ServerSession bad_base = session_for(server.url());
  // Set behind the check's back, since validate_server_url would refuse this port. It gives a
  // session whose request address cannot be parsed.
  bad_base.base = "http://127.0.0.1:99999";

  const http::HttpRequest with_bad_token = build_server_request(bad_token, "GET", "/auth/me");
  const Result<nlohmann::json> sent_bad_token =
      run(request_json(bad_token, "GET", "/auth/me"));
  const Result<nlohmann::json> sent_bad_base = run(request_json(bad_base, "GET", "/auth/me"));

  ASSERT_TRUE(with_bad_token.error());
  // The rejected header value contains the token, so the build error must not quote it.
  EXPECT_EQ(with_bad_token.error()->text().find(kSecretToken), std::string::npos);
  // Callers of request_json see a request that could not be built in the same way as an
  // unreachable network: a waiting state with the general network text.
  for (const auto* result : {&sent_bad_token, &sent_bad_base}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().task_status(),
              (TaskStatus{kStateWaitingNetwork, kTextNetworkUnavailable}));
  }
  // Shows that the bad token was caught before connecting, not after a reply; this server would
  // have answered with a valid 200.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(ServerSessionTest, SendsAJsonBodyAndReturnsTheReplysValue) {
  TestHttpServer server([](const TestRequest& r) {
    // A 204 has no body to parse, and request_json turns it into a JSON null instead of a failure.
    if (r.target == "/api/v1/empty") return reply(204);
    return json_reply(201, {{"echo", r.body}});
  });
  const ServerSession session = session_for(server.url());
  // Keys are given out of order on purpose. nlohmann::json keeps objects sorted by key, so the
  // bytes sent are a, m, z, with the accented letter as plain UTF-8 and the null member kept.
  nlohmann::json body = {{"z", 1}, {"a", "\xc3\xa9"}, {"m", nullptr}};

  const auto created = run(request_json(session, "POST", "/items", body));
  const auto empty = run(request_json(session, "DELETE", "/empty"));

  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)["echo"], "{\"a\":\"\xc3\xa9\",\"m\":null,\"z\":1}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->is_null());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/items");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kSecretToken);
  EXPECT_FALSE(requests[1].has_header("content-type"));
}

// The state depends on the status alone: 401 needs login, 410 is expired, 408, 409, 429 and 500 to
// 599 wait for the network, and the other cases fail. The message is the reply's "message" when
// that is a string in a JSON object, even an empty one; a number, a nested object, an array or a
// body that is not JSON gives the generic text.
TEST_F(ServerSessionTest, MapsEveryReplyStatusToATaskStatus) {
  struct Case {
    TestReply reply;
    const char* state;
    std::string message;
  };
  const std::string generic = kTextServerFailed;
  std::vector<Case> cases = {
      {json_reply(401, {{"message", "会话已过期"}}), kStateNeedsLogin, "会话已过期"},
      {json_reply(401, {{"message", ""}}), kStateNeedsLogin, ""},
      {json_reply(408, {{"message", "slow"}}), kStateWaitingNetwork, "slow"},
      {json_reply(409, {{"message", "busy"}}), kStateWaitingNetwork, "busy"},
      {json_reply(429, {{"message", "later"}}), kStateWaitingNetwork, "later"},
      {json_reply(410, {{"message", "内容已过期"}}), kStateExpired, "内容已过期"},
      {json_reply(500, {{"message", 5}}), kStateWaitingNetwork, generic},
      {reply(503, ""), kStateWaitingNetwork, generic},
      {json_reply(599, {{"message", "x"}}), kStateWaitingNetwork, "x"},
      {reply(302, "moved", {{"Location", "/elsewhere"}}), kStateFailed, generic},
      {json_reply(400, {{"message", "带\"引号\"\n"}}), kStateFailed, "带\"引号\"\n"},
      {json_reply(403, {{"message", {{"nested", "x"}}}}), kStateFailed, generic},
      {reply(404, "not json"), kStateFailed, generic},
      {json_reply(418, nlohmann::json::array({"message"})), kStateFailed, generic},
      {json_reply(499, {{"msg", "x"}}), kStateFailed, generic},
      {json_reply(600, {{"message", "odd"}}), kStateFailed, "odd"},
      {reply(304), kStateFailed, generic},
  };
  // An informational status with no final reply after it. It is expected to count as a failed
  // status, not as a broken connection, which would give the waiting state.
  TestReply early;
  early.bytes = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  early.close = true;
  cases.push_back({early, kStateFailed, generic});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reply.bytes.substr(0, 40));
    // The lambda refers to this copy, which is declared before the server and so outlives it.
    const TestReply canned = cases[i].reply;
    TestHttpServer server([&](const TestRequest&) { return canned; });
    const ServerSession session = session_for(server.url());

    const auto result = run(request_json(session, "GET", "/x"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().task_status(), (TaskStatus{cases[i].state, cases[i].message}));
    EXPECT_EQ(result.error().text(), cases[i].message);
  }
}

// Sends, checks the status, then reads the body, and folds the outcome into one pair that a test
// can compare. The number is the status on success; -1 means sending failed, -2 the status was
// refused, and -3 the body had already been consumed by the check. Parameters are taken by value
// so that they live in the coroutine frame across its suspensions.
asio::awaitable<std::pair<int, std::string>> check_then_read(ServerSession session,
                                                             std::string path) {
  Result<http::HttpResponse> sent = co_await http::send(build_server_request(session, "GET", path));
  if (!sent) co_return std::make_pair(-1, sent.error().text());
  Result<http::HttpResponse> passed = co_await status_from_response(std::move(*sent));
  if (!passed) co_return std::make_pair(-2, passed.error().text());
  // Sampled before read_body, because afterwards the body is complete in either case.
  const bool unread = !passed->body_complete();
  Result<std::string> body = co_await passed->read_body(1000);
  co_return std::make_pair(unread ? passed->status() : -3, body ? *body : body.error().text());
}

TEST_F(ServerSessionTest, PassesASuccessfulReplyThroughWithItsBodyUnread) {
  TestHttpServer server([](const TestRequest& r) {
    // 200 and 299 are the two ends of the success range. The body is not JSON, which the status
    // check must not mind.
    return reply(r.target == "/api/v1/a" ? 200 : 299, "raw bytes");
  });
  const ServerSession session = session_for(server.url());

  EXPECT_EQ(run(check_then_read(session, "/a")), std::make_pair(200, std::string("raw bytes")));
  EXPECT_EQ(run(check_then_read(session, "/b")), std::make_pair(299, std::string("raw bytes")));
}

TEST_F(ServerSessionTest, ASuccessfulReplyWithoutJsonCountsAsANetworkFailure) {
  // An empty body fails under 200, although a 204 without one gives null. The third body starts
  // with a complete value, so parsing has to reject what follows it too.
  const std::string bodies[] = {"", "not json", "{\"a\":1} trailing", "{\"a\":"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    TestHttpServer server([&](const TestRequest&) { return reply(200, body); });
    const ServerSession session = session_for(server.url());

    const auto result = run(request_json(session, "GET", "/x"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().task_status(),
              (TaskStatus{kStateWaitingNetwork, kTextNetworkUnavailable}));
  }
}

TEST_F(ServerSessionTest, AServerThatCannotBeReachedIsANetworkFailure) {
  const ServerSession session = session_for(fmt::format("http://127.0.0.1:{}", closed_port()));

  const auto result = run(request_json(session, "GET", "/auth/me"));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().task_status(),
            (TaskStatus{kStateWaitingNetwork, kTextNetworkUnavailable}));
}

// A detached coroutine has nobody to return its result to, so it leaves it in a shared slot.
// Ownership is shared so the slot stays valid whichever side ends first, and it is filled as the
// last step, so a filled slot means the request is over.
asio::awaitable<void> store_json(std::shared_ptr<std::optional<Result<nlohmann::json>>> out,
                                 ServerSession session, std::string path) {
  Result<nlohmann::json> result = co_await request_json(std::move(session), "GET", path);
  out->emplace(std::move(result));
}

struct Timed {
  Result<nlohmann::json> result;
  Millis elapsed;
};

Timed timed(Result<nlohmann::json> result, Millis elapsed) { return Timed{std::move(result), elapsed}; }

// Both requests at once, each with the time it took.
asio::awaitable<std::pair<Timed, Timed>> events_and_items(ServerSession session) {
  // Taken before either request starts, so both durations count from the same moment.
  const auto start = std::chrono::steady_clock::now();
  auto events = std::make_shared<std::optional<Result<nlohmann::json>>>();
  const auto ex = co_await asio::this_coro::executor;
  // Spawned rather than awaited, so that the request for items does not have to wait for the poll
  // to end.
  asio::co_spawn(ex, store_json(events, session, "/events?after=0&wait=25"), asio::detached);
  Result<nlohmann::json> items = co_await request_json(session, "GET", "/items");
  // Measured at once, before waiting for the poll. If items fails after 5000 ms and the poll ends
  // after 6500 ms, a later reading would give both about 6500 ms.
  const Millis items_elapsed = since(start);
  while (!events->has_value()) co_await sleep_ms(20ms);
  // The slot is looked at every 20 ms, so this duration can be slightly longer than the request
  // itself. That is harmless for a lower bound.
  Timed first = timed(std::move(**events), since(start));
  Timed second = timed(std::move(items), items_elapsed);
  co_return std::make_pair(std::move(first), std::move(second));
}

TEST_F(ServerSessionTest, ALongPollMayTakeLongerThanTheFiveSecondsOfOtherRequests) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r = json_reply(200, {{"events", nlohmann::json::array()}});
    // Beyond the five seconds of ordinary requests but well within the 25 seconds the poll asks
    // for, so the same reply is too late for one and in time for the other.
    r.delay = 6500ms;
    return r;
  });
  const ServerSession session = session_for(server.url());

  const auto [events, items] = run(events_and_items(session));

  EXPECT_TRUE(events.result) << events.result.error().text();
  EXPECT_GE(events.elapsed, 6500ms);
  ASSERT_FALSE(items.result);
  EXPECT_EQ(items.result.error().task_status(),
            (TaskStatus{kStateWaitingNetwork, kTextNetworkUnavailable}));
  // The window allows for timer slack around 5000 ms. Its upper end lies below the 6500 ms delay,
  // so the failure came from the time limit and not from anything the server sent.
  EXPECT_GE(items.elapsed, 4900ms);
  EXPECT_LT(items.elapsed, 6000ms);
}

// The token arrives as a copy, and cancelling it must reach the copy held by the running request:
// copies share one cancellation state.
asio::awaitable<void> cancel_after(CancellationToken token, Millis ms) {
  co_await sleep_ms(ms);
  token.cancel();
}

asio::awaitable<Result<nlohmann::json>> json_cancelled_after(ServerSession session, Millis ms) {
  CancellationToken token;
  const auto ex = co_await asio::this_coro::executor;
  // The canceller has to be spawned first, because the next statement suspends this coroutine
  // until the request ends.
  asio::co_spawn(ex, cancel_after(token, ms), asio::detached);
  co_return co_await request_json(std::move(session), "GET", "/auth/me", std::nullopt, token);
}

TEST_F(ServerSessionTest, ACancelledRequestEndsAsCancelledAndRecordsNothing) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // With no reply coming, the request can end only by cancellation at 100 ms or by its time
    // limit, which is far later.
    r.hang = true;
    return r;
  });
  const ServerSession session = session_for(server.url());

  const auto result = run(json_cancelled_after(session, 100ms));

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kCancelled));
  // A cancelled request has no task status, unlike a network failure, so a caller has nothing to
  // record for the task.
  EXPECT_FALSE(result.error().task_status());
}

// ---------------------------------------------------------------------------------------------
// Downloads

TEST(PartialDownloadPathTest, ReplacesTheExtensionOrAppendsOne) {
  // Only the last extension is replaced, and the directory stays the same. A leading dot, as in
  // .bashrc, starts no extension under std::filesystem rules, so the suffix is appended; a
  // trailing dot counts as an empty extension and is replaced.
  const struct {
    const char* target;
    const char* partial;
  } cases[] = {
      {"/d/report.pdf", "/d/report.partial-ID"},
      {"/d/archive.tar.gz", "/d/archive.tar.partial-ID"},
      {"/d/noextension", "/d/noextension.partial-ID"},
      {"/d/.bashrc", "/d/.bashrc.partial-ID"},
      {"/d/trailing.", "/d/trailing.partial-ID"},
      {"relative/x.bin", "relative/x.partial-ID"},
  };
  for (const auto& c : cases) {
    auto partial = partial_download_path(c.target, "ID");
    ASSERT_TRUE(partial) << c.target;
    EXPECT_EQ(*partial, fs::path(c.partial)) << c.target;
  }
}

TEST(PartialDownloadPathTest, RefusesAnIdThatIsNotAPlainName) {
  // The id becomes part of a file name, so separators of either kind, dot names, blanks and
  // control characters are refused; a separator could otherwise move the partial file to another
  // directory.
  for (const std::string id : {"", ".", "..", "x/../../etc", "/tmp/x", "a\\b", "a b", "\n"}) {
    EXPECT_FALSE(partial_download_path("/d/report.pdf", id)) << id;
  }
  // The explicit length of 5 keeps the NUL and the "/x" after it; without it the string would end
  // at "id" and the case would test nothing.
  EXPECT_FALSE(partial_download_path("/d/report.pdf", std::string("id\0/x", 5)));
  EXPECT_TRUE(partial_download_path("/d/report.pdf", "67e55044-10b1-426f-9247-bb680e5fe0c8"));
}

TEST_F(ServerSessionTest, DownloadsExactlyTheLargestAllowedFile) {
  // The limit is inclusive: a body of exactly this size must be accepted.
  TestHttpServer server([](const TestRequest&) { return filler_reply(kMaxDownloadBytes); });
  const ServerSession session = session_for(server.url());
  const fs::path target = sandbox_ / "big.bin";
  test::write_file(target, "an older file");

  const auto result = run(download_item_file(session, "/items/x/download", target));

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(fs::file_size(target), kMaxDownloadBytes);
  // The target is the only name left, so the partial file was moved away rather than copied.
  EXPECT_EQ(names_in(sandbox_.path()), std::vector<std::string>{"big.bin"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/items/x/download");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kSecretToken);
}

TEST_F(ServerSessionTest, ADownloadOneByteOverTheLimitFailsAndLeavesNothing) {
  // With a Content-Length the excess can be known from the header; without one the body ends when
  // the connection closes, and only counting the received bytes reveals it. Both must give the
  // same error and leave the old file alone.
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "ending with the connection");
    TestHttpServer server([&](const TestRequest&) {
      return filler_reply(kMaxDownloadBytes + 1, with_length);
    });
    const ServerSession session = session_for(server.url());
    const fs::path target = sandbox_ / "big.bin";
    test::write_file(target, "an older file");

    const auto result = run(download_item_file(session, "/items/x/download", target));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kTextDownloadTooLarge);
    EXPECT_EQ(names_in(sandbox_.path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(test::read_file(target), "an older file");
  }
}

TEST_F(ServerSessionTest, ADownloadReplacesTheTargetWithTheWholeBody) {
  TestHttpServer server([](const TestRequest&) { return reply(200, "new content"); });
  const ServerSession session = session_for(server.url());
  const fs::path target = sandbox_ / "note.txt";
  test::write_file(target, "old");

  const auto result = run(download_item_file(session, "/items/1/download", target));

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(names_in(sandbox_.path()), std::vector<std::string>{"note.txt"});
}

TEST_F(ServerSessionTest, AFailedDownloadGivesItsOwnTextAndLeavesNothing) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target == "/api/v1/items/gone/download") {
      return json_reply(401, {{"message", "登录已失效，请重新登录"}});
    }
    if (r.target == "/api/v1/items/broken/download") return reply(500, "<html>");
    TestReply cut;
    // Announces 1000 bytes, sends 9 and closes, so the download fails after the body has begun.
    // This is the reply for any path not handled above.
    cut.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part";
    cut.close = true;
    return cut;
  });
  const ServerSession session = session_for(server.url());
  const ServerSession unreachable =
      session_for(fmt::format("http://127.0.0.1:{}", closed_port()));
  const fs::path target = sandbox_ / "file.bin";
  test::write_file(target, "kept");
  // Each row fails at a different stage: status with a message, status without one, body,
  // connection, local file. The last row uses the cut reply too, yet expects the file system's
  // text, because its directory does not exist. The texts are prefixes, as the rest may hold
  // details that vary.
  const struct {
    const ServerSession* session;
    std::string path;
    fs::path target;
    std::string text_starts;
  } cases[] = {
      {&session, "/items/gone/download", target, "登录已失效，请重新登录"},
      {&session, "/items/broken/download", target, kTextServerFailed},
      {&session, "/items/cut/download", target,
       fmt::format("reading the reply from 127.0.0.1:{} failed: ", server.port())},
      {&unreachable, "/items/x/download", target, "could not connect to 127.0.0.1:"},
      {&session, "/items/cut/download", sandbox_ / "missing" / "file.bin",
       os_error_text(ENOENT)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = run(download_item_file(*c.session, c.path, c.target));

    ASSERT_FALSE(result);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.error().text().rfind(c.text_starts, 0), 0u) << result.error().text();
    // Downloads report a text alone, even for a 401 that request_json would map to the login
    // state.
    EXPECT_FALSE(result.error().task_status());
    EXPECT_EQ(names_in(sandbox_.path()), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(test::read_file(target), "kept");
  }
}

struct PartialSeen {
  std::vector<std::string> while_running;
  Result<void> result;
};

// Same hand-over as store_json: the slot is filled only when the download, with its clean-up, has
// returned.
asio::awaitable<void> store_download(std::shared_ptr<std::optional<Result<void>>> out,
                                     ServerSession session, fs::path target,
                                     CancellationToken token) {
  Result<void> result = co_await download_item_file(std::move(session), "/items/x/download",
                                                    std::move(target), token);
  out->emplace(std::move(result));
}

// Starts a download, looks at the directory once bytes have arrived, then cancels it.
asio::awaitable<PartialSeen> download_then_cancel(ServerSession session, fs::path target) {
  CancellationToken token;
  auto done = std::make_shared<std::optional<Result<void>>>();
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, store_download(done, session, target, token), asio::detached);
  PartialSeen seen;
  // Two names mean that the partial file has joined the existing target. The loop gives up after
  // 200 rounds of 10 ms, about two seconds, so a download that creates no file fails the size
  // check in the test instead of hanging it.
  for (int i = 0; i < 200 && seen.while_running.size() < 2; ++i) {
    co_await sleep_ms(10ms);
    seen.while_running = names_in(target.parent_path());
  }
  // After cancelling, the coroutine waits for the slot, so the partial file's removal is over
  // before the test lists the directory again.
  token.cancel();
  while (!done->has_value()) co_await sleep_ms(10ms);
  seen.result = **done;
  co_return seen;
}

TEST_F(ServerSessionTest, ADownloadIsWrittenBesideItsTargetAndRemovedWhenCancelled) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // Only 11 of the announced 100000 bytes are sent and the connection stays open, which keeps
    // the download in progress until it is cancelled.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes";
    r.hang_after = true;
    return r;
  });
  const ServerSession session = session_for(server.url());
  const fs::path target = sandbox_ / "report.pdf";
  test::write_file(target, "kept");

  const PartialSeen seen = run(download_then_cancel(session, target));

  ASSERT_EQ(seen.while_running.size(), 2u);
  // Accepts either order of the two names, so it does not depend on how the random part sorts.
  const std::string partial =
      seen.while_running[0] == "report.pdf" ? seen.while_running[1] : seen.while_running[0];
  EXPECT_EQ(partial.rfind("report.partial-", 0), 0u) << partial;
  // The rest of the name must be a full UUID, which gives each download a partial file of its own
  // beside the target.
  EXPECT_TRUE(is_canonical_uuid(partial.substr(std::string("report.partial-").size())));
  ASSERT_FALSE(seen.result);
  EXPECT_TRUE(seen.result.error().is(kCancelled));
  EXPECT_EQ(names_in(sandbox_.path()), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(test::read_file(target), "kept");
}

TEST_F(ServerSessionTest, ADownloadFlushesOnTheBlockingPoolWhenGivenOne) {
  TestHttpServer server([](const TestRequest&) { return reply(200, "pooled"); });
  const ServerSession session = session_for(server.url());
  BlockingPool pool(1);
  const fs::path target = sandbox_ / "f";

  // The pool comes after the token in the parameter list, so a token that is never cancelled fills
  // that place. The pool is declared before the call and outlives it.
  const auto result = run(download_item_file(session, "/items/1/download", target,
                                             CancellationToken::never(), &pool));

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(test::read_file(target), "pooled");
}

// ---------------------------------------------------------------------------------------------
// The token stays secret

TEST_F(ServerSessionTest, TheTokenNeverAppearsInAnErrorText) {
  const fs::path dir = sandbox_ / "pki";
  fs::create_directories(dir);
  // Declared before the server that receives its address, so the certificates are destroyed after
  // it.
  const TestCertificates certs(dir, {"localhost"}, {"127.0.0.1"});
  TestHttpServer https_server([](const TestRequest&) { return reply(200); }, &certs);
  TestHttpServer echo([](const TestRequest& r) {
    // A careless server repeating the request's headers in its reply.
    TestReply out;
    // The reply announces 100 bytes but carries 24, "Bearer " and the token, before closing. Both
    // calls therefore fail while holding the token in received data, where an error quoting the
    // body would expose it.
    out.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + r.header("authorization");
    out.close = true;
    return out;
  });
  http::ClientSettings quick;
  // Short, so an attempt that gets no answer ends quickly instead of using the usual limit.
  quick.request_timeout = 300ms;
  // The three addresses fail at different points, in connecting, in the TLS handshake and in
  // reading the body, because each produces its error text in its own way.
  const std::string bases[] = {
      fmt::format("http://127.0.0.1:{}", closed_port()),
      https_server.url("localhost"),  // not trusted: no SSL_CERT_FILE here
      echo.url(),
  };

  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    const ServerSession session = session_for(base, kSecretToken, quick);
    // Both entry points are tried, since a download passes on a detailed text while request_json
    // replaces it with a general one.
    const auto downloaded = run(download_item_file(session, "/items/x/download", sandbox_ / "t"));
    const auto sent = run(request_json(session, "GET", "/auth/me"));

    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().text().find(kSecretToken), std::string::npos)
        << downloaded.error().text();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text().find(kSecretToken), std::string::npos);
  }
}

}  // namespace
}  // namespace vessly::api

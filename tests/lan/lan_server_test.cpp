/*
 * Starts a LAN server on loopback and talks to it through raw TLS clients, checking status codes,
 * headers, bodies and whether the connection ends. Time is a test clock moved by hand: a test
 * first waits until the server's timer sleeps on that clock, or until an answer proves how far the
 * server has got, and then advances it, since an early advance would not count towards a limit
 * that starts later. Server, clock and store live on a runtime thread, so the tests reach them
 * through on_runtime or run. Database rows and part files are compared afterwards to show what a
 * refused or cut request left behind.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/pem.hpp"
#include "core/lan/transport/protocol.hpp"
#include "tests/lan/server_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;

// Trailing spaces are legal JSON whitespace, so the body reaches an exact byte count while its
// meaning stays the same. The size must not be below that of the JSON itself, because resize would
// then cut the manifest short.
std::string padded_manifest(const TransferManifest& m, std::size_t size) {
  std::string json = write_transfer_manifest(m);
  json.resize(size, ' ');
  return json;
}

TEST_F(LanServerTest, AnswersTheRoutesWithDateAndLengthAndKeepsTheConnection) {
  auto client = connect_client();
  const auto identity = client->exchange(get_request(identity_target()));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->status, 200);
  EXPECT_EQ(identity->header("content-type"), "application/json");
  // The doubled braces are fmt escapes for single ones, so the expected text is a plain JSON
  // object with the keys in this order and no spaces. The comparison is byte for byte.
  EXPECT_EQ(identity->body,
            fmt::format(R"({{"device_id":"{}","protocol":1}})", server_device_.device_id));
  EXPECT_EQ(identity->header("content-length"), std::to_string(identity->body.size()));
  EXPECT_TRUE(identity->header("date").ends_with(" GMT")) << identity->header("date");

  // An answer to HEAD states the length that GET would have, yet carries no body bytes. The client
  // has to know this, or it would wait for a body that does not come.
  const auto head = client->exchange(get_request(identity_target(), "HEAD"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(identity->body.size()));

  const auto missing = client->exchange(get_request("/lan/v1/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  // The explicit zero length tells the client where the empty answer ends. On a connection that
  // stays open nothing else would mark that point.
  EXPECT_EQ(missing->header("content-length"), "0");

  // The path exists but takes another method, so the answer is 405 and not 404, and HTTP requires
  // it to name the permitted methods in Allow.
  const auto wrong_method = client->exchange(get_request("/lan/v1/transfers/x/chunks", "POST"));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->header("allow"), "PUT");

  // Two requests in one write are answered in order, on the same connection.
  ASSERT_TRUE(client->send(get_request("/lan/v1/transfers/" + new_uuid_v4()) +
                           get_request(identity_target())));
  // The two statuses differ on purpose: the random transfer id is unknown and gives 404, the
  // identity gives 200. Swapped answers would therefore be noticed.
  EXPECT_EQ(client->reply()->status, 404);
  EXPECT_EQ(client->reply()->status, 200);
}

// Sends heads that cannot be accepted as raw bytes, one per connection, and expects the matching
// error followed by a close. After a head that could not be parsed there is no reliable place
// where a next request would begin.
TEST_F(LanServerTest, RefusesBadHeadsAndClosesTheConnection) {
  struct HeadCase {
    const char* name;
    std::string bytes;
    int status;  // 0: no answer at all
  };
  // Each size case has one oversized part: a long header line gives 431, a long request target
  // gives 414. The two differing content lengths are refused because the end of the body would be
  // ambiguous, even though the two bytes that follow fit one of them.
  const std::vector<HeadCase> cases = {
      {"head of 20,000 bytes",
       "GET /lan/v1/identity HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(20'000, 'a') +
           "\r\n\r\n",
       431},
      {"target of 17,000 bytes", "GET /lan/v1/" + std::string(17'000, 'a') + " HTTP/1.1\r\n\r\n",
       414},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"content length beyond any integer",
       "PUT /lan/v1/transfers/x/chunks?offset=0 HTTP/1.1\r\ncontent-length: "
       "99999999999999999999999\r\n\r\n",
       400},
      {"two content lengths",
       "POST /lan/v1/transfers HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
      {"HTTP/3.0", "GET /lan/v1/identity HTTP/3.0\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
  };
  // A fresh client per case is needed, since the case before it ends with its connection closed.
  for (const auto& c : cases) {
    auto client = connect_client();
    ASSERT_TRUE(client->send(c.bytes)) << c.name;
    // Zero is not an HTTP status, so it can mark the HTTP/2 preface, which is met with a close and
    // no HTTP/1.1 answer at all.
    if (c.status == 0) {
      EXPECT_TRUE(client->closed()) << c.name;
      continue;
    }
    const auto reply = client->reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("connection"), "close") << c.name;
    EXPECT_TRUE(client->closed()) << c.name;
  }
}

// Pins the body limit of the manifest route to the byte: 6,100,000 bytes are taken and 6,100,001
// are refused. Chunk bodies have a smaller limit of their own, tried once with a declared length
// and once with chunked encoding.
TEST_F(LanServerTest, BodiesWithinTheirRoutesLimitReachTheHandlerAndLargerOnesAre413) {
  auto client = connect_client();
  const TransferManifest m = file_manifest_for(pattern_bytes(100));
  const auto largest =
      client->exchange(body_request("POST", "/lan/v1/transfers", padded_manifest(m, 6'100'000)));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->status, 200);
  // A pending receipt at offset 0 can only come from a manifest that was read and registered, so
  // the padded body did reach the handler whole.
  EXPECT_EQ(largest->body, lan::write_receipt(Receipt{m.transfer_id, "pending", 0, {}}));

  const TransferManifest other = file_manifest_for(pattern_bytes(100));
  const auto too_large = client->exchange(
      body_request("POST", "/lan/v1/transfers", padded_manifest(other, 6'100'001)));
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  // The server answers without having taken the whole body, so the connection cannot be used for
  // another request.
  EXPECT_TRUE(client->closed());

  // The previous connection was closed by its 413, hence a new one. The transfer id is that of the
  // registered manifest, so a missing transfer is not what is being refused.
  auto chunker = connect_client();
  const auto chunk = chunker->exchange(
      body_request("PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0",
                   std::string(1'000'001, 'x'), "application/octet-stream"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->status, 413);

  // A chunked body is held to the same limit as it arrives.
  auto streamer = connect_client();
  std::string chunked = "PUT /lan/v1/transfers/" + m.transfer_id +
                        "/chunks?offset=0 HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: f4241 is 1,000,001, the same length as the body above. The zero
  // chunk ends the body. With no content-length in the head, the server can find the excess only
  // by counting what arrives.
  chunked += "f4241\r\n" + std::string(1'000'001, 'x') + "\r\n0\r\n\r\n";
  const auto streamed = streamer->exchange(chunked);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 413);
  // Neither oversized body moved the offset, and the single row is the one from the accepted
  // manifest.
  EXPECT_EQ(row(m.transfer_id)->offset, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers"), 1);
}

// A client that sends expect: 100-continue holds its body back until told to go on. The interim
// 100 must therefore come out before any body byte is sent, and the final answer follows on the
// same connection.
TEST_F(LanServerTest, AnswersAnExpectedContinueBeforeTheBody) {
  const std::string content = pattern_bytes(50);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  auto client = connect_client();
  // Only the head goes out here. Its content-length has to equal the 50 bytes of content sent
  // later.
  ASSERT_TRUE(client->send("PUT /lan/v1/transfers/" + m.transfer_id +
                           "/chunks?offset=0 HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: "
                           "50\r\n\r\n"));
  const auto go_on = client->reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  // The raw content is sent as the body with no new head; the reply read here is the final answer
  // to the request begun above.
  const auto stored = client->exchange(content);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, R"({"offset":50})");
}

// Stops an upload halfway and moves the clock to the 30 second limit: 29 s, then 1 s more.
TEST_F(LanServerTest, ABodyThatDoesNotArriveIsAnswered408AfterThirtySeconds) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);
  auto client = connect_client();
  // The interim answer shows that the head has been read and the request's time runs.
  ASSERT_TRUE(client->send("PUT /lan/v1/transfers/" + m.transfer_id +
                           "/chunks?offset=0 HTTP/1.1\r\nexpect: 100-continue\r\n"
                           "content-length: 10\r\n\r\n"));
  // Reading the 100 before touching the clock matters. If the clock moved before the server had
  // started the request's time, the 30 seconds would be counted from the later moment and the 408
  // would not come.
  ASSERT_EQ(client->reply()->status, 100);
  // Five of the ten announced bytes: the body has begun but cannot be complete.
  ASSERT_TRUE(client->send("12345"));
  advance_clock(29s);
  // A second client is served at 29 s, which shows that the stalled upload does not hold up other
  // connections.
  auto other = connect_client();
  ASSERT_TRUE(other->exchange(get_request(identity_target())));
  advance_clock(1s);
  const auto reply = client->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(reply->body, error_body("PROGRESS_TIMEOUT", true));
  // Five body bytes are still outstanding and could not be told from the start of a next request,
  // so this connection ends. A 408 for a request that had arrived in full leaves its connection
  // open.
  EXPECT_TRUE(client->closed());
  // The five bytes that did arrive were not counted as stored.
  EXPECT_EQ(row(m.transfer_id)->offset, 0);
}

// Occupies the store's database connection until `until` is ready, so that the next store
// operation waits in its database step.
awaitable<void> occupy_database(db::Pool* pool, std::shared_future<void> until,
                                std::atomic<bool>* started) {
  // The wait blocks the thread that runs the job, not a coroutine, which is what keeps the
  // connection busy. The future is copied into the job, but the flag is a plain pointer and must
  // outlive the moment the job starts.
  auto job = [until, started](db::Connection&) {
    started->store(true);
    until.wait();
    return 0;
  };
  co_await pool->run(std::move(job));
}

// Returns once the job is running, with the store lock free again because the guard goes out of
// scope. The next request can thus take the lock and then gets stuck in its database step, the
// state that the 408 test needs.
awaitable<void> block_store_worker(std::shared_ptr<TemporaryStore> store,
                                   std::shared_future<void> until, std::atomic<bool>* started) {
  // The lock is taken to reach the store's pool; it is not meant to be kept.
  auto held = co_await store->lock();
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached, because the job ends when `until` is ready and the caller makes it ready after this
  // coroutine has returned. Awaiting the job here would wait for ever.
  boost::asio::co_spawn(ex, occupy_database(&held->pool(), until, started), boost::asio::detached);
  while (!started->load()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Whether someone holds the store lock now: a lock asked for is given up at the next turn.
awaitable<bool> store_is_locked(std::shared_ptr<TemporaryStore> store) {
  // The order of the two steps decides the answer. A free lock is obtained before the posted
  // cancel gets its turn, so a value comes back and is released on return. A held lock leaves this
  // caller waiting until the cancel ends the wait without a value.
  CancellationToken probe;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::post(ex, [probe] { probe.cancel(); });
  auto held = co_await store->lock(probe);
  co_return !held;
}

// Shows that answering 408 gives up the request but not the work under way: the chunk keeps the
// lock, finishes once the database is free, and its ten bytes count.
TEST_F(LanServerTest, A408IsAnsweredWhileTheWorkerFinishesAndItsChunkStillCountsOnceSynced) {
  const std::string content = pattern_bytes(10);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  // If an assertion leaves the test early, the promise's destructor makes the future ready with an
  // error, and wait returns on that too, so the job is not blocked for good.
  std::promise<void> release;
  std::shared_future<void> until = release.get_future().share();
  std::atomic<bool> started{false};
  // The database has to be occupied before the chunk is sent, otherwise the chunk could be stored
  // at once and there would be nothing left to time out.
  run(block_store_worker(store_, until, &started));

  auto client = connect_client();
  ASSERT_TRUE(
      client->send(body_request("PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0",
                                content, "application/octet-stream")));
  // The 408 comes at 30 s while the chunk still waits in its database step, holding the lock.
  ASSERT_TRUE(wait_for([this] { return run(store_is_locked(store_)); }));
  advance_clock(30s);
  const auto late = client->reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
  EXPECT_EQ(late->body, error_body("PROGRESS_TIMEOUT", true));

  // The abandoned chunk still holds the store lock: a status request waits behind it.
  auto watcher = connect_client();
  ASSERT_TRUE(watcher->send(get_request("/lan/v1/transfers/" + m.transfer_id)));
  // Released after the status request has been sent. From here the chunk can finish, give up the
  // lock and let the waiting status request through.
  release.set_value();
  const auto after = watcher->reply();
  ASSERT_TRUE(after);
  // Offset 10 although the uploader was told 408: the client learns from the status that it need
  // not send these bytes again.
  EXPECT_EQ(after->body, lan::write_receipt(Receipt{m.transfer_id, "pending", 10, {}}));
  EXPECT_EQ(read_file(part_of(m.transfer_id)), content);

  // The connection that got the 408 goes on.
  const auto again = client->exchange(get_request(identity_target()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Covers the other place where a request can be stuck: not working in the store but still queueing
// for its lock. Here nothing has begun, so the timeout has to remove the waiter and leave the
// transfer untouched.
TEST_F(LanServerTest, ARequestWaitingForTheStoreLockIsAnswered408AndLeavesTheQueue) {
  const TransferManifest m = text_manifest("hello");
  must_register(m);
  StoreHold hold(*this);
  auto client = connect_client();
  // The answered request shows that the handshake is over, so its time limit cannot be mistaken
  // for one of the sleepers counted below.
  ASSERT_TRUE(client->exchange(get_request(identity_target())));
  ASSERT_TRUE(client->send(get_request("/lan/v1/transfers/" + m.transfer_id)));
  // The status request waits behind the test's hold of the lock.
  ASSERT_TRUE(wait_for([this] { return on_runtime([this] { return clock_.sleepers(); }) >= 2; }));
  advance_clock(30s);
  const auto late = client->reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
  EXPECT_EQ(late->body, error_body("PROGRESS_TIMEOUT", true));
  // The test gives up its lock before probing, as its own hold would otherwise be what the probe
  // reports.
  hold.release();
  // Nothing of the abandoned request stands in the lock's queue.
  EXPECT_FALSE(run(store_is_locked(store_)));
  // The status request was complete when it timed out, so the same connection can be used again,
  // and offset 0 shows an unchanged transfer.
  const auto again = client->exchange(get_request("/lan/v1/transfers/" + m.transfer_id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, lan::write_receipt(Receipt{m.transfer_id, "pending", 0, {}}));
}

// Parks a coroutine on the server's notifier, completes a transfer over the network and expects
// the coroutine to wake with a value.
TEST_F(LanServerTest, ACompletionThatAnswersACompletedTransferSignalsTheServersNotifier) {
  const TransferManifest m = text_manifest("hello");
  must_register(m);
  // A local shared pointer lets the lambdas that run on the runtime thread hold the server
  // themselves.
  const auto server = server_;
  // The coroutine lambda takes the notifier as a parameter, which is kept in the coroutine frame.
  // A capture would belong to the temporary lambda object and dangle once that is destroyed.
  auto signalled = boost::asio::co_spawn(
      rt_.executor(),
      [](Notifier received) -> awaitable<bool> {
        co_return (co_await received.wait()).has_value();
      }(server->received()),
      boost::asio::use_future);
  // Waits until the coroutine is registered as a waiter, so that the signal finds it in place.
  ASSERT_TRUE(
      wait_for([&] { return on_runtime([server] { return server->received().waiting(); }) == 1; }));
  auto client = connect_client();
  const auto done = client->exchange(
      body_request("POST", "/lan/v1/transfers/" + m.transfer_id + "/complete", "{}"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(signalled.get());
}

TEST_F(LanServerTest, AnIdentityWithoutAKeyStartsNoServer) {
  lan::LanIdentity keyless = server_device_.identity;
  // The key field holds the certificate's PEM: well-formed PEM text, but without a private key in
  // it.
  keyless.device_key = std::make_shared<const std::string>(server_device_.certificate_pem);
  // The server object stays inside the lambda, so even an unexpected success would be destroyed on
  // the runtime thread; only the error or a 0 leaves it.
  auto made = on_runtime([this, keyless]() -> Result<int> {
    auto server = lan::serve_lan(rt_.executor(), keyless, store_,
                                 {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!server) return server.error();
    return 0;
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), lan::kTextMissingDeviceKey);
}

// Fills the sixteen slots with clients that have been answered, then checks that the next one is
// closed, and that closing one of the sixteen makes room again.
TEST_F(LanServerTest, ASeventeenthConnectionIsClosedWithoutTlsUntilASlotIsFree) {
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(connect_client());
    ASSERT_TRUE(open.back()->exchange(get_request(identity_target()))) << i;
  }
  // No handshake is attempted. The TCP connect succeeds because the kernel completes it for the
  // listening socket; the server then closes the connection before any TLS.
  RawClient refused(port());
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed());

  // Destroying the oldest client ends its connection, which the server notices some time later.
  open.erase(open.begin());
  // Polled with a new connection on each try, because an attempt made before the slot is free is
  // closed like the seventeenth was.
  EXPECT_TRUE(wait_for([this] {
    RawClient next(port());
    if (!next.handshake(client_config_->native_handle(), server_device_.device_id)) return false;
    return next.exchange(get_request(identity_target())).has_value();
  }));
  // The fifteen remaining clients were not disturbed by the refusals or by the newcomer.
  for (auto& client : open) EXPECT_TRUE(client->exchange(get_request(identity_target())));
}

// Four peers connect and say nothing, which uses up the places for handshakes in progress. A fifth
// is closed at once, and the four are cut when their three seconds are over.
TEST_F(LanServerTest, AFifthHandshakeIsClosedWithoutTakingASlotAndSilentPeersGoAtThreeSeconds) {
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  RawClient fifth(port());
  EXPECT_TRUE(fifth.closed());
  // The four have their handshake time running.
  ASSERT_TRUE(wait_for([this] { return on_runtime([this] { return clock_.sleepers(); }) >= 4; }));

  advance_clock(2s);
  // Not readable means neither bytes nor an end of stream have arrived, so at 2 s the peers are
  // still connected.
  for (auto& peer : silent) EXPECT_FALSE(peer->readable_now());
  advance_clock(1s);
  for (auto& peer : silent) EXPECT_TRUE(peer->closed());

  // Neither the refused one nor the cut ones kept a slot: sixteen connections are served.
  std::vector<std::unique_ptr<RawClient>> served;
  // Sixteen served clients and a refused seventeenth together prove the slot count: a leaked slot
  // would fail the loop, a slot freed twice would let the last one in.
  for (int i = 0; i < 16; ++i) {
    served.push_back(connect_client());
    ASSERT_TRUE(served.back()->exchange(get_request(identity_target()))) << i;
  }
  RawClient over(port());
  EXPECT_TRUE(over.closed());
}

// Gives the client a certificate that ends in 300 s and keeps the connection active until then, so
// that the end of the certificate is the one limit that can cut it.
TEST_F(LanServerTest, AConnectionIsCutWhenTheEarlierCertificateEndsEvenMidUpload) {
  CertificateFields short_lived;
  // The end is in Unix seconds taken from the test clock, so advancing that clock is what makes
  // the certificate run out.
  short_lived.not_after =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch())
          .count() +
      300;
  const TestDevice brief = account_.device(short_lived);
  ASSERT_FALSE(brief.identity.device_id.empty());
  SSL_CTX* config = config_for(brief.identity);
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);

  auto client = connect_client(config);
  // Served normally for the first five minutes, a request every 20 seconds. (The first answer
  // also shows that the server is past the handshake's time limit.)
  ASSERT_TRUE(client->exchange(get_request(identity_target())));
  // 14 steps of 20 s make 280 s, still inside the 300. Each gap is below the 30 s after which an
  // idle connection is closed.
  for (int i = 0; i < 14; ++i) {
    advance_clock(20s);
    ASSERT_TRUE(client->exchange(get_request(identity_target()))) << i;
  }
  ASSERT_TRUE(client->send("PUT /lan/v1/transfers/" + m.transfer_id +
                           "/chunks?offset=0 HTTP/1.1\r\ncontent-length: 10\r\n\r\n12345"));
  // 280 + 25 = 305 s, past the certificate's end, while the upload itself is 25 s old and so
  // within its own 30 s. The close can therefore not be the request timeout.
  advance_clock(25s);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(row(m.transfer_id)->offset, 0);

  // Its certificate has ended: a new connection gets no answer.
  auto late = std::make_unique<RawClient>(port());
  // The results of handshake and send are ignored: with TLS 1.3 a client may finish its side
  // before the server has judged its certificate. What counts is that the connection ends.
  late->handshake(config, server_device_.device_id);
  late->send(get_request(identity_target()));
  EXPECT_TRUE(late->closed());
}

TEST_F(LanServerTest, AnIdleConnectionIsClosedAfterThirtySecondsButOneInUseStaysOpen) {
  auto busy = connect_client();
  auto idle = connect_client();
  ASSERT_TRUE(busy->exchange(get_request(identity_target())));
  ASSERT_TRUE(idle->exchange(get_request(identity_target())));
  // Three steps of 10 s bring the silent client to 30 s, while the busy one starts again from zero
  // with each answer.
  for (int i = 0; i < 3; ++i) {
    advance_clock(10s);
    ASSERT_TRUE(busy->exchange(get_request(identity_target()))) << i;
  }
  EXPECT_TRUE(idle->closed());
  // 59 s after its first request but 29 s after its last one: the idle time runs from the latest
  // use, not from the start of the connection.
  advance_clock(29s);
  EXPECT_TRUE(busy->exchange(get_request(identity_target())));
}

// Changes the client's certificate in one respect per case and expects a close without an HTTP
// answer. A revoked serial is tried on a second server, and at the end the unchanged client is
// served as before.
TEST_F(LanServerTest, PeersThatFailTheCertificateChecksGetNoHttpAnswer) {
  TestAccount stranger;

  // Another account of the same CA and server instance: the chain is fine, the subject not.
  CertificateFields foreign_account;
  foreign_account.account_id = new_uuid_v4();
  const std::string foreign_pem = account_.ca.issue([&] {
    CertificateFields s = foreign_account;
    s.device_id = new_uuid_v4();
    s.instance_id = account_.instance_id;
    // The certificate is issued for the key that the client already has. With another key the
    // handshake would fail on the mismatch and the account check would not be reached.
    s.key_pem = client_.key_pem;
    return s;
  }());
  lan::LanIdentity foreign = client_.identity;
  foreign.certificate_pem = foreign_pem;

  CertificateFields wrong_san;
  wrong_san.device_id = new_uuid_v4();
  wrong_san.account_id = account_.account_id;
  wrong_san.instance_id = account_.instance_id;
  wrong_san.key_pem = client_.key_pem;
  // Account, instance and key are as they should be; the alternative name is the part that does
  // not belong to this device.
  wrong_san.san = std::vector<std::vector<std::string>>{{"d-someone.vessly.local"}};
  lan::LanIdentity misnamed = client_.identity;
  misnamed.certificate_pem = account_.ca.issue(wrong_san);

  CertificateFields server_only = wrong_san;
  // The override of the name is taken back, so this case does not fail for the reason of the one
  // before.
  server_only.san.reset();
  // The certificate allows server authentication alone, so it may not be used to act as a TLS
  // client.
  server_only.eku = {{NID_server_auth}};
  lan::LanIdentity no_client_auth = client_.identity;
  no_client_auth.certificate_pem = account_.ca.issue(server_only);

  const TestDevice from_another_ca = stranger.device();
  lan::LanIdentity crossing = from_another_ca.identity;
  // The client's own certificate still comes from the other CA, but it now trusts the account's
  // CA. It can thus accept the server, and the refusal has to come from the server's side.
  crossing.ca_pem = account_.ca.pem();

  struct PeerCase {
    const char* name;
    const lan::LanIdentity* identity;
  };
  const std::vector<PeerCase> cases = {
      {"another account on the same CA", &foreign},
      {"a SAN of another name", &misnamed},
      {"no clientAuth", &no_client_auth},
      {"another CA", &crossing},
  };
  for (const auto& c : cases) {
    auto client = std::make_unique<RawClient>(port());
    client->handshake(config_for(*c.identity), server_device_.device_id);
    client->send(get_request(identity_target()));
    EXPECT_TRUE(client->closed()) << c.name;
  }

  // Revoked: the same client, refused by a server whose trust bundle lists its serial.
  const lan::X509Ptr certificate = lan::parse_der_certificate(pem_to_der(client_.certificate_pem));
  lan::LanIdentity revoking = server_device_.identity;
  revoking.revoked_serials = std::make_shared<const std::unordered_set<std::string>>(
      std::unordered_set<std::string>{lan::certificate_serial_text(certificate.get())});
  auto revoking_server = on_runtime([this, revoking] {
    lan::LanServerOptions options;
    // The second server runs on the test clock as well, so it judges certificate dates by the same
    // time as the first.
    options.clock = &clock_;
    auto made = lan::serve_lan(rt_.executor(), revoking, store_,
                               {boost::asio::ip::make_address("127.0.0.1"), 0}, options);
    EXPECT_TRUE(made);
    return std::make_shared<lan::LanServer>(std::move(*made));
  });
  RawClient revoked(revoking_server->local_addr().port());
  revoked.handshake(client_config_->native_handle(), server_device_.device_id);
  revoked.send(get_request(identity_target()));
  EXPECT_TRUE(revoked.closed());
  drop(std::move(revoking_server));

  // And the good client still gets its answer.
  EXPECT_TRUE(connect_client()->exchange(get_request(identity_target())));
}

TEST_F(LanServerTest, AClientWithoutACertificateFailsTheHandshake) {
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  // Verification is off so that this client does not reject the server's certificate itself; the
  // handshake then fails for want of a client certificate.
  SSL_CTX_set_verify(bare, SSL_VERIFY_NONE, nullptr);
  RawClient client(port());
  client.handshake(bare, server_device_.device_id);
  client.send(get_request(identity_target()));
  EXPECT_TRUE(client.closed());
  // The context is reference counted: this gives up the test's reference, and an SSL object made
  // from the context keeps its own.
  SSL_CTX_free(bare);
}

// Stops the server while an upload is half received. The client sees its connection end without a
// status, the port no longer accepts, and the partial body is not recorded.
TEST_F(LanServerTest, DroppingTheServerEndsAnUploadWithoutAnAnswerAndStopsListening) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);
  auto client = connect_client();
  ASSERT_TRUE(client->send("PUT /lan/v1/transfers/" + m.transfer_id +
                           "/chunks?offset=0 HTTP/1.1\r\ncontent-length: 10\r\n\r\n12345"));
  // Read before the stop, because the port is asked of the running server.
  const std::uint16_t was = port();
  EXPECT_TRUE(on_runtime([this] { return server_->accepting(); }));
  stop_server();
  EXPECT_TRUE(client->closed());
  RawClient after(was);
  EXPECT_FALSE(after.connected());
  EXPECT_EQ(row(m.transfer_id)->offset, 0);
}

TEST_F(LanServerTest, ASecondAddressTakesTheSamePortWithLimitsOfItsOwn) {
  ASSERT_NE(port(), 0);
  // The same port number is free on another loopback address, since a listening socket is bound to
  // address and port together. The first address with that port is taken, so the next attempt
  // fails with the system's error.
  auto second = start_on("127.0.0.2", port());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->local_addr().port(), port());
  auto taken = start_on("127.0.0.1", port());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("os error"), std::string::npos) << taken.error().text();

  // All sixteen slots of the first server are in use when the second one is asked. Its answer
  // shows that the slots are counted per server.
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(connect_client());
    ASSERT_TRUE(open.back()->exchange(get_request(identity_target()))) << i;
  }
  RawClient on_second(port(), "127.0.0.2");
  ASSERT_TRUE(on_second.handshake(client_config_->native_handle(), server_device_.device_id));
  const auto reply = on_second.exchange(get_request(identity_target()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  drop(std::move(*second));
}

// The lowest descriptor number that is free now.
int lowest_free_descriptor() {
  // dup returns the lowest unused number and close frees it again. The result holds as long as no
  // other thread opens a descriptor in the meantime.
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

TEST_F(LanServerTest, AcceptingSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open pipes; with no descriptor left they report false errors.
  GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
  // The client's socket is made before the limit drops, since none could be opened afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  // The soft limit is one above the highest number that may be handed out. If 0 to 11 are in use,
  // the lowest free is 12, and a limit of 12 leaves no number for a new descriptor; those already
  // open keep working.
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The kernel completes the connect without the server's accept. The result is stored and checked
  // later, so that a failed assertion cannot leave the test with the limit still lowered.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  // The accept loop fails to take the connection and pauses on the clock.
  const bool paused =
      wait_for([this] { return on_runtime([this] { return clock_.sleepers(); }) > 0; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused);

  // Ends the pause of the accept loop. The connection has been waiting in the listen queue and is
  // taken now that descriptors are available again.
  advance_clock(1s);
  RawClient client(fd);
  ASSERT_TRUE(client.handshake(client_config_->native_handle(), server_device_.device_id));
  const auto reply = client.exchange(get_request(identity_target()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vessly::test

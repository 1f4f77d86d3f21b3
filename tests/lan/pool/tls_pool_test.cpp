// The pool over real TLS connections on loopback: a peer's LAN server over its own temporary
// store, certificates from a test CA of one account.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/sha256.hpp"
#include "core/lan/pool/peer_send.hpp"
#include "core/lan/pool/tls_dialer.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "core/temporary/temporary_store.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/lan/pool/pool_fixture.hpp"
#include "tests/lan/test_ca.hpp"

namespace vessly::test {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// The path is taken by value and moved on, so the coroutine frame owns it for as long as the store
// is opening.
awaitable<Result<std::shared_ptr<TemporaryStore>>> open_store(std::filesystem::path root,
                                                              BlockingPool* blocking) {
  co_return co_await open_temporary_store(std::move(root), unix_seconds_clock(real_clock()),
                                          *blocking);
}

// Port 0 lets the system pick a free port, so the caller must read the real one from
// `local_addr()`. A failure is reported with EXPECT and an empty optional, because ASSERT_TRUE
// expands to a plain `return`, which a coroutine may not contain.
awaitable<std::optional<lan::LanServer>> serve_on(TestDevice* device,
                                                  std::shared_ptr<TemporaryStore> store) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = lan::serve_lan(ex, device->identity, std::move(store),
                               ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  // The streamed text is evaluated only when the check fails, so `error()` is not read from a
  // server that started.
  EXPECT_TRUE(server) << server.error().text();
  if (!server) co_return std::nullopt;
  co_return std::move(*server);
}

awaitable<Result<Receipt>> send_on(std::shared_ptr<lan::ConnectionPool> pool, LanRoute route,
                                   TransferManifest manifest,
                                   std::optional<std::filesystem::path> payload) {
  std::vector<LanRoute> routes;
  routes.push_back(std::move(route));
  co_return co_await lan::send_transfer_to_peer(std::move(pool), std::move(routes),
                                                std::move(manifest), std::move(payload),
                                                CancellationToken::never());
}

// This device (A) with a pool of TLS connections, and a peer (B) serving on 127.0.0.1.
class TlsPoolTest : public PoolTest {
 public:
  // The pool the base class made is shut down before a TLS one takes its place. The server must be
  // listening before the route is built, since its port is not known earlier. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    PoolTest::SetUp();
    run(shut_down(std::move(pool_)));
    pool_ = run(start_tls(this));
    auto store = run(open_store(box_ / "b", &blocking_));
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    server_ = run(serve_on(&b_, store_));
    ASSERT_TRUE(server_);
    route_ = loopback_route(b_.device_id, server_->local_addr().port());
  }

  // Dropping the server here, inside `on_rt`, keeps it from living on until the fixture's
  // destructor runs on the test thread.
  void TearDown() override {
    PoolTest::TearDown();
    on_rt([this] { server_.reset(); });
  }

  // The pool is given the addresses of the fixture's clock and blocking pool, so both must outlive
  // it. Sharing `clock_` is also what lets a test move the handshake deadline with `advance`.
  static awaitable<std::shared_ptr<lan::ConnectionPool>> start_tls(TlsPoolTest* self) {
    lan::PoolServices services;
    services.executor = self->rt_.executor();
    services.clock = &self->clock_;
    services.blocking = &self->blocking_;
    co_return lan::start_lan_pool(std::move(services), self->a_.identity, CancellationToken());
  }

  // Must stay above `a_` and `b_`: members are initialised in declaration order, and both devices
  // are made from this account.
  TestAccount account_;
  TestDevice a_ = account_.device();
  TestDevice b_ = account_.device();
  Sandbox box_;
  std::shared_ptr<TemporaryStore> store_;
  std::optional<lan::LanServer> server_;
  LanRoute route_;
};

TEST_F(TlsPoolTest, AVerifiedConnectionIsMadeOnceAndReused) {
  release(leased(route_, ConnectionPlace::text));
  // The first lease has been given back by now, so the same connection can serve again: one
  // handshake and one reuse for two leases.
  release(leased(route_, ConnectionPlace::text));
  EXPECT_EQ(pool_->handshakes(), 1u);
  EXPECT_EQ(pool_->reused(), 1u);
  EXPECT_EQ(on_rt([this] { return pool_->usable_candidates(); }), std::vector<LanRoute>{route_});
}

TEST_F(TlsPoolTest, ATransferReachesThePeersStoreAndItsConnectionStays) {
  // 2,300,003 bytes need at least three chunks of at most 1,000,000 bytes. The different tail
  // makes a lost or misplaced last chunk visible in the final comparison.
  const std::string bytes = std::string(2'300'000, 'x') + "end";
  const TransferManifest m = file_manifest(bytes);
  const auto payload = box_ / "payload.bin";
  write_file(payload, bytes);
  auto sent = run(send_on(pool_, route_, m, payload));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->status, "completed");
  EXPECT_EQ(sent->offset, static_cast<std::int64_t>(bytes.size()));
  // Asks B's own store instead of trusting the receipt, so the bytes are compared as they lie on
  // the receiving side.
  auto held = run(store_->get_temporary_transfer(m.transfer_id));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->route, "lan");
  EXPECT_EQ(read_file(*held->path), bytes);

  auto text = run(send_on(pool_, route_, text_manifest("after the file"), std::nullopt));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(pool_->handshakes(), 2u);  // the file slot's and the text slot's
}

TEST_F(TlsPoolTest, APeerThatIsNotTheRoutesDeviceIsRefused) {
  // B's address, but the route names C: B's certificate does not name C.
  const TestDevice c = account_.device();
  LanRoute wrong = route_;
  wrong.device_id = c.device_id;
  auto r = lease({wrong}, ConnectionPlace::text);
  ASSERT_FALSE(r);
  // B was listening and reachable, yet the counter stays at 0: a connection whose peer fails the
  // identity check is not counted as a handshake.
  EXPECT_EQ(pool_->handshakes(), 0u);
  EXPECT_EQ(problem(), "connect_or_authentication");
}

TEST_F(TlsPoolTest, APeerThatNeverAnswersTheHandshakeIsCutAfterThreeSeconds) {
  // Nothing ever accepts on this socket. The system still completes the TCP connection from the
  // listen backlog, so it is the TLS handshake that hangs, not the connect.
  ip::tcp::acceptor silent(rt_.executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const LanRoute route = loopback_route(b_.device_id, silent.local_endpoint().port());
  expect_sleepers(1);
  auto pending = start(lease_on(pool_, {route}, ConnectionPlace::text, CancellationToken::never()));
  // Waits until the attempt has its own timer on the clock, one more than before it started.
  // Moving the clock earlier would make the three seconds count from a later moment, and the 2999
  // + 1 ms steps would miss the deadline.
  expect_sleepers(2);
  advance(2999ms);
  EXPECT_FALSE(ready(pending));
  advance(1ms);
  auto r = wait_result(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deadline has elapsed");
  on_rt([&silent] { silent.close(); });
}

TEST_F(TlsPoolTest, AConnectionLetGoClosesItsSocketEvenWhileSomethingStillHoldsIt) {
  auto lease = leased(route_, ConnectionPlace::file);
  // What a request cut off in flight would still hold.
  auto held = on_rt(
      [&lease] { return static_cast<lan::TlsPoolConnection&>(*lease->connection()).transport(); });
  release(std::move(lease), /*check=*/false);
  // The socket is closed as soon as the lease is released, although `held` still refers to the
  // transport. The reader ends a little later, so the next line waits for it.
  EXPECT_TRUE(on_rt([held] { return held->closed(); }));
  EXPECT_TRUE(wait_for([&] { return !on_rt([held] { return held->reader_running(); }); }));
  // The last reference may destroy the transport, so it is dropped inside `on_rt` as well.
  on_rt([&held] { held.reset(); });
}

}  // namespace
}  // namespace vessly::test

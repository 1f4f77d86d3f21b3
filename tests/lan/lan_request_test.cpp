#include "core/lan/transport/client_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/base/json_record.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/pem.hpp"
#include "core/lan/transport/protocol.hpp"
#include "tests/lan/fake_peer.hpp"
#include "tests/lan/server_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using lan::LanConnection;
using Connection = std::shared_ptr<LanConnection>;
using Json = nlohmann::json;

template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

awaitable<Result<Connection>> connect_lan(std::uint16_t port, lan::LanIdentity identity,
                                          lan::TlsConfig config, std::string device, Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return Error::msg(ec.message());
  co_return co_await lan::open_lan_connection(std::move(socket), std::move(identity),
                                              std::move(config), std::move(device), clock);
}

class LanClientTest : public LanServerTest {
 public:
  template <class T>
  T await(awaitable<T> task) {
    return std::move(*rt_.block_on(as_optional(std::move(task))));
  }

  Result<Connection> connect(std::uint16_t port, const std::string& device,
                             const lan::LanIdentity* identity = nullptr) {
    return await(
        connect_lan(port, identity ? *identity : client_.identity, client_config_, device, clock_));
  }
  Connection connect_server() {
    auto connection = connect(port(), server_device_.device_id);
    EXPECT_TRUE(connection) << connection.error().text();
    return connection ? *connection : nullptr;
  }

  std::future<std::optional<Result<Json>>> start(
      Connection connection, std::string method, std::string path,
      std::optional<std::string> body = std::nullopt,
      CancellationToken token = CancellationToken::never()) {
    return boost::asio::co_spawn(
        rt_.executor(),
        as_optional(lan::lan_request(std::move(connection), std::move(method), std::move(path),
                                     std::move(body), std::move(token))),
        boost::asio::use_future);
  }
  Result<Json> request(Connection connection, std::string method, std::string path,
                       std::optional<std::string> body = std::nullopt) {
    auto pending =
        start(std::move(connection), std::move(method), std::move(path), std::move(body));
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not end";
      return Error("no answer");
    }
    return std::move(*pending.get());
  }

  bool usable(const Connection& c) {
    return on_runtime([c] { return c->usable(); });
  }

  // A scripted peer that presents the server device's certificate.
  std::unique_ptr<FakePeer> fake_peer(FakePeer::Script script) {
    auto config = lan::lan_server_tls_config(server_device_.identity);
    EXPECT_TRUE(config);
    peer_configs_.push_back(*config);
    return std::make_unique<FakePeer>(peer_configs_.back()->native_handle(), std::move(script));
  }

  // Lets a connection go on the runtime thread.
  void release(Connection& connection) {
    on_runtime([c = std::move(connection)]() mutable {
      c.reset();
      return 0;
    });
  }

  void TearDown() override {
    fakes_.clear();
    LanServerTest::TearDown();
  }

  std::vector<lan::TlsConfig> peer_configs_;
  std::vector<std::unique_ptr<FakePeer>> fakes_;
};

TEST_F(LanClientTest, CarriesAWholeTransferToTheServerAndReadsItsReceipts) {
  Connection c = connect_server();
  ASSERT_TRUE(c);
  auto identity = request(c, "GET", "/identity");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ((*identity)["device_id"], server_device_.device_id);
  EXPECT_EQ((*identity)["protocol"], 1);

  const std::string content = pattern_bytes(2'500'000);
  const TransferManifest m = file_manifest_for(content);
  auto missing = request(c, "GET", "/transfers/" + m.transfer_id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("NOT_FOUND"));
  auto created = request(c, "POST", "/transfers", write_transfer_manifest(m));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*lan::receipt_from_value(*created), (Receipt{m.transfer_id, "pending", 0, {}}));

  std::int64_t offset = 0;
  while (offset < static_cast<std::int64_t>(content.size())) {
    std::string piece = content.substr(static_cast<std::size_t>(offset), 1'000'000);
    const auto size = static_cast<std::int64_t>(piece.size());
    auto ack = request(c, "PUT",
                       "/transfers/" + m.transfer_id + "/chunks?offset=" + std::to_string(offset),
                       std::move(piece));
    ASSERT_TRUE(ack) << ack.error().text();
    ASSERT_EQ((*ack)["offset"], offset + size);
    offset += size;
  }
  auto completed = request(c, "POST", "/transfers/" + m.transfer_id + "/complete", "{}");
  ASSERT_TRUE(completed) << completed.error().text();
  const auto receipt = lan::receipt_from_value(*completed);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, "completed");
  EXPECT_EQ(receipt->offset, 2'500'000);
  EXPECT_EQ(read_file(data_of(m.transfer_id)), content);
  auto status = request(c, "GET", "/transfers/" + m.transfer_id);
  EXPECT_EQ(*lan::receipt_from_value(*status), *receipt);
  EXPECT_TRUE(usable(c));
  release(c);
}

TEST_F(LanClientTest, SendsTheHostAndContentTypeHeadersInOrder) {
  fakes_.push_back(fake_peer([](const PeerRequest&) { return PeerAction{raw_reply(200, "{}")}; }));
  FakePeer& peer = *fakes_.back();
  Connection c = *connect(peer.port(), server_device_.device_id);
  const std::string host = "host: " + lan::lan_host_name(server_device_.device_id);
  ASSERT_TRUE(request(c, "GET", "/identity"));
  ASSERT_TRUE(request(c, "PUT", "/transfers/x/chunks?offset=5", std::string("abc")));
  ASSERT_TRUE(request(c, "put", "/x"));
  ASSERT_TRUE(request(c, "POST", "/transfers/x/complete"));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].head, "GET /lan/v1/identity HTTP/1.1\r\n" + host +
                              "\r\ncontent-type: application/json\r\n\r\n");
  EXPECT_EQ(seen[1].head,
            "PUT /lan/v1/transfers/x/chunks?offset=5 HTTP/1.1\r\n" + host +
                "\r\ncontent-type: application/octet-stream\r\ncontent-length: 3\r\n\r\n");
  EXPECT_EQ(seen[1].body, "abc");
  EXPECT_EQ(seen[2].head,
            "put /lan/v1/x HTTP/1.1\r\n" + host + "\r\ncontent-type: application/json\r\n\r\n");
  EXPECT_EQ(seen[3].head, "POST /lan/v1/transfers/x/complete HTTP/1.1\r\n" + host +
                              "\r\ncontent-type: application/json\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(peer.connections(), 1);
  release(c);
}

TEST_F(LanClientTest, StatusesBecomeCodeErrorsAndTheConnectionStaysInUse) {
  struct StatusCase {
    int status;
    const char* code;
  };
  const std::vector<StatusCase> cases = {
      {404, "NOT_FOUND"},        {409, "CONFLICT"},         {410, "EXPIRED"},
      {413, "TOO_LARGE"},        {503, "TEMPORARY_QUOTA"},  {400, "PEER_UNAVAILABLE"},
      {408, "PEER_UNAVAILABLE"}, {500, "PEER_UNAVAILABLE"}, {302, "PEER_UNAVAILABLE"},
  };
  std::size_t next = 0;
  fakes_.push_back(fake_peer([&](const PeerRequest&) {
    const auto& c = cases[next++ % cases.size()];
    return PeerAction{raw_reply(c.status, lan::write_lan_error_body({"IGNORED", false}))};
  }));
  FakePeer& peer = *fakes_.back();
  Connection c = *connect(peer.port(), server_device_.device_id);
  for (const auto& expected : cases) {
    auto r = request(c, "GET", "/transfers/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(expected.code)) << expected.status << ": " << r.error().text();
    EXPECT_TRUE(usable(c)) << expected.status;
  }
  EXPECT_EQ(peer.connections(), 1);
  release(c);
}

TEST_F(LanClientTest, RepliesThatAreNotJsonWithinTheLimitCloseTheConnection) {
  const std::string largest = "\"" + std::string(65'534, 'a') + "\"";
  struct ReplyCase {
    const char* name;
    std::string reply;
    bool ok;
  };
  const std::vector<ReplyCase> cases = {
      {"a body of exactly 65,536 bytes", raw_reply(200, largest), true},
      {"JSON with space around it", raw_reply(200, " {\"a\":1} \n"), true},
      {"a body of 65,537 bytes", raw_reply(200, largest + " "), false},
      {"404 with an empty body", raw_reply(404, ""), false},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"not JSON", raw_reply(200, "hello"), false},
      {"JSON and more", raw_reply(200, "{} {}"), false},
      {"a declared length beyond the limit", "HTTP/1.1 200 X\r\ncontent-length: 65537\r\n\r\n{}",
       false},
  };
  for (const auto& c : cases) {
    fakes_.push_back(
        fake_peer([reply = c.reply](const PeerRequest&) { return PeerAction{reply}; }));
    Connection connection = *connect(fakes_.back()->port(), server_device_.device_id);
    auto r = request(connection, "GET", "/x");
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? std::string() : r.error().text());
    EXPECT_EQ(usable(connection), c.ok) << c.name;
    if (!c.ok) {
      auto after = request(connection, "GET", "/x");
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().text(), lan::kTextClosedOrExpired) << c.name;
      EXPECT_EQ(fakes_.back()->requests().size(), 1u) << c.name;
    }
    release(connection);
  }
}

TEST_F(LanClientTest, AfterThePeerClosedNothingMoreIsSent) {
  fakes_.push_back(fake_peer([](const PeerRequest&) {
    return PeerAction{raw_reply(200, "{}"), After::close};
  }));
  FakePeer& peer = *fakes_.back();
  Connection c = *connect(peer.port(), server_device_.device_id);
  ASSERT_TRUE(request(c, "GET", "/identity"));
  ASSERT_TRUE(wait_for([&] { return on_runtime([c] { return !c->reader_running(); }); }));
  auto r = request(c, "GET", "/identity");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), lan::kTextClosedOrExpired);
  EXPECT_EQ(peer.requests().size(), 1u);
  release(c);
}

TEST_F(LanClientTest, TheTimeLimitIsCutShortByTheSessionDeadline) {
  CertificateFields brief_fields;
  brief_fields.not_after = test::unix_now() + 10;
  const TestDevice brief = account_.device(brief_fields);
  auto brief_config = lan::lan_client_tls_config(brief.identity);
  ASSERT_TRUE(brief_config);
  fakes_.push_back(fake_peer([](const PeerRequest&) { return PeerAction{"", After::silence}; }));
  Connection c = *await(connect_lan(fakes_.back()->port(), brief.identity, *brief_config,
                                    server_device_.device_id, clock_));
  const auto left = c->session_deadline() - clock_.now();
  EXPECT_LE(left, std::chrono::seconds(10));

  auto pending = start(c, "GET", "/identity");
  ASSERT_TRUE(wait_for([&] { return fakes_.back()->requests().size() == 1; }));
  advance_clock(std::chrono::duration_cast<std::chrono::seconds>(left) - 1s);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  advance_clock(2s);
  auto r = std::move(*pending.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), lan::kTextDeadlineElapsed);
  EXPECT_TRUE(on_runtime([c] { return c->closed(); }));
  release(c);
}

TEST_F(LanClientTest, ATimedOutRequestClosesTheConnectionForTheOneWaitingBehindIt) {
  fakes_.push_back(fake_peer([](const PeerRequest&) { return PeerAction{"", After::silence}; }));
  Connection c = *connect(fakes_.back()->port(), server_device_.device_id);
  auto slow = start(c, "GET", "/slow");
  ASSERT_TRUE(wait_for([&] { return fakes_.back()->requests().size() == 1; }));
  advance_clock(1s);
  auto waiting = start(c, "GET", "/waiting");
  advance_clock(29s);
  auto slow_result = std::move(*slow.get());
  ASSERT_FALSE(slow_result);
  EXPECT_EQ(slow_result.error().text(), lan::kTextDeadlineElapsed);
  auto waiting_result = std::move(*waiting.get());
  EXPECT_FALSE(waiting_result);
  EXPECT_TRUE(on_runtime([c] { return c->closed(); }));
  EXPECT_EQ(fakes_.back()->requests().size(), 1u);
  release(c);
}

TEST_F(LanClientTest, ACancelledRequestLeavesTheConnectionClosed) {
  fakes_.push_back(fake_peer([](const PeerRequest&) { return PeerAction{"", After::silence}; }));
  Connection c = *connect(fakes_.back()->port(), server_device_.device_id);
  CancellationToken token;
  auto pending = start(c, "PUT", "/transfers/x/chunks?offset=0", std::string(1000, 'x'), token);
  ASSERT_TRUE(wait_for([&] { return fakes_.back()->requests().size() == 1; }));
  on_runtime([token] {
    token.cancel();
    return 0;
  });
  auto r = std::move(*pending.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
  auto next = request(c, "GET", "/identity");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), lan::kTextClosedOrExpired);
  release(c);
}

TEST_F(LanClientTest, CertificateChecksBeforeEachRequest) {
  auto revoked = std::make_shared<std::unordered_set<std::string>>();
  lan::LanIdentity watching = client_.identity;
  watching.revoked_serials = revoked;
  Connection c = *connect(port(), server_device_.device_id, &watching);
  ASSERT_TRUE(request(c, "GET", "/identity"));

  // The trust bundle now lists the peer's serial.
  const lan::X509Ptr peer = lan::parse_der_certificate(c->peer_certificate());
  const std::string serial = lan::certificate_serial_text(peer.get());
  on_runtime([revoked, serial] {
    revoked->insert(serial);
    return 0;
  });
  auto r = request(c, "GET", "/identity");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), lan::kTextRevokedDeviceCertificate);
  EXPECT_TRUE(on_runtime([c] { return c->closed(); }));
  release(c);
}

TEST_F(LanClientTest, ARequestThatCannotBeBuiltSendsNothingAndKeepsTheConnection) {
  Connection c = connect_server();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GE T", "/identity"},
                                                        {"", "/identity"},
                                                        {"GET", "identity"},
                                                        {"GET", "/a b"},
                                                        {"GET", "/a\r\nx: y"},
                                                        {"GET", "/a#b"}}) {
    auto r = request(c, method, path);
    EXPECT_FALSE(r) << method << " " << path;
  }
  EXPECT_TRUE(usable(c));
  EXPECT_TRUE(request(c, "GET", "/identity"));
  release(c);
}

TEST_F(LanClientTest, ConnectingChecksThePeersNameAndItsEndDuringTheHandshake) {
  auto wrong = connect(port(), new_uuid_v4());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("certificate verify failed"), std::string::npos)
      << wrong.error().text();

  // A listener that takes the connection and closes it at once.
  std::uint16_t closer_port = 0;
  const int closer = loopback_listener(closer_port);
  std::thread closing([closer] {
    const int fd = ::accept(closer, nullptr, nullptr);
    if (fd < 0) return;
    // Takes the client's hello, so that closing is an end and not a reset.
    char hello[4096];
    [[maybe_unused]] const auto n = ::recv(fd, hello, sizeof hello, 0);
    ::close(fd);
  });
  auto eof = connect(closer_port, server_device_.device_id);
  closing.join();
  ::close(closer);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text(), lan::kTextTlsHandshakeEof);
}

}  // namespace
}  // namespace vessly::test

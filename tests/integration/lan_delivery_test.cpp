// Deliveries straight between the devices of one account over loopback: two signed-in
// runtimes A and B on the local account server, each device enrolled there with a key of its
// own, B's LAN server on 127.0.0.2 over B's temporary store, A's connection pool installed as
// A's LAN link with a search that names B's address (what discovery will tell it). What A's
// outbox sends goes to B over the LAN and not through the server; when B's server goes away in
// the middle of a file, the delivery goes through the server at once, and the receiver retry
// later finishes B's LAN copy from where B stopped; a device revoked on the server is refused.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/temporary/temporary_store.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/commands/receiver_retry.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/server_sync.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/device_runtime.hpp"
#include "tests/support/lan_device.hpp"
#include "tests/support/on_runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

namespace ip = boost::asio::ip;
using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kUser[] = "carol";
constexpr char kPassword[] = "one account, three devices";
constexpr std::int64_t kFileBytes = 200'000'000;
// Long enough for 200 MB through the LAN and the server on a loaded machine.
constexpr auto kTransferLimit = 120s;

awaitable<std::shared_ptr<Coordinator>> coordinator_of(std::shared_ptr<app::Runtime> app) {
  auto live = co_await app->session_runtime();
  co_return live ? live->coordinator : nullptr;
}

awaitable<Result<std::optional<outbox::OutboxTask>>> task_of(std::shared_ptr<app::Runtime> app,
                                                             std::string id) {
  auto live = co_await session::current_runtime(*app);
  if (!live) co_return live.error();
  co_return co_await outbox::get_task((*live)->outbox, std::move(id));
}

awaitable<Result<nlohmann::json>> retry(std::shared_ptr<app::Runtime> app, std::string item) {
  co_return co_await commands::retry_receivers(*app, std::move(item));
}

awaitable<Result<std::vector<TemporaryItem>>> temporary_list(std::shared_ptr<Coordinator> c) {
  co_return co_await list_temporary_items(*c);
}

awaitable<bool> sync_cycle(std::shared_ptr<app::Runtime> app) {
  co_await session::run_sync_cycle(*app);
  co_return true;
}

awaitable<Result<std::shared_ptr<lan::LanServer>>> serve(lan::LanIdentity identity,
                                                         std::shared_ptr<TemporaryStore> store,
                                                         std::string address) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto served = lan::serve_lan(ex, identity, std::move(store),
                               ip::tcp::endpoint(ip::make_address(address), 0));
  if (!served) co_return served.error();
  co_return std::make_shared<lan::LanServer>(std::move(*served));
}

awaitable<Result<std::shared_ptr<TemporaryStore>>> open_store(std::filesystem::path root,
                                                              BlockingPool* blocking) {
  co_return co_await open_temporary_store(std::move(root), unix_seconds_clock(real_clock()),
                                          *blocking);
}

// A LAN server's address as A's search gives it: no interface, the loopback address.
lan::LanRoute route_to(const std::string& device_id, const ip::tcp::endpoint& endpoint) {
  lan::LanRoute route;
  route.device_id = device_id;
  route.endpoint.address = endpoint.address();
  route.endpoint.port = endpoint.port();
  return route;
}

// A listener that only counts who knocks: connections are left in its backlog.
class KnockCounter {
 public:
  explicit KnockCounter(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 16);
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    endpoint_ = ip::tcp::endpoint(ip::make_address(address), ntohs(at.sin_port));
  }
  ~KnockCounter() { ::close(fd_); }
  const ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // Whether anyone connected.
  bool knocked() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  ip::tcp::endpoint endpoint_;
};

struct Device {
  std::filesystem::path root;
  std::shared_ptr<platform::FakeCredentialStore> store =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<app::Runtime> app;
  LanDevice lan;
};

class LanDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new AccountServer();
    files_ = new Sandbox();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    server_ = nullptr;
    files_ = nullptr;
  }
  // One 200 MB file of bytes that differ everywhere, written the first time a test asks.
  static std::filesystem::path big_file() {
    const auto path = files_->path() / "big.bin";
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::int64_t written = 0; written < kFileBytes;) {
      for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      const auto n = static_cast<std::streamsize>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), kFileBytes - written));
      out.write(block.data(), n);
      written += n;
    }
    return path;
  }

  template <class T>
  T run(awaitable<T> task) {
    return thread_.block_on(std::move(task));
  }
  template <class F>
  auto on_runtime(F f) {
    return run(call_on_runtime(std::move(f)));
  }

  void SetUp() override {
    server_->control("POST", "/reset", json::object());
    user_id_ = server_->create_user(kUser, kPassword)["id"].get<std::string>();
    token_ = server_->session_token(kUser);
    for (Device* device : {&a_, &b_}) {
      device->root = sandbox_ / new_uuid_v4();
      open(*device);
      ASSERT_NO_FATAL_FAILURE(sign_in(*device));
      device->lan = enrolled();
    }
    // B learns where the event stream stands, so that its later cycles fetch what comes.
    run(sync_cycle(b_.app));
    start_b();
    search_->set({b_route_});
    pool_ = run(
        attach_lan_pool(coordinator(a_), a_.lan.identity, search_, blocking_.get(), &real_clock()));
  }

  void TearDown() override {
    on_runtime([this] {
      b_server_.reset();
      c_server_.reset();
      pool_.reset();
    });
    for (Device* device : {&a_, &b_}) {
      if (device->app) run(session::stop_session_runtime(*device->app));
      device->app.reset();
    }
    thread_.stop_and_join();
  }

  void open(Device& device) {
    device.app = make_device_runtime(device.root, device.store, device.shell, blocking_);
  }
  void sign_in(Device& device) {
    auto info = sign_in_device(thread_, *device.app, server_->base_url(), kUser, kPassword);
    ASSERT_TRUE(info) << info.error().text();
  }
  // A new device key, enrolled with the account CA.
  LanDevice enrolled() {
    LanDevice device = new_lan_device(new_uuid_v4());
    auto reply = server_->api("POST", "/devices/enroll", token_,
                              json::parse(enrollment_request_body(device)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    take_enrollment(device, user_id_, reply.body);
    return device;
  }

  std::shared_ptr<Coordinator> coordinator(const Device& device) {
    return run(coordinator_of(device.app));
  }
  std::shared_ptr<TemporaryStore> b_store() { return coordinator(b_)->temporary_handle(); }

  // B's LAN server on 127.0.0.2, on a new port each time.
  void start_b() {
    auto served = run(serve(b_.lan.identity, b_store(), "127.0.0.2"));
    ASSERT_TRUE(served) << served.error().text();
    b_route_ = route_to(b_.lan.device_id, (*served)->local_addr());
    b_server_ = std::move(*served);
  }
  void stop_b() {
    on_runtime([this] { b_server_.reset(); });
  }

  std::optional<Receipt> at_b(const std::string& id) {
    auto receipt = run(b_store()->get_transfer_receipt(id));
    if (!receipt) return std::nullopt;
    return *receipt;
  }
  std::optional<std::string> delivered_by(const Device& device, const std::string& id) {
    auto route = run(coordinator(device)->delivery_route(id));
    EXPECT_TRUE(route) << route.error().text();
    if (!route || !*route) return std::nullopt;
    return (*route)->route;
  }
  DeliveryCounts counts(const std::string& id) {
    auto c = run(coordinator(a_)->delivery_counts(id));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : DeliveryCounts();
  }
  std::string task_state(const std::string& id) {
    auto task = run(task_of(a_.app, id));
    return task && *task ? (*task)->state : std::string("no task");
  }

  std::string queue_text(const std::string& text) {
    auto id = run(queue_task(a_.app, outbox::TaskContent::text(text)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  std::string queue_file(const std::filesystem::path& path) {
    auto id = run(queue_task(a_.app, outbox::TaskContent::file(path, "application/octet-stream")));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  // A pass started now; true in the slot once it has ended.
  std::shared_ptr<std::optional<bool>> start_pass() {
    auto done = std::make_shared<std::optional<bool>>();
    spawn(thread_.executor(), fill_pass(done, a_.app));
    return done;
  }
  static awaitable<void> fill_pass(std::shared_ptr<std::optional<bool>> done,
                                   std::shared_ptr<app::Runtime> app) {
    const bool ended = static_cast<bool>(co_await outbox_pass(std::move(app)));
    done->emplace(ended);
  }
  bool ended(const std::shared_ptr<std::optional<bool>>& done) {
    return on_runtime([done] { return done->has_value(); });
  }

  // What the server holds of a transfer, and whether any upload went through it.
  bool server_has(const std::string& transfer_id) {
    for (auto& item : server_->control("GET", "/items")) {
      if (item["transfer_id"] == transfer_id) return true;
    }
    return false;
  }
  bool server_saw_uploads() {
    for (auto& entry : server_->control("GET", "/requests")) {
      const std::string path = entry["path"].get<std::string>();
      if (entry["method"] == "POST" &&
          (path.rfind("/api/v1/uploads", 0) == 0 || path == "/api/v1/items")) {
        return true;
      }
    }
    return false;
  }

  static AccountServer* server_;
  static Sandbox* files_;

  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(4);
  Sandbox sandbox_;
  std::string user_id_;
  std::string token_;
  Device a_;
  Device b_;
  std::shared_ptr<FixedPeerSearch> search_ = std::make_shared<FixedPeerSearch>();
  std::shared_ptr<lan::ConnectionPool> pool_;
  // Made, used and let go on the runtime thread.
  std::shared_ptr<lan::LanServer> b_server_;
  std::shared_ptr<lan::LanServer> c_server_;
  lan::LanRoute b_route_;
  RuntimeThread thread_;
};

AccountServer* LanDeliveryTest::server_ = nullptr;
Sandbox* LanDeliveryTest::files_ = nullptr;

TEST_F(LanDeliveryTest, ATextAndAFileReachTheOtherDeviceOverTheLanAndATextOvertakesTheFile) {
  const std::string text_id = queue_text("over the LAN");
  ASSERT_TRUE(run(outbox_pass(a_.app)));
  ASSERT_TRUE(at_b(text_id));
  EXPECT_EQ(at_b(text_id)->status, "completed");
  EXPECT_EQ(delivered_by(a_, text_id), "lan");

  // The file: while its chunks are on the wire, a text goes ahead on the text connection.
  const std::string file_id = queue_file(big_file());
  auto file_pass = start_pass();
  ASSERT_TRUE(wait_for([&] { return at_b(file_id) && at_b(file_id)->offset > 0; }, kTransferLimit));
  const std::string overtaking = queue_text("meanwhile");
  ASSERT_TRUE(run(outbox_pass(a_.app)));
  ASSERT_TRUE(at_b(overtaking));
  EXPECT_EQ(at_b(overtaking)->status, "completed");
  const auto file_then = at_b(file_id);
  ASSERT_TRUE(file_then);
  EXPECT_EQ(file_then->status, "pending");
  EXPECT_LT(file_then->offset, kFileBytes);

  ASSERT_TRUE(wait_for([&] { return ended(file_pass); }, kTransferLimit));
  const auto file = run(b_store()->get_temporary_transfer(file_id));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->route, "lan");
  EXPECT_EQ(std::filesystem::file_size(*file->path), static_cast<std::uintmax_t>(kFileBytes));
  EXPECT_EQ(delivered_by(a_, file_id), "lan");
  for (const auto& id : {text_id, overtaking, file_id}) {
    EXPECT_EQ(task_state(id), "sent") << id;
    EXPECT_FALSE(server_has(id)) << id;
  }
  EXPECT_FALSE(server_saw_uploads());
  EXPECT_EQ(pool_->handshakes(), 2u);  // one connection for texts, one for files
}

TEST_F(LanDeliveryTest, AnInterruptedFileGoesThroughTheServerAndTheRetryFinishesTheLanCopy) {
  const std::string id = queue_file(big_file());
  auto file_pass = start_pass();
  ASSERT_TRUE(wait_for([&] { return at_b(id) && at_b(id)->offset >= 50'000'000; }, kTransferLimit));
  stop_b();

  // The delivery does not wait for B: the same pass uploads the file to the server.
  ASSERT_TRUE(wait_for([&] { return ended(file_pass); }, kTransferLimit));
  EXPECT_EQ(task_state(id), "sent");
  EXPECT_EQ(delivered_by(a_, id), "server");
  EXPECT_TRUE(server_has(id));
  EXPECT_EQ(counts(id), (DeliveryCounts{0, {b_.lan.device_id}}));
  const auto stopped_at = at_b(id);
  ASSERT_TRUE(stopped_at);
  EXPECT_EQ(stopped_at->status, "pending");
  EXPECT_GT(stopped_at->offset, 0);
  EXPECT_LT(stopped_at->offset, kFileBytes);

  // B hears of the server's item: its list shows the relayed item for now.
  run(sync_cycle(b_.app));
  auto before = run(temporary_list(coordinator(b_)));
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_FALSE(before->front().local);
  EXPECT_EQ(before->front().route, "server");

  // B's server is back, at a new address; the retry goes on from B's offset (B's store takes
  // chunks only at the offset it holds) and B's completion checks the whole file's digest.
  start_b();
  search_->set({b_route_});
  auto reply = run(retry(a_.app, "local:" + id));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->at("received_count"), 1);
  EXPECT_EQ(reply->at("failed_peers"), json::array());
  const auto file = run(b_store()->get_temporary_transfer(id));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->route, "lan");
  EXPECT_EQ(std::filesystem::file_size(*file->path), static_cast<std::uintmax_t>(kFileBytes));

  // B's list now shows its own LAN copy, and leaves the relayed item of the same transfer out.
  auto after = run(temporary_list(coordinator(b_)));
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->front().local);
  EXPECT_EQ(after->front().route, "lan");
  EXPECT_EQ(after->front().item.id, "local:" + id);
}

TEST_F(LanDeliveryTest, TheReceiverRetrySendsOnlyToTheDevicesThatFailed) {
  // A third device C, a bare LAN server over a store of its own; B is down from the start.
  const LanDevice c = enrolled();
  auto c_store = run(open_store(sandbox_ / "c", blocking_.get()));
  ASSERT_TRUE(c_store) << c_store.error().text();
  auto served = run(serve(c.identity, *c_store, "127.0.0.3"));
  ASSERT_TRUE(served) << served.error().text();
  const lan::LanRoute c_route = route_to(c.device_id, (*served)->local_addr());
  c_server_ = std::move(*served);
  stop_b();
  search_->set({b_route_, c_route});

  const std::string id = queue_text("for B and C");
  ASSERT_TRUE(run(outbox_pass(a_.app)));
  EXPECT_EQ(delivered_by(a_, id), "lan");
  EXPECT_EQ(counts(id), (DeliveryCounts{1, {b_.lan.device_id}}));
  EXPECT_FALSE(server_has(id));

  // C goes away and its address now only counts knocks; B is back.
  on_runtime([this] { c_server_.reset(); });
  const KnockCounter c_knocks("127.0.0.3");
  start_b();
  search_->set({b_route_, route_to(c.device_id, c_knocks.endpoint())});

  auto reply = run(retry(a_.app, "local:" + id));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->at("received_count"), 2);
  EXPECT_EQ(reply->at("failed_peers"), json::array());
  ASSERT_TRUE(at_b(id));
  EXPECT_EQ(at_b(id)->status, "completed");
  EXPECT_FALSE(c_knocks.knocked());
}

TEST_F(LanDeliveryTest, ADeviceRevokedOnTheServerIsRefusedAtTheNextConnection) {
  const std::string first = queue_text("before");
  ASSERT_TRUE(run(outbox_pass(a_.app)));
  EXPECT_EQ(delivered_by(a_, first), "lan");

  json revoke = json::object();
  revoke["username"] = kUser;
  revoke["device_id"] = b_.lan.device_id;
  EXPECT_FALSE(server_->control("POST", "/revoke", revoke)["revoked"].empty());
  // A takes the account's trust bundle afresh, which sets its LAN side up anew.
  const auto trust = server_->api("GET", "/devices/trust", token_);
  ASSERT_EQ(trust.status, 200) << trust.body;
  take_trust(a_.lan, user_id_, trust.body);
  pool_ = run(
      attach_lan_pool(coordinator(a_), a_.lan.identity, search_, blocking_.get(), &real_clock()));

  const std::string second = queue_text("after");
  ASSERT_TRUE(run(outbox_pass(a_.app)));
  EXPECT_EQ(delivered_by(a_, second), "server");
  EXPECT_TRUE(server_has(second));
  EXPECT_FALSE(at_b(second));
  EXPECT_EQ(pool_->handshakes(), 0u);
  EXPECT_EQ(pool_->last_problem(), "connect_or_authentication");
}

}  // namespace
}  // namespace vessly::test

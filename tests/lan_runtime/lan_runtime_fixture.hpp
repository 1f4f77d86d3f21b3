#pragma once

// Signed-in runtimes whose LAN runtime is the program's own, against the local account server
// with its CA and test control, with stand-ins only where a test process cannot have the real
// thing: the network interfaces (a list the test sets), the LAN servers (which record where
// they would listen), the connection pool and the multicast DNS daemon. The LAN runtime's
// passes, checks and services run on a manual clock; the test moves it in whole passes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "src/app/paths.hpp"
#include "src/lan/lan_runtime.hpp"
#include "src/session/live_runtime.hpp"
#include "tests/coordinator/fake_lan.hpp"
#include "tests/discovery/fake_mdns_daemon.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {

using namespace std::chrono_literals;

// The manual clock of the LAN runtime, counting the runtime's pauses between passes (its only
// sleeps of exactly one pass interval).
class PassClock final : public Clock {
 public:
  explicit PassClock(Duration pass) : pass_(pass) {}
  SystemTime system_now() const override { return manual_.system_now(); }
  Instant now() const override { return manual_.now(); }
  boost::asio::awaitable<Result<void>> sleep_until(Instant deadline,
                                                   CancellationToken token) override {
    if (deadline - manual_.now() == pass_) ++passes_;
    return manual_.sleep_until(deadline, std::move(token));
  }
  // Runtime thread only.
  void advance(Duration by) { manual_.advance(by); }
  void set_system_time(SystemTime t) { manual_.set_system_time(t); }
  // Passes that have ended (each ends with its pause).
  int passes() const { return passes_.load(); }

 private:
  ManualClock manual_{std::chrono::system_clock::now()};
  Duration pass_;
  std::atomic<int> passes_{0};
};

// Interfaces as the test sets them, read by the runtime from its own thread.
class SettableInterfaces final : public lan::InterfaceProvider {
 public:
  std::vector<lan::AdapterFacts> adapters() const override {
    std::lock_guard lock(mutex_);
    return adapters_;
  }
  void set(std::vector<lan::AdapterFacts> adapters) {
    std::lock_guard lock(mutex_);
    adapters_ = std::move(adapters);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<lan::AdapterFacts> adapters_;
};

// A wired adapter "lan0" with the given IPv4 addresses (each a /24).
inline lan::AdapterFacts wired_adapter(const std::vector<std::string>& ipv4,
                                       std::uint32_t index = 7) {
  lan::AdapterFacts facts;
  facts.name = "lan0";
  facts.index = index;
  facts.up = true;
  facts.kind = lan::InterfaceKind::wired;
  facts.mac = lan::HardwareAddress{0x02, 0x76, 0x79, 0x10, 0x00, 0x01};
  for (const std::string& address : ipv4) {
    facts.addresses.push_back(lan::AdapterAddress{boost::asio::ip::make_address(address), 24, 0});
  }
  return facts;
}

// LAN servers that only record where they were asked to listen. The first gets the port
// kChosenPort when asked for port 0; addresses in `refused` fail.
class RecordingServers {
 public:
  static constexpr std::uint16_t kChosenPort = 47001;

  struct Started {
    boost::asio::ip::tcp::endpoint requested;
    CancellationToken token;  // cancelled when the server is dropped
    Notifier received;
  };

  Result<lan::LanServer> serve(const boost::asio::ip::tcp::endpoint& listen) {
    if (on_serve) on_serve();
    std::lock_guard lock(mutex_);
    asked_.push_back(listen);
    if (refused_.contains(listen.address().to_string())) return Error("address not available");
    boost::asio::ip::tcp::endpoint bound = listen;
    if (bound.port() == 0) bound.port(kChosenPort);
    Started started{listen, CancellationToken(), Notifier()};
    started_.push_back(started);
    return lan::LanServer(bound, started.token, TaskHandle(), started.received);
  }

  // Runs on the runtime thread as each server is asked for; set while no start runs.
  std::function<void()> on_serve;

  void refuse(std::set<std::string> addresses) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(addresses);
  }
  std::vector<boost::asio::ip::tcp::endpoint> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Servers started and not yet dropped.
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Started& s : started_) n += s.token.is_cancelled() ? 0 : 1;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<boost::asio::ip::tcp::endpoint> asked_;
  std::vector<Started> started_;
};

// Pools as the LAN runtime makes them, with the tokens they were given.
class RecordingPools {
 public:
  std::shared_ptr<lan::LanPool> start(CancellationToken token) {
    auto pool = std::make_shared<FakeLanPool>();
    std::lock_guard lock(mutex_);
    made_.push_back(Made{pool, std::move(token)});
    return pool;
  }
  struct Made {
    std::shared_ptr<FakeLanPool> pool;
    CancellationToken token;
  };
  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Made> made_;
};

// An account of the server signed in through its control interface.
struct TestAccount {
  std::string token;
  nlohmann::json user;
  std::string id() const { return user.at("id").get<std::string>(); }
};

class LanRuntimeFixture : public SessionFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<AccountServer>();
    daemon_starter_.daemon = daemon_;
  }
  void TearDown() override {
    SessionFixture::TearDown();
    server_.reset();
  }

  lan::LanRuntimeSettings lan_settings() {
    lan::LanRuntimeSettings settings;
    settings.clock = &clock_;
    settings.makers.serve = [servers = servers_](const lan::LanServiceContext&,
                                                 const lan::LanIdentity&,
                                                 const boost::asio::ip::tcp::endpoint& listen) {
      return servers->serve(listen);
    };
    settings.makers.start_pool =
        [pools = pools_](const lan::LanServiceContext&, const lan::LanIdentity&,
                         CancellationToken token) { return pools->start(std::move(token)); };
    settings.makers.start_daemon = daemon_starter_.starter();
    return settings;
  }

  // A runtime over `root` whose LAN side is the program's, on the test's interfaces.
  std::shared_ptr<app::Runtime> make_lan_runtime(const std::filesystem::path& root) {
    app::RuntimeEnvironment env;
    env.paths = app::AppPaths::under(root);
    env.credentials = store_;
    env.shell = shell_;
    env.blocking = blocking_;
    env.interfaces = interfaces_;
    env.lan_tasks =
        std::make_shared<const lan::LanTaskSeams>(lan::lan_runtime_tasks(lan_settings()));
    auto runtime = app::Runtime::create(std::move(env));
    runtimes_.push_back(runtime);
    return runtime;
  }
  std::shared_ptr<app::Runtime> make_lan_runtime() { return make_lan_runtime(sandbox_.path()); }

  TestAccount new_account(const std::string& username = "alice") {
    server_->create_user(username, "a password of alice");
    return sign_in_on_server(username);
  }
  TestAccount sign_in_on_server(const std::string& username) {
    nlohmann::json session = server_->control("POST", "/sessions", {{"username", username}});
    return TestAccount{session.at("token").get<std::string>(), session.at("user")};
  }

  // Starts the signed-in runtime of `account` and waits for the LAN runtime's first pass.
  void sign_in(app::Runtime& app, const TestAccount& account, bool new_sign_in = true) {
    const int before = clock_.passes();
    auto started = start(app, server_->base_url(), account.token, account.user, true, new_sign_in);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(wait_passes(before + 1));
  }

  // Waits until `n` passes have ended in all.
  bool wait_passes(int n) {
    return wait_for([&] { return clock_.passes() >= n; }, 15s);
  }
  // Moves the LAN clock on by whole passes, waiting for each pass to end.
  bool run_passes(int count) {
    for (int i = 0; i < count; ++i) {
      const int before = clock_.passes();
      run(advance(clock_, 3s));
      if (!wait_passes(before + 1)) return false;
    }
    return true;
  }
  static boost::asio::awaitable<void> advance(PassClock& clock, Clock::Duration by) {
    clock.advance(by);
    co_return;
  }

  // The requests the server has received for `path` under /api/v1 with `method`.
  std::size_t requests(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_->control("GET", "/requests")) {
      if (r.value("method", "") == method && r.value("path", "") == "/api/v1" + path) ++n;
    }
    return n;
  }
  std::vector<nlohmann::json> enrollments() const {
    auto list = server_->control("GET", "/enrollments");
    return std::vector<nlohmann::json>(list.begin(), list.end());
  }

  std::filesystem::path account_dir(const TestAccount& account) const {
    return sandbox_ / "data" / app::account_fingerprint(server_->base_url(), account.id());
  }
  std::optional<lan::PublicIdentity> stored_identity(const TestAccount& account) const {
    return lan::read_public_identity(lan::lan_identity_path(account_dir(account)));
  }
  bool marker_exists(const TestAccount& account) const {
    return std::filesystem::exists(lan::lan_suspended_path(account_dir(account)));
  }

  // Whether the coordinator of the runtime in `app`'s slot holds a LAN link.
  bool has_link(app::Runtime& app) {
    auto runtime = live(app);
    if (!runtime) return false;
    return run(runtime->coordinator->lan_link()).has_value();
  }
  bool services_running(app::Runtime& app) {
    auto runtime = live(app);
    return runtime && services_running(*runtime);
  }
  bool services_running(session::LiveRuntime& runtime) {
    return run(services_in_slot(runtime.lan.services));
  }
  static boost::asio::awaitable<bool> services_in_slot(std::shared_ptr<lan::LanServicesSlot> slot) {
    auto held = co_await slot->mutex.lock();
    co_return slot->services != nullptr;
  }

  std::unique_ptr<AccountServer> server_;
  PassClock clock_{3s};
  std::shared_ptr<SettableInterfaces> interfaces_ = std::make_shared<SettableInterfaces>();
  std::shared_ptr<RecordingServers> servers_ = std::make_shared<RecordingServers>();
  std::shared_ptr<RecordingPools> pools_ = std::make_shared<RecordingPools>();
  std::shared_ptr<FakeMdnsDaemon> daemon_ = std::make_shared<FakeMdnsDaemon>(thread_.executor());
  FakeDaemonStarter daemon_starter_;
};

}  // namespace vessly::test

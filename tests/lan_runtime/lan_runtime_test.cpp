// The LAN runtime of a signed-in program against the local account server: enrollment at the
// first check and the services in the pass after it, the schedule of the identity checks, the
// renewal bound, an unreachable enrollment, the restarts of the services (an interface change,
// a changed enrollment, not a changed server time alone), a failed start retried at the next
// check, a stop that comes while the services start, and arrivals passed on to the notice.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/identity/device_key.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/temporary/temporary_store.hpp"
#include "src/app/settings.hpp"
#include "src/lan/identity_check.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/lan_runtime/lan_runtime_fixture.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<void> set_time(PassClock& clock, std::int64_t unix_seconds) {
  clock.set_system_time(system_time_from_unix_seconds(unix_seconds));
  co_return;
}

class LanRuntimeTest : public LanRuntimeFixture {
 protected:
  void SetUp() override {
    LanRuntimeFixture::SetUp();
    interfaces_->set({wired_adapter({"192.168.50.2"})});
  }

  // Signs a new account in and lets the runtime enroll and start its services.
  TestAccount serving(app::Runtime& app) {
    TestAccount account = new_account();
    sign_in(app, account);
    EXPECT_TRUE(run_passes(1));
    EXPECT_EQ(servers_->running(), 1u);
    return account;
  }
};

TEST_F(LanRuntimeTest, FirstStartEnrollsInItsFirstPassAndServesInTheNext) {
  auto app = make_lan_runtime();
  const TestAccount account = new_account();
  sign_in(*app, account);

  // Pass 1: no identity yet, so nothing runs; the check enrolls at once.
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);
  EXPECT_EQ(requests("GET", "/devices/trust"), 0u);
  EXPECT_TRUE(servers_->asked().empty());
  EXPECT_FALSE(has_link(*app));
  const auto identity = stored_identity(account);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->suspended);
  EXPECT_EQ(identity->session_fingerprint, sha256_hex(account.token));
  const auto enrolled = enrollments();
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].at("certificate_pem"), identity->enrollment.certificate_pem);
  const auto installation = read_file(sandbox_ / "data" / "installation-id");
  EXPECT_EQ(enrolled[0].at("device_id"), installation);

  // Pass 2: the enrollment is there, so the services start on the interface's address.
  ASSERT_TRUE(run_passes(1));
  const auto asked = servers_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].address().to_string(), "192.168.50.2");
  EXPECT_EQ(asked[0].port(), 0);
  EXPECT_EQ(servers_->running(), 1u);
  EXPECT_TRUE(services_running(*app));
  EXPECT_TRUE(has_link(*app));
  ASSERT_EQ(pools_->made().size(), 1u);
  EXPECT_TRUE(live(*app)->lan.ready->load());
  const auto registered = daemon_->registered();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->port, RecordingServers::kChosenPort);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);
}

TEST_F(LanRuntimeTest, EnrolledItRefreshesTheTrustOnceAMinuteAndRestartsNothingForTheServerTime) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  const std::int64_t first_time = stored_identity(account)->enrollment.server_time;
  server_->control("POST", "/clock", {{"advance", 100}});

  // The first check was in pass 1; the next is due 60 seconds later, in pass 21.
  ASSERT_TRUE(run_passes(18));
  EXPECT_EQ(requests("GET", "/devices/trust"), 0u);
  ASSERT_TRUE(run_passes(1));
  EXPECT_EQ(requests("GET", "/devices/trust"), 1u);
  ASSERT_TRUE(run_passes(20));
  EXPECT_EQ(requests("GET", "/devices/trust"), 2u);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);

  // The new server time is stored, and the services it does not concern kept running.
  EXPECT_GE(stored_identity(account)->enrollment.server_time, first_time + 100);
  EXPECT_EQ(servers_->started().size(), 1u);
  EXPECT_EQ(servers_->running(), 1u);
  EXPECT_EQ(pools_->made().size(), 1u);
  EXPECT_TRUE(shell_->events_named(app::kEventSessionExpired).empty());
}

TEST_F(LanRuntimeTest, ARenewalIsAskedForFromThreeDaysBeforeTheEndOfTheCertificate) {
  struct Case {
    std::int64_t left;  // seconds from the (moved) system time to the certificate's end
    std::size_t enrollments;
  };
  for (const Case c : {Case{259'200, 2}, Case{259'201, 1}}) {
    SCOPED_TRACE(c.left);
    const Sandbox root;
    auto app = make_lan_runtime(root.path());
    const TestAccount account = new_account(fmt::format("user{}", c.left));
    server_->control("DELETE", "/requests");
    sign_in(*app, account);
    const auto first = lan::read_public_identity(lan::lan_identity_path(
        root / "data" / app::account_fingerprint(server_->base_url(), account.id())));
    ASSERT_TRUE(first);
    // The check comes with the twentieth pass from here, 3 seconds after the time is set.
    ASSERT_TRUE(run_passes(19));
    run(set_time(clock_, first->enrollment.expires_at - c.left - 3));
    ASSERT_TRUE(run_passes(1));
    EXPECT_EQ(requests("GET", "/devices/trust"), 1u);
    EXPECT_EQ(requests("POST", "/devices/enroll"), c.enrollments);
    stop(*app);
    run(set_time(clock_, unix_seconds_or_zero(std::chrono::system_clock::now())));
  }
}

TEST_F(LanRuntimeTest, UnenrolledWithoutAnAnsweringServerItTriesOnceEveryFifteenSeconds) {
  server_->control("POST", "/faults",
                   {{"path", "/devices/enroll"}, {"status", 503}, {"count", 100}});
  auto app = make_lan_runtime();
  const TestAccount account = new_account();
  sign_in(*app, account);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);

  ASSERT_TRUE(run_passes(4));  // 12 s
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);
  ASSERT_TRUE(run_passes(1));  // 15 s
  EXPECT_EQ(requests("POST", "/devices/enroll"), 2u);
  ASSERT_TRUE(run_passes(5));  // 30 s
  EXPECT_EQ(requests("POST", "/devices/enroll"), 3u);

  EXPECT_EQ(requests("GET", "/devices/trust"), 0u);
  EXPECT_FALSE(fs::exists(lan::lan_identity_path(account_dir(account))));
  EXPECT_TRUE(servers_->asked().empty());
  EXPECT_TRUE(shell_->events_named(app::kEventSessionExpired).empty());
  EXPECT_FALSE(live(*app)->session_ended());
}

TEST_F(LanRuntimeTest, AnAddressAddedToTheInterfaceRestartsEveryService) {
  auto app = make_lan_runtime();
  serving(*app);
  const auto first_pool = pools_->made().at(0);

  interfaces_->set({wired_adapter({"192.168.50.2", "192.168.50.3"})});
  ASSERT_TRUE(run_passes(1));

  const auto started = servers_->started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(started[0].token.is_cancelled());
  // The first new server lets the system choose the port; the second asks for the same one.
  EXPECT_EQ(started[1].requested,
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.50.2"), 0));
  EXPECT_EQ(started[2].requested,
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.50.3"),
                                           RecordingServers::kChosenPort));
  EXPECT_EQ(servers_->running(), 2u);
  ASSERT_EQ(pools_->made().size(), 2u);
  EXPECT_TRUE(first_pool.pool->token().is_cancelled());
  EXPECT_FALSE(pools_->made().at(1).pool->token().is_cancelled());
  // Discovery went (unregistering its service) and came back with both addresses.
  std::vector<std::string> registrations;
  for (const std::string& call : daemon_->calls()) {
    if (call.starts_with("register ") || call.starts_with("unregister ")) {
      registrations.push_back(call.substr(0, call.find(' ')));
    }
  }
  EXPECT_EQ(registrations, (std::vector<std::string>{"register", "unregister", "register"}));
  EXPECT_EQ(daemon_->registered()->addresses.size(), 2u);

  // Nothing changes any more: nothing restarts.
  ASSERT_TRUE(run_passes(3));
  EXPECT_EQ(servers_->started().size(), 3u);
}

TEST_F(LanRuntimeTest, AnAddressThatCannotBeServedIsSkippedAndNotAdvertised) {
  interfaces_->set({wired_adapter({"192.168.50.2", "192.168.50.3"})});
  servers_->refuse({"192.168.50.2"});
  auto app = make_lan_runtime();
  serving(*app);

  const auto registered = daemon_->registered();
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->addresses.size(), 1u);
  EXPECT_EQ(registered->addresses[0].to_string(), "192.168.50.3");
  // The refused address asked for a chosen port; the one that worked got it.
  const auto asked = servers_->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].port(), 0);
}

TEST_F(LanRuntimeTest, ServicesThatCouldNotStartAreTriedAgainAtTheNextIdentityCheck) {
  servers_->refuse({"192.168.50.2"});
  auto app = make_lan_runtime();
  const TestAccount account = new_account();
  sign_in(*app, account);
  ASSERT_TRUE(run_passes(1));
  EXPECT_EQ(servers_->asked().size(), 1u);
  EXPECT_FALSE(services_running(*app));
  EXPECT_FALSE(has_link(*app));

  // Not in every pass: the next try comes with the check 60 seconds after the first.
  servers_->refuse({});
  ASSERT_TRUE(run_passes(18));
  EXPECT_EQ(servers_->asked().size(), 1u);
  ASSERT_TRUE(run_passes(1));
  EXPECT_EQ(servers_->asked().size(), 2u);
  EXPECT_EQ(servers_->running(), 1u);
  EXPECT_TRUE(services_running(*app));
  EXPECT_TRUE(has_link(*app));
}

TEST_F(LanRuntimeTest, WithoutAnEligibleInterfaceNothingListensAndNothingIsRetriedInEveryPass) {
  interfaces_->set({});
  auto app = make_lan_runtime();
  const TestAccount account = new_account();
  sign_in(*app, account);
  ASSERT_TRUE(run_passes(5));
  EXPECT_TRUE(servers_->asked().empty());
  EXPECT_FALSE(services_running(*app));
  EXPECT_FALSE(has_link(*app));
  EXPECT_TRUE(daemon_->calls().empty());

  // An interface coming up is a change: the services start in the next pass.
  interfaces_->set({wired_adapter({"192.168.50.2"})});
  ASSERT_TRUE(run_passes(1));
  EXPECT_EQ(servers_->running(), 1u);
}

TEST_F(LanRuntimeTest, ARevocationOfAnotherDeviceChangesTheEnrollmentAndRestartsTheServices) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);

  // A second device of the account enrolls and is revoked.
  const TestAccount other = sign_in_on_server("alice");
  nlohmann::json body = lan::enrollment_request(new_uuid_v4(), *lan::generate_device_key()).value();
  ASSERT_EQ(server_->api("POST", "/devices/enroll", other.token, body).status, 200);
  const std::string other_serial = enrollments().back().at("serial").get<std::string>();
  server_->control("POST", "/revoke", {{"serial", other_serial}});

  ASSERT_TRUE(run_passes(19));
  const auto identity = stored_identity(account);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->enrollment.revoked_serials, std::vector<std::string>{other_serial});
  EXPECT_FALSE(identity->suspended);
  // The check ran in pass 21; the restart follows in the pass after it.
  EXPECT_EQ(servers_->started().size(), 1u);
  ASSERT_TRUE(run_passes(1));
  EXPECT_EQ(servers_->started().size(), 2u);
  EXPECT_EQ(servers_->running(), 1u);
}

TEST_F(LanRuntimeTest, AStopThatComesWhileTheServicesStartDropsThemAndTheirLink) {
  auto app = make_lan_runtime();
  const TestAccount account = new_account();
  sign_in(*app, account);
  auto runtime = live(*app);
  ASSERT_TRUE(runtime);

  // The stop of the runtime's tasks sets the stop flag and aborts the task while the first
  // server is being started; its other steps (emptying the slot, taking the link down) are
  // taken to have run already.
  const lan::LanServiceHandles handles = runtime->lan;
  servers_->on_serve = [handles] {
    handles.stop_flag->store(true);
    handles.runtime_task.abort();
  };
  run(advance(clock_, 3s));
  ASSERT_TRUE(wait_for([&] { return handles.runtime_task.finished(); }));

  EXPECT_EQ(servers_->started().size(), 1u);
  EXPECT_EQ(servers_->running(), 0u);
  EXPECT_FALSE(services_running(*runtime));
  EXPECT_FALSE(has_link(*app));
  ASSERT_EQ(pools_->made().size(), 1u);
  EXPECT_TRUE(pools_->made()[0].pool->token().is_cancelled());
}

// ---- Arrivals ------------------------------------------------------------------------------

awaitable<Result<void>> receive_lan_text(std::shared_ptr<Coordinator> coordinator, std::string id) {
  Result<Receipt> registered =
      co_await coordinator->temporary().register_transfer(text_manifest("from a peer", id));
  if (!registered) co_return registered.error();
  Result<Receipt> completed =
      co_await coordinator->temporary().complete_transfer_via(id, "lan", coordinator->now() + 600);
  if (!completed) co_return completed.error();
  co_return Result<void>();
}

awaitable<void> notify(Notifier notifier) {
  notifier.notify();
  co_return;
}

// How many tasks wait on `notifier` (a server's wake task does while it lives).
awaitable<std::size_t> waiting_on(Notifier notifier) { co_return notifier.waiting(); }

TEST_F(LanRuntimeTest, AnArrivalAtAServerIsAnnouncedOnceAndOldServersNoLongerCount) {
  auto app = make_lan_runtime();
  serving(*app);
  auto runtime = live(*app);

  const std::string first = new_uuid_v4();
  ASSERT_TRUE(run(receive_lan_text(runtime->coordinator, first)));
  run(notify(servers_->started().at(0).received));
  ASSERT_TRUE(wait_for([&] { return shell_->notifications().size() == 1; }));
  EXPECT_EQ(shell_->notifications()[0].item_id, "local:" + first);
  EXPECT_EQ(shell_->notifications()[0].body, "收到一条局域网内容，点击查看");
  EXPECT_EQ(shell_->events_named(app::kEventContentChanged).size(), 1u);

  // After a restart nothing waits for the old server's arrivals; the new servers' count.
  interfaces_->set({wired_adapter({"192.168.50.2", "192.168.50.3"})});
  ASSERT_TRUE(run_passes(1));
  const auto started = servers_->started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(run(waiting_on(started[0].received)), 0u);
  EXPECT_EQ(run(waiting_on(started[1].received)), 1u);
  EXPECT_EQ(run(waiting_on(started[2].received)), 1u);
  const std::string second = new_uuid_v4();
  ASSERT_TRUE(run(receive_lan_text(runtime->coordinator, second)));
  run(notify(started[2].received));
  ASSERT_TRUE(wait_for([&] { return shell_->notifications().size() == 2; }));
  EXPECT_EQ(shell_->notifications()[1].item_id, "local:" + second);
  EXPECT_EQ(shell_->events_named(app::kEventContentChanged).size(), 2u);
}

}  // namespace
}  // namespace vessly::test

namespace vessly::test {
namespace {

// ---- The device key ------------------------------------------------------------------------

class DeviceKeyRuntimeTest : public LanRuntimeTest {
 protected:
  // The runtime of `account` restored with the saved token (no new sign-in).
  void restore(app::Runtime& app, const TestAccount& account) { sign_in(app, account, false); }
  std::string key_entry(const TestAccount& account) const {
    return platform::lan_key_account(app::account_fingerprint(server_->base_url(), account.id()));
  }
};

TEST_F(DeviceKeyRuntimeTest, ANewKeyBesideAStoredEnrollmentEnrollsAtOnce) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  stop(*app);
  ASSERT_TRUE(store_->remove(key_entry(account)));

  restore(*app, account);
  EXPECT_EQ(requests("GET", "/devices/trust"), 0u);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 2u);
  const auto identity = stored_identity(account);
  ASSERT_TRUE(identity);
  const auto key = store_->read(key_entry(account));
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(lan::device_key_matches_certificate(**key, identity->enrollment.certificate_pem));
}

TEST_F(DeviceKeyRuntimeTest, AKeyStoreThatFailsGivesNoServicesAndNoNewKey) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  const auto kept = store_->read(key_entry(account));
  ASSERT_TRUE(kept && *kept);
  stop(*app);
  store_->set_failure(platform::CredentialOperation::read, Error("locked"));

  restore(*app, account);
  ASSERT_TRUE(run_passes(20));
  // Enrolled already: the checks refresh the trust, nothing runs without the key, and the
  // stored key is not replaced.
  EXPECT_EQ(requests("GET", "/devices/trust"), 2u);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);
  EXPECT_FALSE(services_running(*app));
  EXPECT_FALSE(live(*app)->lan.ready->load());
  store_->heal();
  EXPECT_EQ(store_->read(key_entry(account)).value(), kept.value());
}

}  // namespace
}  // namespace vessly::test

// Suspension of the LAN identity against the local account server: every way the server can
// stop accepting the device (its own certificate revoked, another server instance, another
// CA, even one that differs only in its line endings, a session no longer signed in, an
// enrollment answered by another instance) writes the marker, takes the LAN side down, ends
// the session and tells the interface, but only while the session is the current one. A fresh
// sign-in lifts a suspension; the pinned instance and CA stay pinned, so a device whose
// server was replaced stays locked out until its identity file is removed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/lan/identity/device_key.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "src/lan/identity_check.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/lan_runtime/lan_runtime_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;

constexpr char kDeviceAuthorizationText[] = "设备授权需要重新登录确认";

class SuspensionTest : public LanRuntimeFixture {
 protected:
  void SetUp() override {
    LanRuntimeFixture::SetUp();
    interfaces_->set({wired_adapter({"192.168.50.2"})});
  }

  // Signs a new account in; its runtime enrolls and serves.
  TestAccount serving(app::Runtime& app, const std::string& username = "alice") {
    TestAccount account = new_account(username);
    sign_in(app, account);
    EXPECT_TRUE(run_passes(1));
    EXPECT_TRUE(services_running(app));
    return account;
  }

  // Runs passes until the LAN runtime task of `runtime` has ended (at most a minute and a
  // half of them); whether it did.
  bool run_until_ended(const session::LiveRuntime& runtime) {
    for (int i = 0; i < 30; ++i) {
      if (runtime.lan.runtime_task.finished()) return true;
      const int before = clock_.passes();
      run(advance(clock_, 3s));
      wait_for([&] { return clock_.passes() > before || runtime.lan.runtime_task.finished(); },
               15s);
    }
    return runtime.lan.runtime_task.finished();
  }

  std::size_t expiry_events() const {
    std::size_t n = 0;
    for (const auto& event : shell_->events_named(app::kEventSessionExpired)) {
      EXPECT_EQ(event.payload, nlohmann::json({{"message", kDeviceAuthorizationText}}));
      ++n;
    }
    return n;
  }

  // What every suspension leaves: the marker, no services, no link, the session ended and the
  // runtime's LAN task gone.
  void expect_suspended(const TestAccount& account, const session::LiveRuntime& runtime) {
    EXPECT_TRUE(marker_exists(account));
    EXPECT_TRUE(runtime.lan.runtime_task.finished());
    EXPECT_FALSE(run(services_in_slot(runtime.lan.services)));
    EXPECT_FALSE(run(runtime.coordinator->lan_link()).has_value());
    EXPECT_TRUE(runtime.session_ended());
    EXPECT_EQ(servers_->running(), 0u);
    for (const auto& made : pools_->made()) EXPECT_TRUE(made.pool->token().is_cancelled());
  }

  std::string own_serial() const { return enrollments().back().at("serial").get<std::string>(); }

  // The account's trust bundle with the CA's line ends written as CR LF.
  nlohmann::json trust_with_crlf(const TestAccount& account) const {
    nlohmann::json trust = server_->api("GET", "/devices/trust", account.token).json();
    std::string ca = trust.at("ca_pem").get<std::string>();
    boost::algorithm::replace_all(ca, "\n", "\r\n");
    trust["ca_pem"] = ca;
    return trust;
  }
};

enum class Cause { own_revoked, new_instance, new_ca, trust_401, ca_line_ends };

struct NamedCause {
  Cause cause;
  const char* name;
};

const NamedCause kCauses[] = {
    {Cause::own_revoked, "OwnCertificateRevoked"},
    {Cause::new_instance, "AnotherServerInstance"},
    {Cause::new_ca, "AnotherCa"},
    {Cause::trust_401, "TrustAnswered401"},
    {Cause::ca_line_ends, "CaDifferingOnlyInLineEnds"},
};

class SuspensionCauseTest : public SuspensionTest,
                            public ::testing::WithParamInterface<std::tuple<NamedCause, bool>> {
 protected:
  // What the server does to the enrolled device of `account`.
  void apply(Cause cause, const TestAccount& account) {
    switch (cause) {
      case Cause::own_revoked:
        server_->control("POST", "/revoke", {{"serial", own_serial()}});
        break;
      case Cause::new_instance:
        server_->control("POST", "/instance", nlohmann::json::object());
        break;
      case Cause::new_ca:
        server_->control("POST", "/ca", nlohmann::json::object());
        break;
      case Cause::trust_401:
        server_->control("POST", "/faults", {{"path", "/devices/trust"}, {"status", 401}});
        break;
      case Cause::ca_line_ends:
        server_->control("POST", "/faults",
                         {{"path", "/devices/trust"},
                          {"method", "GET"},
                          {"status", 200},
                          {"body", trust_with_crlf(account)}});
        break;
    }
  }
};

TEST_P(SuspensionCauseTest, TheNextCheckSuspendsTheIdentityAndTellsOnlyACurrentSession) {
  const auto& [named, current] = GetParam();
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  const auto before = stored_identity(account);
  ASSERT_TRUE(before);
  std::shared_ptr<session::LiveRuntime> runtime = live(*app);

  apply(named.cause, account);
  // A session that is no longer current: its runtime has left the slot (as a sign-out does
  // first) but its LAN task still runs.
  if (!current) run(app->exchange_session_runtime(nullptr));

  ASSERT_TRUE(run_until_ended(*runtime));
  expect_suspended(account, *runtime);
  EXPECT_EQ(expiry_events(), current ? 1u : 0u);
  const auto after = stored_identity(account);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->suspended);
  // The pins and the certificate stay those of the enrollment; the session's fingerprint too.
  EXPECT_EQ(after->enrollment.instance_id, before->enrollment.instance_id);
  EXPECT_EQ(after->enrollment.ca_pem, before->enrollment.ca_pem);
  EXPECT_EQ(after->enrollment.certificate_pem, before->enrollment.certificate_pem);
  EXPECT_EQ(after->session_fingerprint, before->session_fingerprint);
  EXPECT_EQ(requests("POST", "/devices/enroll"), 1u);
  if (current) {
    auto gate = run(session::current_runtime(*app));
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().text(), "登录已失效，请重新登录");
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, SuspensionCauseTest,
                         ::testing::Combine(::testing::ValuesIn(kCauses), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<NamedCause, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Current" : "NotCurrent");
                         });

TEST_F(SuspensionTest, AFreshSignInLiftsASuspensionAndEnrollsAgain) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  std::shared_ptr<session::LiveRuntime> runtime = live(*app);
  server_->control("POST", "/revoke", {{"serial", own_serial()}});
  ASSERT_TRUE(run_until_ended(*runtime));
  ASSERT_TRUE(marker_exists(account));
  stop(*app);

  const TestAccount again = sign_in_on_server("alice");
  sign_in(*app, again);
  EXPECT_FALSE(marker_exists(account));
  EXPECT_EQ(requests("POST", "/devices/enroll"), 2u);
  const auto identity = stored_identity(account);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->suspended);
  EXPECT_EQ(identity->session_fingerprint, sha256_hex(again.token));
  EXPECT_NE(own_serial(), enrollments().front().at("serial").get<std::string>());
  ASSERT_TRUE(run_passes(1));
  EXPECT_TRUE(services_running(*app));
}

TEST_F(SuspensionTest, AReplacedServerLocksTheDeviceOutUntilItsIdentityFileIsRemoved) {
  auto app = make_lan_runtime();
  const TestAccount account = serving(*app);
  const auto pinned = stored_identity(account);
  ASSERT_TRUE(pinned);
  stop(*app);
  server_->control("POST", "/instance", nlohmann::json::object());
  server_->control("POST", "/ca", nlohmann::json::object());

  // Each fresh sign-in enrolls at once (skipping the trust refresh), gets the new instance's
  // answer and suspends without storing it.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const TestAccount again = sign_in_on_server("alice");
    ASSERT_TRUE(start(*app, server_->base_url(), again.token, again.user));
    std::shared_ptr<session::LiveRuntime> runtime = live(*app);
    // The first pass's check suspends: the task ends without a pause.
    ASSERT_TRUE(wait_for([&] { return runtime->lan.runtime_task.finished(); }, 15s));
    expect_suspended(account, *runtime);
    EXPECT_EQ(expiry_events(), static_cast<std::size_t>(attempt));
    const auto kept = stored_identity(account);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->enrollment, pinned->enrollment);
    EXPECT_FALSE(kept->suspended);
    EXPECT_EQ(requests("POST", "/devices/enroll"), static_cast<std::size_t>(1 + attempt));
    EXPECT_EQ(requests("GET", "/devices/trust"), 0u);
    stop(*app);
  }

  // The way back: without the identity file the device enrolls with the new server.
  fs::remove(lan::lan_identity_path(account_dir(account)));
  sign_in(*app, sign_in_on_server("alice"));
  const auto renewed = stored_identity(account);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->enrollment.instance_id, pinned->enrollment.instance_id);
  EXPECT_FALSE(marker_exists(account));
  ASSERT_TRUE(run_passes(1));
  EXPECT_TRUE(services_running(*app));
}

TEST_F(SuspensionTest, AFirstEnrollmentThatTheKeyCannotUseStoresNothingAndIsTriedAgain) {
  // The server answers with another device's certificate.
  auto app = make_lan_runtime();
  server_->create_user("alice", "a password of alice");
  const TestAccount other = sign_in_on_server("alice");
  const nlohmann::json foreign =
      server_
          ->api("POST", "/devices/enroll", other.token,
                lan::enrollment_request(new_uuid_v4(), *lan::generate_device_key()).value())
          .json();
  server_->control("POST", "/faults",
                   {{"path", "/devices/enroll"}, {"status", 200}, {"body", foreign}});
  const TestAccount account = sign_in_on_server("alice");
  sign_in(*app, account);
  EXPECT_FALSE(fs::exists(lan::lan_identity_path(account_dir(account))));
  EXPECT_FALSE(marker_exists(account));
  ASSERT_TRUE(run_passes(5));
  // The other device's, then ours twice, 15 seconds apart.
  EXPECT_EQ(requests("POST", "/devices/enroll"), 3u);
  EXPECT_TRUE(stored_identity(account).has_value());
  EXPECT_EQ(expiry_events(), 0u);
}

}  // namespace
}  // namespace vessly::test

// The LAN diagnostics of a signed-in program read from its running LAN side: the services the
// LAN runtime started, the presence exchange they run against the local account server (which
// checks the signature of each lease), and the coordinator's pool; then the same runtime once
// it has been stopped.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/lan/diagnostics/lan_diagnostics.hpp"
#include "src/commands/device_commands.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/lan_runtime/lan_runtime_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;

class LanDiagnosticsRuntimeTest : public LanRuntimeFixture {
 protected:
  void SetUp() override {
    LanRuntimeFixture::SetUp();
    interfaces_->set({wired_adapter({"192.168.50.2"})});
  }

  json diagnostics(app::Runtime& app) {
    auto answer = run(commands::lan_diagnostics(app, interfaces_));
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : json();
  }
};

TEST_F(LanDiagnosticsRuntimeTest, TheRunningServicesPresenceAndPoolAndThenTheStoppedRuntime) {
  auto app = make_lan_runtime();
  EXPECT_EQ(run(commands::lan_diagnostics(*app, interfaces_)).error().text(),
            session::kTextSignInFirst);

  sign_in(*app, new_account());
  ASSERT_TRUE(run_passes(1));
  ASSERT_EQ(servers_->running(), 1u);

  // The presence's first pass runs at once: the lease is granted and the snapshot names only
  // this device.
  json running;
  ASSERT_TRUE(wait_for(
      [&] {
        running = diagnostics(*app);
        return running.at("presence").at("status") == "ready";
      },
      15s))
      << running.dump();
  EXPECT_EQ(running.at("presence"),
            json({{"status", "ready"}, {"hints", 0}, {"published", true}, {"problem", ""}}));
  EXPECT_EQ(running.at("authorized"), true);
  EXPECT_EQ(running.at("tls_signing_ready"), true);
  EXPECT_EQ(running.at("receiving"), true);
  EXPECT_EQ(running.at("discovery_active"), true);
  EXPECT_EQ(running.at("receiver_mode"), "persistent");
  EXPECT_EQ(running.at("listeners"), 1);
  EXPECT_EQ(running.at("active_interfaces"), 1);
  EXPECT_EQ(running.at("broadcasts"), 0);
  EXPECT_EQ(running.at("candidates"), 0);
  EXPECT_EQ(running.at("addresses"), json({"192.168.50.2/24"}));
  EXPECT_EQ(running.at("interfaces"),
            json::parse(R"([{"addresses":["192.168.50.2/24"],"index":7,"kind":"Ethernet",)"
                        R"("name":"lan0"}])"));
  EXPECT_EQ(running.at("connections"), json({{"connected_peers", 0},
                                             {"live_connections", 0},
                                             {"text_connections", 0},
                                             {"file_connections", 0},
                                             {"handshakes", 0},
                                             {"reused", 0},
                                             {"last_error", nullptr}}));
  EXPECT_EQ(running.at("platform"), "linux");
  EXPECT_EQ(running.at("app_version"), "0.2.10");
  EXPECT_EQ(running.at("heartbeat_seconds"), 10);
  EXPECT_EQ(running.at("schema_version"), 1);

  // Stopped: the services and the link are gone, whatever the flags said before.
  std::shared_ptr<session::LiveRuntime> runtime = live(*app);
  ASSERT_TRUE(runtime);
  stop(*app);
  lan::DiagnosticsConstants constants{"linux", "0.2.10"};
  const lan::LanDiagnosticsSnapshot stopped = run(lan::lan_diagnostics_snapshot(
      runtime->lan, *runtime->coordinator, interfaces_.get(), std::move(constants)));
  const json d = lan::lan_diagnostics_json(stopped);
  EXPECT_EQ(d.at("authorized"), false);
  EXPECT_EQ(d.at("receiving"), false);
  EXPECT_EQ(d.at("receiver_mode"), "inactive");
  EXPECT_EQ(d.at("presence"),
            json({{"status", "inactive"}, {"hints", 0}, {"published", false}, {"problem", ""}}));
  EXPECT_EQ(d.at("connections"), nullptr);
  EXPECT_EQ(d.at("listeners"), 0);
  EXPECT_EQ(d.at("connected_peers"), 0);
  EXPECT_EQ(d.at("addresses"), json({"192.168.50.2/24"}));
  EXPECT_EQ(run(commands::lan_diagnostics(*app, interfaces_)).error().text(),
            session::kTextSignInFirst);
}

}  // namespace
}  // namespace vessly::test

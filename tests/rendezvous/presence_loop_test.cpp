// The presence loop on a manual clock: passes 30 seconds after each ends and at once on a
// wake, the status and error words of each outcome, what happens to the hints, the endpoints
// announced, the withdrawal rules, cancellation mid-pass, the hints snapshot, and two devices
// of one account on two subnets that find each other through the local account server.

#include "core/rendezvous/presence_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/rendezvous/presence_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using rendezvous::InterfaceAddress;
using rendezvous::LanPresence;
using rendezvous::LanRoute;
using rendezvous::PresenceHint;
using rendezvous::PresenceInterface;
using rendezvous::PresenceState;
using rendezvous::PresenceView;
using rendezvous::SharedPresence;

constexpr char kToken[] = "presence-token-51c0";
const std::string kPeer = "22222222-2222-4222-8222-222222222222";

lan::SocketAddress socket_address(const char* address, std::uint16_t port) {
  return lan::SocketAddress{ip::make_address(address), port, 0};
}

PresenceInterface lan_interface(std::string name, std::uint32_t index,
                                std::vector<InterfaceAddress> addresses, bool usable = true) {
  return PresenceInterface{std::move(name), index, usable, std::move(addresses)};
}

const std::vector<PresenceInterface> kInterfaces = {
    lan_interface("eth0", 2, {{ip::make_address("192.168.1.10"), 24}})};
// The address is also one of kInterfaces. A listening address found on no usable interface is not
// announced.
const std::vector<lan::SocketAddress> kListen = {socket_address("192.168.1.10", 48213)};

// expires_at is in the server's seconds. The scripted snapshots answer with a server time of 1000,
// so 1060 makes a hint that lasts 60 seconds from the moment it is received.
nlohmann::json peer_json(const std::string& id, std::int64_t expires_at,
                         const std::vector<LanEndpoint>& endpoints) {
  return {{"device_id", id},
          {"expires_at", expires_at},
          {"endpoints", nlohmann::json::parse(endpoints_json(endpoints))}};
}

// Calls start_presence from inside a coroutine, so that it runs on the runtime with that executor.
// The other arguments are taken by value and live in the coroutine's frame; the clock is a pointer
// because the loop goes on sleeping on it after the start.
asio::awaitable<Result<std::unique_ptr<LanPresence>>> start_on_runtime(
    api::ServerSession session, PresenceIdentity identity,
    std::vector<PresenceInterface> interfaces, std::vector<lan::SocketAddress> listen,
    ManualClock* clock) {
  const auto ex = co_await asio::this_coro::executor;
  co_return rendezvous::start_presence(ex, std::move(session), std::move(identity),
                                       std::move(interfaces), listen, *clock);
}

// Takes ownership so that the presence is destroyed on the runtime, where its loop runs, and not
// on the test's thread. Destroying it stops the loop and starts the withdrawal.
asio::awaitable<void> release(std::unique_ptr<LanPresence> presence) {
  presence.reset();
  co_return;
}

// Releases `presence` while the state's lock is held by someone else.
asio::awaitable<void> release_while_locked(std::unique_ptr<LanPresence> presence) {
  // Call this while the loop waits between passes, or the lock may be taken and the check below
  // fails. The guard lives to the end of the function, so the lock is still held when the presence
  // goes.
  auto guard = presence->shared()->mutex.try_lock();
  EXPECT_TRUE(guard);
  presence.reset();
  co_return;
}

// Copies the state under its lock, so a test compares values from one moment. Holding the shared
// pointer by value lets it read the state after the presence itself is gone.
asio::awaitable<PresenceState> state_of(std::shared_ptr<SharedPresence> shared) {
  auto guard = co_await shared->mutex.lock();
  co_return shared->state;
}

asio::awaitable<std::size_t> sleepers_of(ManualClock* clock) { co_return clock->sleepers(); }

asio::awaitable<void> advance_by(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}

// Nothing is awaited between the calls, so the loop cannot take up one wake before the next is
// raised.
asio::awaitable<void> raise(WakeSignal wake, int times) {
  for (int i = 0; i < times; ++i) wake.notify();
  co_return;
}

// The timer comes due and the wake is raised in one turn of the runtime.
asio::awaitable<void> advance_and_raise(ManualClock* clock, Clock::Duration by, WakeSignal wake) {
  // With no co_await between these two calls, the loop finds both the expired timer and the wake
  // when it next runs.
  clock->advance(by);
  wake.notify();
  co_return;
}

asio::awaitable<std::vector<LanRoute>> hints_of(PresenceView view) {
  co_return co_await rendezvous::presence_hints_snapshot(std::move(view));
}

// Sent after a release, or after a start that failed, and awaited to its reply, to give an
// unwanted request time to show up before a test checks that none came. The reply's status is not
// looked at, so the server needs no script for it.
asio::awaitable<Result<void>> marker_request(api::ServerSession session) {
  auto reply = co_await http::send(api::build_server_request(session, "GET", "/marker"));
  if (!reply) co_return reply.error();
  co_return Result<void>();
}

// Blocks a scripted answer until the test lets it go.
class Gate {
 public:
  // Call it before the pass that is to be held back, since a gate starts open.
  void hold() {
    std::unique_lock lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notifies after the lock is released, so the woken thread does not run straight into it.
    changed_.notify_all();
  }
  // Called from a server script. It blocks the server's thread and not the runtime, which is why a
  // test can still advance the clock and raise wakes in the meantime.
  void pass() {
    std::unique_lock lock(mutex_);
    // The condition covers both a spurious wakeup and a gate that was opened before anyone waited.
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

// Steps the loop by hand. A pass asks for a lease if there is an address to announce, then
// requests the snapshot, then sleeps on clock_. A test sets the server's scripts, starts a pass
// with advance or wake, calls settle with the total of passes expected so far, and only then reads
// the state.
class PresenceLoopTest : public PresenceRuntimeTest {
 protected:
  ~PresenceLoopTest() override {
    // Stops the loops before the servers they talk to.
    for (auto& p : presences_) {
      if (p) run(release(std::move(p)));
    }
  }

  // The reference stays valid when presences_ grows, because the vector holds pointers. It ends
  // with stop or with the fixture.
  LanPresence& start(const std::string& base,
                     const std::vector<lan::SocketAddress>& listen = kListen,
                     const std::vector<PresenceInterface>& interfaces = kInterfaces,
                     const PresenceIdentity* identity = nullptr,
                     const std::string& token = kToken) {
    auto started = run(start_on_runtime(session_for(base, token), identity ? *identity : identity_,
                                        interfaces, listen, &clock_));
    EXPECT_TRUE(started) << started.error().text();
    presences_.push_back(std::move(*started));
    return *presences_.back();
  }
  void stop(LanPresence& presence) {
    const auto it = std::find_if(presences_.begin(), presences_.end(),
                                 [&](const auto& p) { return p.get() == &presence; });
    ASSERT_NE(it, presences_.end());
    // Taken out of presences_ before the release, so the destructor does not release it again and
    // the size of the vector remains the number of running loops. The caller's reference is dead
    // afterwards.
    std::unique_ptr<LanPresence> owned = std::move(*it);
    presences_.erase(it);
    run(release(std::move(owned)));
  }

  PresenceState state(const LanPresence& presence) { return run(state_of(presence.shared())); }
  std::size_t sleepers() { return run(sleepers_of(&clock_)); }
  void advance(Clock::Duration by) { run(advance_by(&clock_, by)); }
  void wake(const LanPresence& presence, int times = 1) { run(raise(presence.wake(), times)); }
  // Counts one GET for each pass. marker_request is a GET too, so count passes before sending one.
  std::size_t snapshots() const { return server_.received("GET").size(); }

  // Waits until `count` snapshot requests have come and the loop waits again.
  void settle(std::size_t count) {
    // The request reaches the server before the loop has dealt with the reply, so the count alone
    // would let a test read the state too early. The single sleeper shows that the pass is over,
    // and the exact count at the end that no further pass slipped in. This works with one running
    // loop on server_.
    ASSERT_TRUE(wait_for([&] { return snapshots() >= count; })) << snapshots();
    ASSERT_TRUE(wait_for([&] { return sleepers() == 1; }));
    ASSERT_EQ(snapshots(), count);
  }
  // Waits until the first pass has ended and the loop waits.
  void settle_first(const LanPresence& presence) {
    // For servers other than server_, whose requests snapshots() does not see. The status is
    // "starting" until the first pass has written its result.
    ASSERT_TRUE(wait_for([&] { return state(presence).status != "starting"; }));
    ASSERT_TRUE(wait_for([&] { return sleepers() == 1; }));
  }

  // Declared before server_, which is built from it.
  PresenceIdentity identity_ = self_signed_identity();
  ScriptedPresenceServer server_{identity_};
  std::vector<std::unique_ptr<LanPresence>> presences_;
};

TEST_F(PresenceLoopTest, PassesComeThirtySecondsAfterEachEndsOrAtOnceOnAWake) {
  LanPresence& presence = start(server_.url());
  settle(1);
  // One second short of the pause: the loop must still be asleep and no request sent.
  advance(29s);
  EXPECT_EQ(sleepers(), 1u);
  EXPECT_EQ(snapshots(), 1u);
  advance(1s);
  settle(2);
  wake(presence);
  settle(3);
  // A pass that takes a while: the next is due 30 seconds after it ended.
  Gate gate;
  gate.hold();
  server_.on_snapshot([&gate](const TestRequest&) {
    gate.pass();
    return ScriptedPresenceServer::snapshot_of(nlohmann::json::array());
  });
  advance(30s);
  // The request is in and its answer is held at the gate, so from here on the loop is in the
  // middle of its fourth pass.
  ASSERT_TRUE(wait_for([&] { return snapshots() == 4; }));
  // Two raises during the pass count as one.
  wake(presence, 2);
  // Moves time while the pass is running. If the pause were counted from the start of the fourth
  // pass, the next one would come 10 seconds after the gate opens, inside the 29 seconds tested
  // below.
  advance(20s);
  gate.open();
  // The pending wake starts the fifth pass as soon as the fourth ends, without the clock moving.
  // Had the two raises been counted apart, there would be a sixth.
  settle(5);
  advance(29s);
  EXPECT_EQ(snapshots(), 5u);
  advance(1s);
  settle(6);
  // Each of the six passes asked for a new challenge and a new lease, though the lease before it
  // still had time left.
  EXPECT_EQ(server_.received("POST").size(), 6u);
  EXPECT_EQ(server_.received("PUT").size(), 6u);
}

TEST_F(PresenceLoopTest, WhenTheTimerAndAWakeComeTogetherTheWakeGivesOneMorePass) {
  LanPresence& presence = start(server_.url());
  settle(1);
  run(advance_and_raise(&clock_, 30s, presence.wake()));
  // Pass two comes from the timer. The wake is not used up by it and gives pass three; settle then
  // checks that there is no fourth.
  ASSERT_TRUE(wait_for([&] { return snapshots() == 3; })) << snapshots();
  settle(3);
}

TEST_F(PresenceLoopTest, TheSnapshotReplyDecidesTheStatus) {
  using Script = ScriptedPresenceServer::Script;
  const auto status_reply = [](int status) -> Script {
    // Captures the status by value, because the script is called long after status_reply has
    // returned.
    return [status](const TestRequest&) { return json_reply(status, {{"message", "x"}}); };
  };
  // The smallest good snapshot, padded below to exactly the limit and to one byte over it.
  const auto empty = reply_json(ScriptedPresenceServer::snapshot_of(nlohmann::json::array()));
  struct Case {
    const char* name;
    Script snapshot;
    std::string status;
    std::string error;
  };
  // The error is the same "server_rejected" for each refused status code; what differs is the
  // status word. A body that cannot be read as a snapshot counts as "offline", one that can be
  // read but breaks a rule as "rejected".
  const std::vector<Case> cases = {
      {"401", status_reply(401), "login_required", "server_rejected"},
      {"403", status_reply(403), "rejected", "server_rejected"},
      {"404", status_reply(404), "unsupported", "server_rejected"},
      {"405", status_reply(405), "unsupported", "server_rejected"},
      {"500", status_reply(500), "offline", "server_rejected"},
      {"exactly 131,072 bytes", [&](auto&) { return reply(200, padded(empty, 131'072)); }, "ready",
       ""},
      {"131,073 bytes", [&](auto&) { return reply(200, padded(empty, 131'073)); }, "offline",
       "server_response_too_large"},
      {"a body cut off",
       [](auto&) {
         TestReply r = reply(200, std::string(50, ' '));
         // Leaves 10 of the 50 body bytes before the connection closes.
         r.bytes.resize(r.bytes.size() - 40);
         r.close = true;
         return r;
       },
       "offline", "server_response"},
      {"not a snapshot",
       [](auto&) {
         return json_reply(200, {{"peers", 1}});
       },
       "offline", "server_response_invalid"},
      {"a snapshot the check refuses",
       [](auto&) {
         // Has the fields of a snapshot with an empty peer list, so it gets past the parsing and
         // is refused for its protocol number.
         return json_reply(
             200, {{"protocol", 2}, {"server_time", 1}, {"peers", nlohmann::json::array()}});
       },
       "rejected", "server_hints_invalid"},
  };
  for (const auto& c : cases) {
    ScriptedPresenceServer server(identity_);
    server.on_snapshot(c.snapshot);
    LanPresence& presence = start(server.url());
    settle_first(presence);
    const PresenceState s = state(presence);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    // The lease of the same pass was granted by the default script, and a failed snapshot does not
    // take it back.
    EXPECT_TRUE(s.lease_until.has_value()) << c.name;
    // Must come before the next round: the server of this case goes out of scope, and settle_first
    // waits for exactly one sleeper, which a loop left running would upset.
    stop(presence);
  }
  // No server at all.
  const std::uint16_t closed = closed_port();
  LanPresence& presence = start("http://127.0.0.1:" + std::to_string(closed));
  settle_first(presence);
  EXPECT_EQ(state(presence).status, "offline");
  EXPECT_EQ(state(presence).error, "server_unreachable");
  EXPECT_FALSE(state(presence).lease_until.has_value());
}

TEST_F(PresenceLoopTest, ARefusedSnapshotKeepsTheHintsAndAFailedRequestEmptiesThem) {
  server_.on_snapshot([](const TestRequest&) {
    return ScriptedPresenceServer::snapshot_of(
        nlohmann::json::array({peer_json(kPeer, 1060, {{"192.168.1.20", 4000}})}));
  });
  LanPresence& presence = start(server_.url());
  settle(1);
  // Kept as a point in time, to compare with once the clock has moved on.
  const auto first_deadline = clock_.now() + 60s;
  PresenceState s = state(presence);
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.lease_until, clock_.now() + 75s);
  ASSERT_EQ(s.hints.size(), 1u);
  EXPECT_EQ(s.hints[0].deadline, first_deadline);
  EXPECT_EQ(s.hints[0].route.device_id, kPeer);
  EXPECT_EQ(s.hints[0].route.endpoint, socket_address("192.168.1.20", 4000));
  // The address to send from is the device's own, taken from its interface and not from the
  // server's reply.
  EXPECT_EQ(s.hints[0].route.source, ip::make_address("192.168.1.10"));
  EXPECT_EQ(s.hints[0].route.interface, (lan::NetworkInterface{"eth0", 2}));

  server_.on_snapshot([](const TestRequest&) {
    // Names the same device twice, the second time without endpoints. The first record is the one
    // accepted a pass earlier, yet the whole snapshot is refused.
    return ScriptedPresenceServer::snapshot_of(nlohmann::json::array(
        {peer_json(kPeer, 1060, {{"192.168.1.20", 4000}}), peer_json(kPeer, 1060, {})}));
  });
  // Ten seconds do not bring a pass by themselves; they make a replaced hint visible. The same
  // record taken again would last 60 seconds from now and so end 10 seconds after first_deadline.
  advance(10s);
  wake(presence);
  settle(2);
  s = state(presence);
  EXPECT_EQ(s.status, "rejected");
  EXPECT_EQ(s.error, "server_hints_invalid");
  ASSERT_EQ(s.hints.size(), 1u);
  EXPECT_EQ(s.hints[0].deadline, first_deadline);
  // The lease was renewed in this pass even though its snapshot was refused.
  EXPECT_EQ(s.lease_until, clock_.now() + 75s);

  // The hint still has 50 seconds to run, so it is the failed request that empties the list and
  // not the deadline.
  server_.on_snapshot([](const TestRequest&) { return json_reply(500, {{"message", "x"}}); });
  wake(presence);
  settle(3);
  s = state(presence);
  EXPECT_EQ(s.status, "offline");
  EXPECT_EQ(s.error, "server_rejected");
  EXPECT_TRUE(s.hints.empty());
}

TEST_F(PresenceLoopTest, ABadLeaseWithAGoodSnapshotIsReadyWithTheLeaseError) {
  // One second more than the longest lease accepted.
  server_.on_lease([](const TestRequest&) { return ScriptedPresenceServer::lease_of(91); });
  LanPresence& presence = start(server_.url());
  settle(1);
  PresenceState s = state(presence);
  // The snapshot alone sets the status here; the lease's error is shown beside it because the
  // snapshot has none of its own.
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.error, "server_lease_invalid");
  EXPECT_FALSE(s.lease_until.has_value());

  server_.on_lease([](const TestRequest&) { return json_reply(503, {{"message", "x"}}); });
  wake(presence);
  settle(2);
  EXPECT_EQ(state(presence).status, "ready");
  EXPECT_EQ(state(presence).error, "server_rejected");

  // An empty script brings back the default answer. The good lease that follows clears the error
  // of the pass before.
  server_.on_lease({});
  wake(presence);
  settle(3);
  s = state(presence);
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.lease_until, clock_.now() + 75s);
}

TEST_F(PresenceLoopTest, ADeviceListeningOnLinkLocalAddressesOnlyAsksForNoLease) {
  // Both addresses are listened on and belong to a usable interface, so being link-local is what
  // keeps them from being announced.
  const std::vector<PresenceInterface> interfaces = {lan_interface(
      "eth0", 2, {{ip::make_address("169.254.3.4"), 16}, {ip::make_address("fe80::1%2"), 64}})};
  // Serves a hint that is good elsewhere, so the empty list below shows that it was dropped and
  // not that none came.
  server_.on_snapshot([](const TestRequest&) {
    return ScriptedPresenceServer::snapshot_of(
        nlohmann::json::array({peer_json(kPeer, 1030, {{"192.168.1.20", 4000}})}));
  });
  LanPresence& presence =
      start(server_.url(),
            {socket_address("169.254.3.4", 48213), socket_address("fe80::1%2", 48213)}, interfaces);
  settle(1);
  const PresenceState s = state(presence);
  EXPECT_EQ(s.status, "no_routed_address");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.lease_until.has_value());
  EXPECT_TRUE(s.hints.empty());  // no presence address to send from
  EXPECT_TRUE(server_.received("POST").empty());
  EXPECT_TRUE(server_.received("PUT").empty());
  // The snapshot is requested even without a lease, with the device named in the query.
  EXPECT_EQ(server_.received("GET")[0].target,
            "/api/v1/devices/lan-presence?device_id=" + identity_.device_id);
  // Released without a challenge ever signed: nothing to withdraw.
  stop(presence);
  ASSERT_TRUE(run(marker_request(session_for(server_.url(), kToken))));
  EXPECT_TRUE(server_.received("DELETE").empty());
}

// Reads the endpoints back in the order they were sent, so a comparison checks the sorting as
// well.
std::vector<LanEndpoint> announced(const TestRequest& challenge) {
  std::vector<LanEndpoint> endpoints;
  const auto body = nlohmann::json::parse(challenge.body);
  for (const auto& e : body.at("endpoints")) {
    endpoints.push_back({e.at("ip"), e.at("port")});
  }
  return endpoints;
}

TEST_F(PresenceLoopTest, AnnouncesItsListeningAddressesSortedWithoutRepeatsAtMostEight) {
  const std::vector<PresenceInterface> interfaces = {
      lan_interface("down0", 1, {{ip::make_address("10.9.9.9"), 8}}, false),
      lan_interface("eth0", 2,
                    {{ip::make_address("192.168.1.9"), 24},
                     {ip::make_address("192.168.1.10"), 24},
                     {ip::make_address("fd00::5"), 64}})};
  LanPresence& first =
      start(server_.url(),
            {socket_address("192.168.1.9", 48213), socket_address("fd00::5", 48213),
             socket_address("192.168.1.10", 48213), socket_address("192.168.1.10", 0),
             socket_address("10.9.9.9", 48213), socket_address("192.168.1.77", 48213),
             socket_address("192.168.1.9", 48213)},
            interfaces);
  settle(1);
  ASSERT_EQ(server_.received("POST").size(), 1u);
  EXPECT_EQ(announced(server_.received("POST")[0]),
            (std::vector<LanEndpoint>{
                {"192.168.1.10", 48213}, {"192.168.1.9", 48213}, {"fd00::5", 48213}}));
  stop(first);

  std::vector<InterfaceAddress> addresses;
  std::vector<lan::SocketAddress> listen;
  // Ten addresses, of which the first eight in sorted order, .10 to .17, are announced. With two
  // digits throughout, text order and number order agree.
  for (int host = 10; host < 20; ++host) {
    const std::string address = "192.168.1." + std::to_string(host);
    addresses.push_back({ip::make_address(address), 24});
    listen.push_back(socket_address(address.c_str(), 5000));
  }
  start(server_.url(), listen, {lan_interface("eth0", 2, addresses)});
  ASSERT_TRUE(wait_for([&] { return server_.received("POST").size() == 2; }));
  std::vector<LanEndpoint> expected;
  for (int host = 10; host < 18; ++host)
    expected.push_back({"192.168.1." + std::to_string(host), 5000});
  EXPECT_EQ(announced(server_.received("POST")[1]), expected);
}

TEST_F(PresenceLoopTest, ACertificateWithoutASerialStartsNothing) {
  PresenceIdentity identity = identity_;
  // The serial is a result that can hold an error. Starting must hand that error on before
  // anything is sent.
  identity.certificate_serial = Error("certificate cannot be read");
  auto started = run(start_on_runtime(session_for(server_.url(), kToken), identity, kInterfaces,
                                      kListen, &clock_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "certificate cannot be read");
  ASSERT_TRUE(run(marker_request(session_for(server_.url(), kToken))));
  // The one request is the marker itself.
  EXPECT_EQ(server_.http().request_count(), 1u);
}

TEST_F(PresenceLoopTest, ReleasingWithdrawsTheLastSignedChallengeWhateverTheLeaseGot) {
  // No lease is ever granted, but each challenge was signed and its id recorded, and that is what
  // a withdrawal goes by.
  server_.on_lease([](const TestRequest&) { return json_reply(500, {{"message", "x"}}); });
  LanPresence& presence = start(server_.url());
  settle(1);
  wake(presence);
  settle(2);
  const auto challenges = server_.received("POST");
  ASSERT_EQ(challenges.size(), 2u);
  stop(presence);
  // The request may arrive after stop has returned, so it has to be waited for.
  ASSERT_TRUE(wait_for([&] { return !server_.received("DELETE").empty(); }));
  const auto withdrawals = server_.received("DELETE");
  ASSERT_EQ(withdrawals.size(), 1u);
  // Names the second challenge; the first was replaced by it and gets no withdrawal of its own.
  // The serial goes out as text with its leading zeros.
  EXPECT_EQ(withdrawals[0].target,
            "/api/v1/devices/lan-presence?certificate_serial=00c3a1"
            "&challenge_id=" +
                challenge_id_of('2'));
  EXPECT_EQ(withdrawals[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(withdrawals[0].body.empty());
}

TEST_F(PresenceLoopTest, NoWithdrawalWhileTheStateIsLockedAtRelease) {
  LanPresence& presence = start(server_.url());
  settle(1);
  // Taken out by hand instead of through stop, because this release has to happen under the lock.
  // The pass before it left a challenge that would otherwise be withdrawn.
  std::unique_ptr<LanPresence> owned = std::move(presences_.back());
  presences_.pop_back();
  ASSERT_EQ(owned.get(), &presence);
  run(release_while_locked(std::move(owned)));
  ASSERT_TRUE(run(marker_request(session_for(server_.url(), kToken))));
  EXPECT_TRUE(server_.received("DELETE").empty());
}

TEST_F(PresenceLoopTest, AWithdrawalGivesUpAfterOneSecond) {
  server_.on_withdraw([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  LanPresence& presence = start(server_.url());
  settle(1);
  stop(presence);
  ASSERT_TRUE(wait_for([&] { return server_.received("DELETE").size() == 1; }));
  // The client gives up and closes its connection, which ends the server's side of it.
  const auto start_wait = std::chrono::steady_clock::now();
  // Waits for every connection the server has accepted, the earlier ones included. The limit runs
  // on real time, as clock_ is not moved, and the 2 seconds below leave a second to spare.
  ASSERT_TRUE(wait_for(
      [&] { return server_.http().closed_connections() == server_.http().connection_count(); },
      5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start_wait, 2s);
}

TEST_F(PresenceLoopTest, CancellingDuringTheSnapshotRequestChangesNothing) {
  server_.on_snapshot([](const TestRequest&) {
    return ScriptedPresenceServer::snapshot_of(
        nlohmann::json::array({peer_json(kPeer, 1060, {{"192.168.1.20", 4000}})}));
  });
  LanPresence& presence = start(server_.url());
  settle(1);
  const PresenceState before = state(presence);
  // Taken before stop, after which the presence can no longer be asked for it.
  const auto shared = presence.shared();
  // The second pass gets its challenge and its lease and then hangs on the snapshot.
  server_.on_snapshot([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  advance(30s);
  ASSERT_TRUE(wait_for([&] { return snapshots() == 2; }));
  stop(presence);
  const PresenceState after = run(state_of(shared));
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.error, before.error);
  // The interrupted pass had been granted a lease ending 30 seconds later than this one. It does
  // not show, because the results are written to the state when a pass ends; the challenge id is
  // the exception.
  EXPECT_EQ(after.lease_until, before.lease_until);
  EXPECT_EQ(after.hints, before.hints);
  // The challenge of the interrupted pass had been recorded, and is withdrawn.
  EXPECT_EQ(after.challenge_id, challenge_id_of('2'));
  ASSERT_TRUE(wait_for([&] { return server_.received("DELETE").size() == 1; }));
}

TEST_F(PresenceLoopTest, TheHintsSnapshotDropsRunOutHintsForGood) {
  auto shared = std::make_shared<SharedPresence>();
  const auto route = [](const char* host) {
    LanRoute r;
    r.device_id = kPeer;
    r.endpoint = socket_address(host, 4000);
    return r;
  };
  const auto now = clock_.now();
  // At this moment the hints have -1, 5, 0 and 90 seconds left. A deadline equal to now counts as
  // run out, so the first and the third go and the others keep their order.
  shared->state.hints = {
      PresenceHint{route("10.0.0.1"), now - 1s}, PresenceHint{route("10.0.0.2"), now + 5s},
      PresenceHint{route("10.0.0.3"), now}, PresenceHint{route("10.0.0.4"), now + 90s}};
  CancellationToken token;
  // Put together by hand with no loop behind it, so nothing else touches the state and the test
  // can read it without the lock.
  const PresenceView view{shared, WakeSignal(), token, &clock_};
  const auto routes = run(hints_of(view));
  EXPECT_EQ(routes, (std::vector<LanRoute>{route("10.0.0.2"), route("10.0.0.4")}));
  // The run-out hints are gone from the shared state itself, not just from the returned list.
  ASSERT_EQ(shared->state.hints.size(), 2u);
  EXPECT_EQ(shared->state.hints[1].route, route("10.0.0.4"));

  advance(5s);
  EXPECT_EQ(run(hints_of(view)), (std::vector<LanRoute>{route("10.0.0.4")}));
  advance(90s);
  EXPECT_TRUE(run(hints_of(view)).empty());
  EXPECT_TRUE(shared->state.hints.empty());

  // Once the presence is stopped: nothing, and the stored hints stay as they are.
  shared->state.hints = {PresenceHint{route("10.0.0.1"), clock_.now() - 1s}};
  token.cancel();
  EXPECT_TRUE(run(hints_of(view)).empty());
  EXPECT_EQ(shared->state.hints.size(), 1u);
}

TEST_F(PresenceLoopTest, AReleasedPresenceShowsNoHintsToItsReaders) {
  server_.on_snapshot([](const TestRequest&) {
    return ScriptedPresenceServer::snapshot_of(
        nlohmann::json::array({peer_json(kPeer, 1060, {{"192.168.1.20", 4000}})}));
  });
  LanPresence& presence = start(server_.url());
  settle(1);
  // Copied before stop, as a reader elsewhere would hold it.
  const PresenceView view = presence.view();
  EXPECT_EQ(run(hints_of(view)).size(), 1u);
  stop(presence);
  EXPECT_TRUE(run(hints_of(view)).empty());
  // The hint is still stored and has its full 60 seconds left, so the empty answer above comes
  // from the cancellation.
  EXPECT_EQ(run(state_of(view.shared)).hints.size(), 1u);
}

// Two devices of one account on two subnets, through the local account server.
class PresenceTwoDevicesTest : public PresenceLoopTest {
 protected:
  // Counts in the account server's own request log, since server_ plays no part here. The device
  // id is searched for in the whole record as text.
  std::size_t snapshots_by(const std::string& device_id) {
    std::size_t n = 0;
    for (const auto& r : account_.control("GET", "/requests")) {
      if (r.at("method") == "GET" && r.at("path") == "/api/v1/devices/lan-presence" &&
          r.dump().find(device_id) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  void settle_on(const std::string& device_id, std::size_t count) {
    ASSERT_TRUE(wait_for([&] { return snapshots_by(device_id) >= count; }));
    // Both loops sleep on the same clock_, so they are at rest when there are as many sleepers as
    // running presences.
    ASSERT_TRUE(wait_for([&] { return sleepers() == presences_.size(); }));
  }
  bool listed(const std::string& device_id) {
    const auto presence = account_.control("GET", "/presence");
    for (const auto& lease : presence.at("leases")) {
      if (lease.at("device_id") == device_id) return true;
    }
    return false;
  }

  AccountServer account_;
};

TEST_F(PresenceTwoDevicesTest, DevicesOnTwoSubnetsFindEachOtherAndAReleasedOneIsWithdrawn) {
  const EnrolledDevice a = enroll_device(account_, "carol", true);
  // The same account as the first device, which is what lets each appear in the other's snapshot.
  const EnrolledDevice b = enroll_device(account_, "carol", false);
  const std::vector<PresenceInterface> a_interfaces = {
      lan_interface("eth0", 2, {{ip::make_address("192.168.1.10"), 24}})};
  const std::vector<PresenceInterface> b_interfaces = {
      lan_interface("wlan0", 3, {{ip::make_address("10.0.0.5"), 8}})};

  LanPresence& pa = start(account_.base_url(), {socket_address("192.168.1.10", 48213)},
                          a_interfaces, &a.identity, a.token);
  settle_on(a.identity.device_id, 1);
  LanPresence& pb = start(account_.base_url(), {socket_address("10.0.0.5", 48300)}, b_interfaces,
                          &b.identity, b.token);
  settle_on(b.identity.device_id, 1);
  // B saw A; A, which looked first, learns of B on its next pass.
  const PresenceState b_state = state(pb);
  EXPECT_EQ(b_state.status, "ready");
  EXPECT_EQ(b_state.error, "");
  EXPECT_EQ(b_state.lease_until, clock_.now() + 75s);
  ASSERT_EQ(b_state.hints.size(), 1u);
  EXPECT_EQ(b_state.hints[0].route.device_id, a.identity.device_id);
  // A's endpoint lies outside B's own subnet and still becomes a route, with B's address to send
  // from.
  EXPECT_EQ(b_state.hints[0].route.endpoint, socket_address("192.168.1.10", 48213));
  EXPECT_EQ(b_state.hints[0].route.source, ip::make_address("10.0.0.5"));
  EXPECT_EQ(b_state.hints[0].route.interface, (lan::NetworkInterface{"wlan0", 3}));

  // A wake reaches A alone. Advancing the clock by 30 seconds would start a pass of B as well.
  wake(pa);
  settle_on(a.identity.device_id, 2);
  const auto routes = run(hints_of(pa.view()));
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].device_id, b.identity.device_id);
  EXPECT_EQ(routes[0].endpoint, socket_address("10.0.0.5", 48300));
  EXPECT_EQ(routes[0].source, ip::make_address("192.168.1.10"));
  const PresenceState a_state = state(pa);
  EXPECT_EQ(a_state.status, "ready");
  ASSERT_EQ(a_state.hints.size(), 1u);
  // B's lease runs on the server's real time while clock_ stands still. What is left of its 75
  // seconds may therefore be a little less when A asks, and the 5 seconds allow for that.
  EXPECT_GE(a_state.hints[0].deadline, clock_.now() + 70s);
  EXPECT_LE(a_state.hints[0].deadline, clock_.now() + 75s);

  // B leaves: its presence is withdrawn, and A's next pass no longer shows it.
  ASSERT_TRUE(listed(b.identity.device_id));
  stop(pb);
  // Waits until the server itself has dropped B, or A's next pass could still be told of it.
  ASSERT_TRUE(wait_for([&] { return !listed(b.identity.device_id); }));
  EXPECT_TRUE(listed(a.identity.device_id));
  wake(pa);
  settle_on(a.identity.device_id, 3);
  // clock_ has not moved, so the hint had not run out: the new, empty snapshot replaced the list.
  EXPECT_TRUE(state(pa).hints.empty());
  EXPECT_EQ(state(pa).status, "ready");
}

}  // namespace
}  // namespace vessly::test

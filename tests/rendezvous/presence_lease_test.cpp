// The presence lease: what the device sends, the lease lengths it accepts, how each way a
// reply can fail is reported, the challenge id it records, and a real lease from the local
// account server, which verifies the signature.

#include "core/rendezvous/presence_lease.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "tests/rendezvous/presence_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;
using rendezvous::LeaseGranted;
using rendezvous::LeaseOutcome;
using rendezvous::NoLease;
using rendezvous::PresenceError;
using rendezvous::SharedPresence;

constexpr char kToken[] = "presence-token-7f3a";
// Two entries, so that a challenge signed over the first one alone differs from what the device
// announced.
const std::vector<LanEndpoint> kEndpoints = {{"10.0.0.5", 5000}, {"192.168.1.20", 48213}};

class PresenceLeaseTest : public PresenceRuntimeTest {
 protected:
  // Runs one whole exchange on the runtime and unwraps the result. An outer error fails the test
  // but comes back as NoLease, so callers can go on comparing strings. A null identity means the
  // fixture's own.
  LeaseOutcome acquire(const std::string& base,
                       const std::vector<LanEndpoint>& endpoints = kEndpoints,
                       const PresenceIdentity* identity = nullptr) {
    auto outcome = run(rendezvous::acquire_presence_lease(
        endpoints, session_for(base, kToken), identity ? *identity : identity_, shared_, clock_));
    EXPECT_TRUE(outcome) << outcome.error().text();
    return outcome ? *outcome : LeaseOutcome(NoLease{});
  }

  // Flattens the three possible outcomes into one string for the case tables. A PresenceError that
  // carries a status gives "server_rejected 401", one without gives the word alone. The deadline
  // of a granted lease is lost here, so tests about its length read LeaseGranted directly.
  static std::string describe(const LeaseOutcome& outcome) {
    if (std::holds_alternative<NoLease>(outcome)) return "no lease";
    if (const auto* failure = std::get_if<PresenceError>(&outcome)) {
      return failure->word + (failure->status ? " " + std::to_string(*failure->status) : "");
    }
    return "granted";
  }

  // Reads the state without taking its lock, so call it only once acquire has returned.
  std::optional<std::string> stored_challenge() const { return shared_->state.challenge_id; }

  // Has to stay declared before server_, which is built from it: members are initialised in the
  // order of declaration.
  PresenceIdentity identity_ = self_signed_identity();
  std::shared_ptr<SharedPresence> shared_ = std::make_shared<SharedPresence>();
  ScriptedPresenceServer server_{identity_};
};

TEST_F(PresenceLeaseTest, WithoutEndpointsNothingIsSentAndTheStateStays) {
  // A value set beforehand tells a state left alone from one that was cleared.
  shared_->state.challenge_id = "previous";
  EXPECT_EQ(describe(acquire(server_.url(), {})), "no lease");
  EXPECT_EQ(server_.http().request_count(), 0u);
  EXPECT_EQ(stored_challenge(), "previous");
}

TEST_F(PresenceLeaseTest, SendsTheAnnouncementThenTheSignedAnswer) {
  const auto outcome = acquire(server_.url());
  ASSERT_EQ(describe(outcome), "granted");
  const auto requests = server_.http().requests();
  ASSERT_EQ(requests.size(), 2u);

  const TestRequest& announce = requests[0];
  EXPECT_EQ(announce.method, "POST");
  EXPECT_EQ(announce.target, "/api/v1/devices/lan-presence/challenge");
  EXPECT_EQ(announce.header("content-type"), "application/json");
  EXPECT_EQ(announce.header("authorization"), std::string("Bearer ") + kToken);
  // The expected body comes from the same writer the client uses, so this pins the certificate and
  // the endpoints, not the spelling of the JSON.
  rendezvous::PresenceChallengeRequest expected;
  expected.certificate_pem = identity_.certificate_pem;
  expected.endpoints = kEndpoints;
  EXPECT_EQ(announce.body, rendezvous::write_challenge_request(expected));

  const TestRequest& answer = requests[1];
  EXPECT_EQ(answer.method, "PUT");
  EXPECT_EQ(answer.target, "/api/v1/devices/lan-presence");
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(answer.body);
  // Three fields exactly: a further one in the answer would fail here.
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body.at("protocol"), 1);
  EXPECT_EQ(body.at("challenge_id"), challenge_id_of('1'));
  // Rebuilds the challenge from the recorded announcement and the same id to get at the text that
  // was signed. The signature is then verified with the certificate rather than compared with a
  // fixed value.
  const auto challenge = reply_json(server_.challenge_for(announce, challenge_id_of('1')));
  EXPECT_TRUE(signature_verifies(identity_.certificate_pem,
                                 challenge.at("signing_text").get<std::string>(),
                                 body.at("signature_hex").get<std::string>()));
  EXPECT_EQ(stored_challenge(), challenge_id_of('1'));
}

TEST_F(PresenceLeaseTest, AcceptsLeasesOfOneToNinetySecondsOfProtocolOne) {
  struct Case {
    const char* name;
    std::int64_t server_time;
    std::int64_t expires_at;
    int protocol;
    std::optional<int> seconds;  // none: "server_lease_invalid"
  };
  // Both extremes are there for the subtraction. In wrapping 64-bit arithmetic kMax - kMin gives
  // -1, but kMin - kMax gives 1, which would pass for a lease of one second. The row at kMax - 10
  // is a good lease of 10 seconds, yet adding 90 to its server_time would overflow.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"90 seconds", 1000, 1090, 1, 90},
      {"1 second", 1000, 1001, 1, 1},
      {"91 seconds", 1000, 1091, 1, std::nullopt},
      {"0 seconds", 1000, 1000, 1, std::nullopt},
      {"running backwards", 1000, 999, 1, std::nullopt},
      {"a length that overflows", kMin, kMax, 1, std::nullopt},
      {"the other way round", kMax, kMin, 1, std::nullopt},
      {"at the end of time", kMax - 10, kMax, 1, 10},
      {"protocol 2", 1000, 1030, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the script of the round before. Capturing c by reference holds because acquire
    // returns before the loop moves on.
    server_.on_lease([&c](const TestRequest&) {
      return json_reply(
          200,
          {{"protocol", c.protocol}, {"server_time", c.server_time}, {"expires_at", c.expires_at}});
    });
    const auto outcome = acquire(server_.url());
    if (c.seconds) {
      const auto* granted = std::get_if<LeaseGranted>(&outcome);
      ASSERT_NE(granted, nullptr) << c.name << ": " << describe(outcome);
      // The length is expires_at minus server_time, counted from the device's own clock: 1000 to
      // 1090 gives now + 90 s. clock_ stands still, so the deadline can be compared exactly.
      EXPECT_EQ(granted->deadline, clock_.now() + std::chrono::seconds(*c.seconds)) << c.name;
    } else {
      EXPECT_EQ(describe(outcome), "server_lease_invalid") << c.name;
    }
  }
}

TEST_F(PresenceLeaseTest, ReportsEachWayARequestFailsAndRecordsTheChallengeBeforeTheLease) {
  // A valid lease, padded below to both sides of the size limit, so those two cases differ in
  // nothing but one byte of length.
  const auto lease_json = reply_json(ScriptedPresenceServer::lease_of(60));
  struct Case {
    const char* name;
    ScriptedPresenceServer::Script challenge;  // empty: the default
    ScriptedPresenceServer::Script lease;
    std::string expected;
    std::size_t requests;
    // True in the rows that reach the second request: the id is recorded once the challenge is
    // accepted, whatever then becomes of the lease.
    bool new_challenge_stored;
  };
  // Has a certificate of its own, so its challenge is well formed but does not match the device
  // that asked.
  const PresenceIdentity stranger = self_signed_identity();
  const std::vector<Case> cases = {
      {"401 to the challenge",
       [](auto&) {
         return json_reply(401, {{"message", "x"}});
       },
       {},
       "server_rejected 401",
       1,
       false},
      {"204 without a body",
       [](auto&) { return reply(204); },
       {},
       "server_response_invalid",
       1,
       false},
      {"a challenge that is no record",
       [](auto&) {
         return json_reply(200, {{"protocol", 1}});
       },
       {},
       "server_response_invalid",
       1,
       false},
      {"a challenge for another device",
       [&stranger](auto&) {
         return json_reply(200, challenge_reply(stranger, kEndpoints, challenge_id_of('e')));
       },
       {},
       "challenge_context_invalid",
       1,
       false},
      {"a challenge over other endpoints",
       [this](auto&) {
         return json_reply(200, challenge_reply(identity_, {kEndpoints[0]}, challenge_id_of('e')));
       },
       {},
       "challenge_context_invalid",
       1,
       false},
      {"500 to the lease",
       {},
       [](auto&) {
         return json_reply(500, {{"message", "x"}});
       },
       "server_rejected 500",
       2,
       true},
      {"a lease body cut off",
       {},
       [](auto&) {
         TestReply r = reply(200, std::string(100, ' '));
         // Drops 90 of the 100 body bytes, then closes: the client has its 200 and 10 bytes of
         // body. That is "server_response", apart from "server_response_invalid" for a reply that
         // arrived whole.
         r.bytes.resize(r.bytes.size() - 90);
         r.close = true;
         return r;
       },
       "server_response",
       2,
       true},
      {"a lease of exactly 131,072 bytes",
       {},
       [&](auto&) { return reply(200, padded(lease_json, 131'072)); },
       "granted",
       2,
       true},
      {"a lease of 131,073 bytes",
       {},
       [&](auto&) { return reply(200, padded(lease_json, 131'073)); },
       "server_response_too_large",
       2,
       true},
      {"a lease body too large without a length",
       {},
       [](auto&) { return filler_reply(200'000, false); },
       "server_response_too_large",
       2,
       true},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the request count starts at zero and no script is left from
    // the case before.
    ScriptedPresenceServer server(identity_);
    if (c.challenge) {
      server.on_challenge(c.challenge);
    } else {
      // A good challenge with the id of 'f', which differs both from "previous" and from the 'e'
      // of the refused challenges, so the stored value shows which one was recorded.
      server.on_challenge([&server](const TestRequest& r) {
        return server.challenge_for(r, challenge_id_of('f'));
      });
    }
    if (c.lease) server.on_lease(c.lease);
    // Set again each round, because the cases that reach the lease overwrite it.
    shared_->state.challenge_id = "previous";
    EXPECT_EQ(describe(acquire(server.url())), c.expected) << c.name;
    EXPECT_EQ(server.http().request_count(), c.requests) << c.name;
    EXPECT_EQ(stored_challenge(), c.new_challenge_stored ? challenge_id_of('f') : "previous")
        << c.name;
  }
}

TEST_F(PresenceLeaseTest, AServerThatCannotBeReachedOrStaysSilentIsUnreachable) {
  const std::uint16_t closed = closed_port();
  EXPECT_EQ(describe(acquire("http://127.0.0.1:" + std::to_string(closed))), "server_unreachable");

  server_.on_challenge([](const TestRequest&) {
    TestReply r;
    r.hang = true;
    return r;
  });
  // The request's time limit runs on real time while clock_ stands still, so it is measured with
  // the steady clock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(acquire(server_.url())), "server_unreachable");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client waited for its limit instead of failing at once; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(PresenceLeaseTest, ABodyThatStopsMidwayFailsWhenTheTimeRunsOut) {
  server_.on_lease([](const TestRequest&) {
    TestReply r = reply(200, std::string(100, ' '));
    // Drops 60 of the 100 body bytes and keeps the connection open, so nothing but the client's
    // time limit ends the read. The status line has arrived by then, hence "server_response" and
    // not "server_unreachable".
    r.bytes.resize(r.bytes.size() - 60);
    r.hang_after = true;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(acquire(server_.url())), "server_response");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(PresenceLeaseWithAccountServer, TheServerVerifiesTheSignatureAndGrantsALease) {
  AccountServer server;
  const EnrolledDevice device = enroll_device(server, "alice", true);
  ManualClock clock;
  RuntimeThread runtime;
  auto shared = std::make_shared<SharedPresence>();
  auto session = api::validate_server_url(server.base_url(), device.token);
  ASSERT_TRUE(session);
  const auto outcome = runtime.block_on(
      rendezvous::acquire_presence_lease(kEndpoints, *session, device.identity, shared, clock));
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto* granted = std::get_if<LeaseGranted>(&*outcome);
  ASSERT_NE(granted, nullptr) << (std::holds_alternative<PresenceError>(*outcome)
                                      ? std::get<PresenceError>(*outcome).word
                                      : "no lease");
  // This server grants 75 seconds, within the 90 the client accepts.
  EXPECT_EQ(granted->deadline, clock.now() + 75s);

  const auto presence = server.control("GET", "/presence");
  ASSERT_EQ(presence.at("leases").size(), 1u);
  const auto& lease = presence.at("leases")[0];
  EXPECT_EQ(lease.at("device_id"), device.identity.device_id);
  EXPECT_EQ(lease.at("serial"), *device.identity.certificate_serial);
  EXPECT_EQ(lease.at("endpoints"), nlohmann::json::parse(endpoints_json(kEndpoints)));
  // Both sides must hold the same id, since a later withdrawal names the lease by it.
  EXPECT_EQ(lease.at("challenge_id"), shared->state.challenge_id);

  // A signature over another text is refused by the server.
  PresenceIdentity forged = device.identity;
  // Only the key is swapped. The certificate and the serial still belong to the enrolled device,
  // so the signature no longer fits the certificate.
  forged.key_pem = p256_key_pem();
  const auto refused = runtime.block_on(
      rendezvous::acquire_presence_lease(kEndpoints, *session, forged, shared, clock));
  // A refusal by the server is a value and not an error: the outer result holds, with a
  // PresenceError inside.
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<PresenceError>(*refused));
  EXPECT_EQ(std::get<PresenceError>(*refused), (PresenceError{"server_rejected", 403}));
}

}  // namespace
}  // namespace vessly::test

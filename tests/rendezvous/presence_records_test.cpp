// The presence records as the server's replies are read and the device's bodies written:
// the object and positional forms, what the strict readers refuse, and the exact bytes of the
// two request bodies.

#include "core/rendezvous/presence_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessly::rendezvous {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  bool reads;
};

TEST(PresenceRecords, LeaseReadsObjectOrPositionalFormAndRefusesWhatIsNotOne) {
  const std::vector<ReadCase> cases = {
      {"object", R"({"protocol":1,"server_time":100,"expires_at":190})", true},
      {"unknown key of objects and arrays is ignored",
       R"({"extra":{"a":[1,[2]],"b":[]},"protocol":1,"server_time":100,"expires_at":190})", true},
      {"positional", "[1,100,190]", true},
      {"positional with two values", "[1,100]", false},
      {"positional with four values", "[1,100,190,5]", false},
      {"whitespace around the record",
       " \t\r\n{\"protocol\":1,\"server_time\":100,"
       "\"expires_at\":190} \n\t\r",
       true},
      {"a second value after it", R"({"protocol":1,"server_time":100,"expires_at":190} {})", false},
      {"protocol 2 reads (its check is the caller's)",
       R"({"protocol":2,"server_time":100,"expires_at":190})", true},
      {"protocol 256", R"({"protocol":256,"server_time":100,"expires_at":190})", false},
      {"protocol -1", R"({"protocol":-1,"server_time":100,"expires_at":190})", false},
      {"protocol 1.0", R"({"protocol":1.0,"server_time":100,"expires_at":190})", false},
      {"protocol 1e0", R"({"protocol":1e0,"server_time":100,"expires_at":190})", false},
      {"protocol as a string", R"({"protocol":"1","server_time":100,"expires_at":190})", false},
      {"null time", R"({"protocol":1,"server_time":null,"expires_at":190})", false},
      {"missing key", R"({"protocol":1,"server_time":100})", false},
      {"repeated key", R"({"protocol":1,"protocol":1,"server_time":100,"expires_at":190})", false},
      {"i64 extremes", "[1,-9223372036854775808,9223372036854775807]", true},
      {"past the largest i64", "[1,0,9223372036854775808]", false},
      {"past the smallest i64", "[1,-9223372036854775809,0]", false},
      {"not JSON", "protocol=1", false},
      {"empty body", "", false},
  };
  for (const auto& c : cases) {
    const auto lease = parse_presence_lease(c.text);
    EXPECT_EQ(lease.has_value(), c.reads) << c.name;
  }
  const auto object = parse_presence_lease(cases[1].text);
  const auto positional = parse_presence_lease("[1,100,190]");
  ASSERT_TRUE(object && positional);
  EXPECT_EQ(*object, (PresenceLease{1, 100, 190}));
  EXPECT_EQ(*positional, *object);
  const auto extremes = parse_presence_lease("[1,-9223372036854775808,9223372036854775807]");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->server_time, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremes->expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST(PresenceRecords, ChallengeRefusesARepeatedTimeEvenWithTheSameValue) {
  const std::string id(64, 'a');
  const auto good = parse_presence_challenge(
      R"({"protocol":1,"challenge_id":")" + id +
      R"(","signing_text":"line\nline\n","server_time":5,"expires_at":15})");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->signing_text, "line\nline\n");
  EXPECT_EQ(good->challenge_id, id);
  EXPECT_FALSE(parse_presence_challenge(R"({"protocol":1,"challenge_id":")" + id +
                                        R"(","signing_text":"t","server_time":5,)"
                                        R"("server_time":5,"expires_at":15})"));
  // The positional form follows the member order: id, protocol, text, server time, expiry.
  const auto positional = parse_presence_challenge(R"([")" + id + R"(",1,"t",5,15])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(*positional, (PresenceChallenge{id, 1, "t", 5, 15}));
  EXPECT_FALSE(parse_presence_challenge(R"({"protocol":1,"challenge_id":7,)"
                                        R"("signing_text":"t","server_time":5,"expires_at":15})"));
}

TEST(PresenceRecords, SnapshotFailsAsAWholeOnOneBadPeerOrEndpoint) {
  const std::string peer_a =
      R"({"device_id":"a","expires_at":160,"endpoints":[{"ip":"10.0.0.5","port":65535}]})";
  const std::vector<ReadCase> cases = {
      {"one peer", R"({"protocol":1,"server_time":100,"peers":[)" + peer_a + "]}", true},
      {"a peer without endpoints",
       R"({"protocol":1,"server_time":100,"peers":[{"device_id":"a","expires_at":1,)"
       R"("endpoints":[]}]})",
       true},
      {"positional snapshot, peer and endpoint",
       R"([[["a",160,[["10.0.0.5",5000],{"port":1,"ip":"fd00::1"}]]],1,100])", true},
      {"port 65536",
       R"({"protocol":1,"server_time":100,"peers":[)" + peer_a +
           R"(,{"device_id":"b",)"
           R"("expires_at":160,"endpoints":[{"ip":"10.0.0.6","port":65536}]}]})",
       false},
      {"negative port",
       R"({"protocol":1,"server_time":100,"peers":[{"device_id":"b","expires_at":160,)"
       R"("endpoints":[{"ip":"10.0.0.6","port":-1}]}]})",
       false},
      {"endpoint address as a number",
       R"({"protocol":1,"server_time":100,"peers":[{"device_id":"b","expires_at":160,)"
       R"("endpoints":[{"ip":10,"port":1}]}]})",
       false},
      {"peer without expiry",
       R"({"protocol":1,"server_time":100,"peers":[{"device_id":"b","endpoints":[]}]})", false},
      {"null peers", R"({"protocol":1,"server_time":100,"peers":null})", false},
      {"peers as an object", R"({"protocol":1,"server_time":100,"peers":{}})", false},
  };
  for (const auto& c : cases) {
    const auto snapshot = parse_presence_snapshot(c.text);
    EXPECT_EQ(snapshot.has_value(), c.reads)
        << c.name << ": " << (snapshot ? "" : snapshot.error().text());
  }
  const auto positional = parse_presence_snapshot(cases[2].text);
  ASSERT_TRUE(positional);
  EXPECT_EQ(
      *positional,
      (PresenceSnapshot{{PresencePeer{"a", 160, {{"10.0.0.5", 5000}, {"fd00::1", 1}}}}, 1, 100}));
}

TEST(PresenceRecords, EndpointBindingIsOneListWithOnlyWhitespaceAroundIt) {
  const std::vector<ReadCase> cases = {
      {"objects", R"([{"ip":"10.0.0.5","port":5000}])", true},
      {"pairs", R"([["10.0.0.5",5000]])", true},
      {"space, tab and carriage return around", " \t[[\"10.0.0.5\",5000]] \t\r", true},
      {"empty list", "[]", true},
      {"a character after it", R"([["10.0.0.5",5000]]x)", false},
      {"a second list after it", R"([["10.0.0.5",5000]],[])", false},
      {"a closing bracket after it", R"([["10.0.0.5",5000]]])", false},
      {"nothing", "", false},
      {"an object instead of a list", R"({"ip":"10.0.0.5","port":5000})", false},
      {"an endpoint key twice", R"([{"ip":"10.0.0.5","ip":"10.0.0.6","port":5000}])", false},
      {"a pair of three", R"([["10.0.0.5",5000,1]])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_endpoint_list(c.text).has_value(), c.reads) << c.name;
  }
  const auto read = parse_endpoint_list(" [[\"10.0.0.5\",5000],{\"port\":1,\"ip\":\"fd00::1\"}]\r");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<LanEndpoint>{{"10.0.0.5", 5000}, {"fd00::1", 1}}));
}

TEST(PresenceRecords, RequestBodiesAreCompactInDeclarationOrder) {
  PresenceChallengeRequest announcement;
  announcement.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  announcement.endpoints = {{"10.0.0.5", 5000}};
  EXPECT_EQ(write_challenge_request(announcement),
            R"({"protocol":1,"certificate_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n)"
            R"(-----END CERTIFICATE-----\n","endpoints":[{"ip":"10.0.0.5","port":5000}]})");

  PresenceLeaseRequest answer;
  answer.challenge_id = std::string(64, 'b');
  answer.signature_hex = "3045022100ab";
  EXPECT_EQ(write_lease_request(answer), R"({"protocol":1,"challenge_id":")" +
                                             std::string(64, 'b') +
                                             R"(","signature_hex":"3045022100ab"})");
}

}  // namespace
}  // namespace vessly::rendezvous

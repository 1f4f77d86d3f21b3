// The check of a presence challenge's signing text, step by step in its order, and the
// signature over its exact bytes with the device key (P-256 only).

#include "core/rendezvous/presence_signing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/rendezvous/presence_validation.hpp"
#include "tests/rendezvous/presence_fixture.hpp"

namespace vessly::test {
namespace {

using rendezvous::check_presence_signing_text;
using rendezvous::PresenceChallenge;

const std::vector<LanEndpoint> kSent = {{"192.168.1.20", 48213}, {"fd00::1", 48213}};

class PresenceSigningTest : public ::testing::Test {
 protected:
  // A challenge the device accepts, with `binding` as its endpoint line.
  PresenceChallenge challenge(const std::string& binding = endpoints_json(kSent)) const {
    PresenceChallenge c;
    c.protocol = 1;
    c.challenge_id = challenge_id_of('c');
    c.server_time = 5'000;
    c.expires_at = 5'010;
    c.signing_text = signing_text_for(identity_, c.challenge_id, c.expires_at, binding);
    return c;
  }

  // The text of the error, or "signed" when the check passed.
  std::string outcome(const PresenceChallenge& c, const std::vector<LanEndpoint>& sent = kSent,
                      const PresenceIdentity* identity = nullptr) const {
    const auto request = check_presence_signing_text(identity ? *identity : identity_, c, sent);
    return request ? "signed" : request.error().text();
  }

  PresenceIdentity identity_ = self_signed_identity();
};

TEST_F(PresenceSigningTest, SignsTheExactTextWithAFreshSignatureThatVerifies) {
  const PresenceChallenge c = challenge();
  const auto first = check_presence_signing_text(identity_, c, kSent);
  const auto second = check_presence_signing_text(identity_, c, kSent);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->protocol, 1);
  EXPECT_EQ(first->challenge_id, c.challenge_id);
  EXPECT_NE(first->signature_hex, second->signature_hex);
  for (const auto* request : {&*first, &*second}) {
    EXPECT_EQ(request->signature_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // DER: a SEQUENCE of two INTEGERs.
    EXPECT_EQ(request->signature_hex.substr(0, 2), "30");
    EXPECT_TRUE(
        signature_verifies(identity_.certificate_pem, c.signing_text, request->signature_hex));
    // Over every byte: the text without its last line feed is not what was signed.
    EXPECT_FALSE(signature_verifies(identity_.certificate_pem,
                                    c.signing_text.substr(0, c.signing_text.size() - 1),
                                    request->signature_hex));
  }
}

TEST_F(PresenceSigningTest, RefusesInTheOrderOfItsChecks) {
  using Mutation = std::function<void(PresenceChallenge&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::string expected;
  };
  const auto line = [](PresenceChallenge& c, std::size_t index, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = c.signing_text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(c.signing_text.substr(start, end - start));
    }
    lines[index] = text;
    c.signing_text.clear();
    for (const auto& l : lines) c.signing_text += l + "\n";
  };
  const std::vector<Case> cases = {
      {"protocol 2 comes before everything",
       [](PresenceChallenge& c) {
         c.protocol = 2;
         c.challenge_id = "x";
         c.expires_at = c.server_time;
       },
       "invalid challenge"},
      {"a text over 8192 bytes",
       [](PresenceChallenge& c) {
         c.signing_text += std::string(8193 - c.signing_text.size(), 'x');
       },
       "invalid challenge"},
      {"upper-case id", [](PresenceChallenge& c) { c.challenge_id = std::string(64, 'C'); },
       "invalid challenge id"},
      {"63 digits", [](PresenceChallenge& c) { c.challenge_id = std::string(63, 'c'); },
       "invalid challenge id"},
      {"expiry 0 seconds", [](PresenceChallenge& c) { c.expires_at = c.server_time; },
       "invalid challenge expiry"},
      {"expiry 16 seconds", [](PresenceChallenge& c) { c.expires_at = c.server_time + 16; },
       "invalid challenge expiry"},
      {"expiry that overflows",
       [](PresenceChallenge& c) {
         c.server_time = std::numeric_limits<std::int64_t>::min();
         c.expires_at = std::numeric_limits<std::int64_t>::max();
       },
       "invalid challenge expiry"},
      {"last line without its line feed", [](PresenceChallenge& c) { c.signing_text.pop_back(); },
       "invalid signing domain"},
      {"one line more", [](PresenceChallenge& c) { c.signing_text += "extra=1\n"; },
       "invalid signing domain"},
      {"CRLF line ends",
       [](PresenceChallenge& c) {
         std::string crlf;
         for (const char ch : c.signing_text)
           crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         c.signing_text = crlf;
       },
       "invalid signing domain"},
      {"another domain", [&](PresenceChallenge& c) { line(c, 0, "Vessly LAN presence v2"); },
       "invalid signing domain"},
      {"instance and account swapped",
       [&, this](PresenceChallenge& c) {
         line(c, 1, "account_id=" + identity_.account_id);
         line(c, 2, "instance_id=" + identity_.instance_id);
       },
       "challenge context mismatch"},
      {"another device", [&](PresenceChallenge& c) { line(c, 3, "device_id=" + new_uuid_v4()); },
       "challenge context mismatch"},
      {"another serial", [&](PresenceChallenge& c) { line(c, 4, "certificate_serial=00c3a2"); },
       "challenge context mismatch"},
      {"another challenge",
       [&](PresenceChallenge& c) { line(c, 5, "challenge_id=" + challenge_id_of('d')); },
       "challenge context mismatch"},
      {"expiry with a plus sign", [&](PresenceChallenge& c) { line(c, 6, "expires_at=+5010"); },
       "challenge context mismatch"},
      {"expiry with a leading zero", [&](PresenceChallenge& c) { line(c, 6, "expires_at=05010"); },
       "challenge context mismatch"},
      {"a trailing space on a line",
       [&, this](PresenceChallenge& c) { line(c, 3, "device_id=" + identity_.device_id + " "); },
       "challenge context mismatch"},
      {"no endpoint line", [&](PresenceChallenge& c) { line(c, 7, "endpoint=[]"); },
       "missing endpoint binding"},
      {"a bare prefix", [&](PresenceChallenge& c) { line(c, 7, "endpoints"); },
       "missing endpoint binding"},
  };
  for (const auto& c : cases) {
    PresenceChallenge mutated = challenge();
    c.mutate(mutated);
    EXPECT_EQ(outcome(mutated), c.expected) << c.name;
  }
  // 1 and 15 seconds of validity pass (the text names the expiry).
  for (const std::int64_t validity : {1, 15}) {
    PresenceChallenge c = challenge();
    c.expires_at = c.server_time + validity;
    c.signing_text =
        signing_text_for(identity_, c.challenge_id, c.expires_at, endpoints_json(kSent));
    EXPECT_EQ(outcome(c), "signed") << validity;
  }
}

TEST_F(PresenceSigningTest, BindsTheAnnouncedEndpointsAsASet) {
  struct Case {
    const char* name;
    std::string binding;
    std::string expected;  // "" for the JSON reader's error, whatever its text
  };
  const std::vector<Case> cases = {
      {"the same order", endpoints_json(kSent), "signed"},
      {"another order", endpoints_json({kSent[1], kSent[0]}), "signed"},
      {"as pairs, with whitespace", " \t[[\"fd00::1\",48213],[\"192.168.1.20\",48213]] \t\r",
       "signed"},
      {"one added", endpoints_json({kSent[0], kSent[1], {"10.0.0.7", 1}}),
       "challenge endpoints changed"},
      {"one dropped", endpoints_json({kSent[0]}), "challenge endpoints changed"},
      {"a port changed", endpoints_json({kSent[0], {"fd00::1", 48214}}),
       "challenge endpoints changed"},
      {"an empty list", "[]", "invalid endpoint count"},
      {"leading zeros", endpoints_json({{"192.168.001.020", 48213}, kSent[1]}),
       "invalid private endpoint"},
      {"the same endpoint twice", endpoints_json({kSent[0], kSent[0], kSent[1]}),
       "invalid or duplicate endpoint"},
      {"a character after the list", endpoints_json(kSent) + ";", ""},
      {"not JSON", "192.168.1.20:48213", ""},
  };
  for (const auto& c : cases) {
    const std::string result = outcome(challenge(c.binding));
    if (c.expected.empty()) {
      EXPECT_NE(result, "signed") << c.name;
      EXPECT_NE(result, "challenge endpoints changed") << c.name;
    } else {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
  // The announced list is checked too, after the binding.
  EXPECT_EQ(outcome(challenge(), {}), "invalid endpoint count");
  EXPECT_EQ(outcome(challenge(), {kSent[0], kSent[0]}), "invalid or duplicate endpoint");
}

TEST_F(PresenceSigningTest, SignsOnlyWithAP256Key) {
  const std::string p256 = identity_.key_pem;
  const std::string certificate_pem = identity_.certificate_pem;
  struct Case {
    const char* name;
    std::string key_pem;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"PKCS#8 P-256", p256, "signed"},
      {"SEC1 P-256", sec1_form(p256), "signed"},
      {"the key after a certificate", certificate_pem + p256, "signed"},
      {"P-384", key_pem("EC", "P-384"), "unsupported presence signing key"},
      {"RSA", key_pem("RSA", "2048"), "unsupported presence signing key"},
      {"Ed25519", key_pem("ED25519", ""), "unsupported presence signing key"},
      {"the first of two keys is P-384", key_pem("EC", "P-384") + p256,
       "unsupported presence signing key"},
      {"no text", "", "missing device key"},
      {"a certificate only", certificate_pem, "missing device key"},
      {"a damaged section", "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n",
       "device key text cannot be read"},
      {"a section that is no key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "device key cannot be loaded"},
  };
  for (const auto& c : cases) {
    PresenceIdentity identity = identity_;
    identity.key_pem = c.key_pem;
    EXPECT_EQ(outcome(challenge(), kSent, &identity), c.expected) << c.name;
  }
}

TEST_F(PresenceSigningTest, ACertificateWhoseSerialCannotBeReadEndsTheCheck) {
  PresenceIdentity identity = identity_;
  const PresenceChallenge c = challenge();
  identity.certificate_serial = Error("certificate cannot be read");
  EXPECT_EQ(outcome(c, kSent, &identity), "certificate cannot be read");
  // The checks before it still come first.
  PresenceChallenge late = c;
  late.signing_text.pop_back();
  EXPECT_EQ(outcome(late, kSent, &identity), "invalid signing domain");
}

}  // namespace
}  // namespace vessly::test

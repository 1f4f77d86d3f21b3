/*
 * Tests the LAN identity in three stages: building it from an enrollment and a device key,
 * checking both certificates of a session, and using the resulting TLS configurations in real
 * handshakes. A test account issues the devices, whose parts are then altered to provoke refusals
 * with known error texts. The handshake helper joins two OpenSSL contexts over a local socket
 * pair, with the server on a second thread, and returns what both sides saw. The fixture supplies
 * it with contexts for two devices of one account.
 */
#include "core/lan/identity/lan_identity.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <unordered_set>

#include "core/base/uuid.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/identity/pem.hpp"
#include "tests/lan/test_ca.hpp"
#include "tests/lan/test_certificates.hpp"

namespace vessly::lan {
namespace {

using test::CertificateFields;
using test::TestAccount;
using test::TestDevice;

// Returns an empty text on success, so a broken enrollment that builds after all fails the
// comparison with its expected error.
std::string build_error(const TestAccount& account, const TestDevice& device,
                        const DeviceEnrollment& enrollment, const std::string& key) {
  auto built = build_lan_identity(account.account_id, device.device_id, key, enrollment);
  return built ? std::string() : built.error().text();
}

TEST(BuildLanIdentity, BuildsFromAGoodEnrollmentAndKeepsItsTexts) {
  TestAccount account;
  const TestDevice device = account.device();
  auto built =
      build_lan_identity(account.account_id, device.device_id, device.key_pem, device.enrollment);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->account_id, account.account_id);
  EXPECT_EQ(built->device_id, device.device_id);
  EXPECT_EQ(built->instance_id, account.instance_id);
  EXPECT_EQ(built->certificate_pem, device.certificate_pem);
  EXPECT_EQ(built->ca_pem, account.ca.pem());
  EXPECT_EQ(*built->device_key, device.key_pem);
}

TEST(BuildLanIdentity, RefusesEachBrokenPartWithItsText) {
  TestAccount account;
  const TestDevice device = account.device();
  test::TestCa other_ca("another CA");
  test::TestCa not_a_ca("no CA flag", test::unix_now() - 7200, test::unix_now() + 86400, false);
  test::TestCa expired_ca("expired", test::unix_now() - 7200, test::unix_now() - 10);
  // Repeats the device's ids and key, so a certificate issued from these fields by another root
  // differs in its issuer and not in what the identity is matched against.
  CertificateFields same_fields;
  same_fields.device_id = device.device_id;
  same_fields.account_id = account.account_id;
  same_fields.instance_id = account.instance_id;
  same_fields.key_pem = device.key_pem;

  struct BuildCase {
    const char* name;
    std::function<void(DeviceEnrollment&, std::string& key)> change;
    std::string expected;
  };
  const std::vector<BuildCase> cases = {
      {"device certificate followed by an intermediate",
       [&](DeviceEnrollment& e, std::string&) { e.certificate_pem += account.ca.pem(); },
       kTextOneDeviceCertificate},
      {"no device certificate", [](DeviceEnrollment& e, std::string&) { e.certificate_pem = ""; },
       kTextOneDeviceCertificate},
      {"two pinned roots", [&](DeviceEnrollment& e, std::string&) { e.ca_pem += other_ca.pem(); },
       kTextOnePinnedRoot},
      {"root without the CA flag",
       [&](DeviceEnrollment& e, std::string&) {
         // Root and device certificate are swapped together. With the root alone replaced, the
         // device certificate's signature would no longer match either, and the refusal could have
         // two causes.
         e.ca_pem = not_a_ca.pem();
         e.certificate_pem = not_a_ca.issue(same_fields);
       },
       kTextInvalidPinnedRoot},
      {"root past its validity",
       [&](DeviceEnrollment& e, std::string&) {
         e.ca_pem = expired_ca.pem();
         e.certificate_pem = expired_ca.issue(same_fields);
       },
       kTextInvalidPinnedRoot},
      {"device certificate of another CA with all fields right",
       [&](DeviceEnrollment& e, std::string&) { e.certificate_pem = other_ca.issue(same_fields); },
       kTextRootSignatureMismatch},
      {"key text holding only a certificate",
       [&](DeviceEnrollment&, std::string& key) { key = device.certificate_pem; },
       kTextMissingDeviceKey},
      {"key of another device",
       [](DeviceEnrollment&, std::string& key) { key = test::new_key_pem(); },
       kTextDeviceKeyRejected},
      {"instance id that is no UUID",
       [](DeviceEnrollment& e, std::string&) { e.instance_id = "instance"; }, kTextInvalidUuid},
  };
  for (const auto& c : cases) {
    DeviceEnrollment enrollment = device.enrollment;
    std::string key = device.key_pem;
    c.change(enrollment, key);
    EXPECT_EQ(build_error(account, device, enrollment, key), c.expected) << c.name;
  }
}

// The upper-case id gets past the UUID check and fails later, because the comparison with the
// account in the certificate is case-sensitive. The id `account` shows the other outcome: it is no
// UUID at all.
TEST(BuildLanIdentity, AcceptsAnUpperCaseAccountIdThatNoCertificateThenMatches) {
  TestAccount account;
  const TestDevice device = account.device();
  std::string upper = account.account_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto built = build_lan_identity(upper, device.device_id, device.key_pem, device.enrollment);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), kTextDifferentAccount);
  auto bad = build_lan_identity("account", device.device_id, device.key_pem, device.enrollment);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kTextInvalidUuid);
}

TEST(BuildLanIdentity, TakesTheFirstKeyOfAnyFormAmongOtherBlocks) {
  TestAccount account;
  const TestDevice device = account.device();
  // The second text holds a certificate, the device's key and then an unrelated key. Taking the
  // last key instead of the first would end in the rejection tested above.
  for (const std::string& key : {test::sec1_form(device.key_pem),
                                 device.certificate_pem + device.key_pem + test::new_key_pem()}) {
    auto built = build_lan_identity(account.account_id, device.device_id, key, device.enrollment);
    EXPECT_TRUE(built) << built.error().text();
  }
}

TEST(CheckSessionCertificates, EndsAtTheEarlierOfTheTwoCertificates) {
  TestAccount account;
  // Read once and used for both the certificates and the clock, so the difference checked below is
  // exactly 172800 seconds however long the test runs.
  const std::int64_t now = test::unix_now();
  CertificateFields two_days;
  two_days.not_after = now + 2 * 86400;
  CertificateFields ten_days;
  ten_days.not_after = now + 10 * 86400;
  const TestDevice own = account.device(two_days);
  const TestDevice peer = account.device(ten_days);
  ManualClock clock(system_time_from_unix_seconds(now));

  auto deadline =
      check_session_certificates(own.identity, test::pem_to_der(peer.certificate_pem), clock);
  ASSERT_TRUE(deadline) << deadline.error().text();
  EXPECT_EQ(*deadline - clock.now(), std::chrono::seconds(2 * 86400));

  auto other_way =
      check_session_certificates(peer.identity, test::pem_to_der(own.certificate_pem), clock);
  ASSERT_TRUE(other_way) << other_way.error().text();
  EXPECT_EQ(*other_way - clock.now(), std::chrono::seconds(2 * 86400));
}

TEST(CheckSessionCertificates, RefusesWhenEitherCertificateNoLongerHolds) {
  TestAccount account;
  const std::int64_t now = test::unix_now();
  CertificateFields short_lived;
  // Ends 60 seconds after the clock's start; the advance by 61 below puts the clock one second
  // past it.
  short_lived.not_after = now + 60;
  const TestDevice own = account.device(short_lived);
  const TestDevice peer = account.device();
  const std::string peer_der = test::pem_to_der(peer.certificate_pem);
  ManualClock clock(system_time_from_unix_seconds(now));

  ASSERT_TRUE(check_session_certificates(own.identity, peer_der, clock));
  // The own certificate past its end refuses every session, whatever the peer's.
  clock.advance(std::chrono::seconds(61));
  auto expired = check_session_certificates(own.identity, peer_der, clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), kTextInvalidDeviceCertificate);

  // Works on a copy of the identity and gives it a new set, since the shared one is const. The
  // roles turn here: the peer's identity judges the own certificate.
  LanIdentity revoking = peer.identity;
  revoking.revoked_serials = std::make_shared<const std::unordered_set<std::string>>(
      std::unordered_set<std::string>{"123456"});
  // No clock is passed, so the 61 seconds added to the manual one do not count here.
  auto revoked = check_session_certificates(revoking, test::pem_to_der(own.certificate_pem));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), kTextRevokedDeviceCertificate);
}

// ---------------------------------------------------------------------------------------------
// The TLS configurations, handshaking with each other over a socket pair.

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Filled from two threads: server_saw_device by the server's, the rest by the caller's. The helper
// waits for the server before it returns, so the caller gets a finished result.
struct Handshake {
  bool server_ok = false;
  bool client_ok = false;
  std::string version;
  std::string cipher;
  std::string group;
  bool alpn = false;
  bool reused = false;
  bool resumable_session = false;
  std::string server_saw_device;
};

// One handshake of `client` against `server`; the server side runs on its own thread. With
// `resume`, the client offers that session.
Handshake handshake(SSL_CTX* server, SSL_CTX* client, const std::string& peer_device,
                    SSL_SESSION* resume = nullptr, SSL_SESSION** session_out = nullptr) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handshake result;
  // std::launch::async is required: a deferred task would start only at get(), and the client
  // would wait in SSL_connect for a server that never runs.
  auto served = std::async(std::launch::async, [&] {
    SslPtr ssl(SSL_new(server));
    // SSL_set_fd does not hand over the descriptor, so each side closes its own end. That close
    // also ends a blocked read on the other side after a failed handshake.
    SSL_set_fd(ssl.get(), fds[0]);
    const bool ok = SSL_accept(ssl.get()) == 1;
    if (ok) {
      X509* peer = SSL_get0_peer_certificate(ssl.get());
      if (peer) {
        const X509_NAME* name = X509_get_subject_name(peer);
        auto cn = certificate_subject_value(name, NID_commonName);
        if (cn) result.server_saw_device = *cn;
      }
      // Lets the client's first read see what the server thought of it.
      char byte = 'x';
      SSL_write(ssl.get(), &byte, 1);
    }
    SSL_shutdown(ssl.get());
    // OpenSSL keeps errors in a queue per thread; entries left by a refused handshake could
    // distort SSL_get_error for later calls.
    ERR_clear_error();
    ::close(fds[0]);
    return ok;
  });
  SslPtr ssl(SSL_new(client));
  // Must precede SSL_connect, as the name is checked against the server's certificate during the
  // handshake.
  EXPECT_TRUE(set_lan_peer_name(ssl.get(), peer_device));
  // Also has to come before SSL_connect. OpenSSL takes its own reference, so the caller still owns
  // the session.
  if (resume) SSL_set_session(ssl.get(), resume);
  SSL_set_fd(ssl.get(), fds[1]);
  bool ok = SSL_connect(ssl.get()) == 1;
  if (ok) {
    // In TLS 1.3 a refused client certificate shows only here.
    char byte = 0;
    ok = SSL_read(ssl.get(), &byte, 1) == 1;
  }
  result.client_ok = ok;
  result.version = SSL_get_version(ssl.get());
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get())) {
    result.cipher = SSL_CIPHER_get_name(cipher);
  }
  result.group = OBJ_nid2sn(SSL_get_negotiated_group(ssl.get()) & 0xffff);
  const unsigned char* alpn = nullptr;
  unsigned alpn_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
  result.alpn = alpn_length != 0;
  result.reused = SSL_session_reused(ssl.get()) == 1;
  // Taken after the read above, because TLS 1.3 tickets arrive after the handshake and are
  // processed while reading. The call adds a reference, which is either passed to the caller
  // through session_out or released here.
  SSL_SESSION* session = SSL_get1_session(ssl.get());
  result.resumable_session = session != nullptr && SSL_SESSION_is_resumable(session) == 1;
  if (session_out != nullptr) {
    *session_out = session;
  } else if (session != nullptr) {
    SSL_SESSION_free(session);
  }
  // OpenSSL drops a session from reuse when its connection is freed without a shutdown notice,
  // which would hide a resumable session from the test that offers it again.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  ::close(fds[1]);
  // Waits for the server thread, so server_saw_device is complete before the result is returned.
  result.server_ok = served.get();
  return result;
}

// Two devices of one account with their configurations.
class LanTls : public ::testing::Test {
 protected:
  // The contexts are made anew for each test, so a protocol limit set on one of them does not
  // reach the next test.
  void SetUp() override {
    auto server = lan_server_tls_config(a_.identity);
    auto client = lan_client_tls_config(b_.identity);
    ASSERT_TRUE(server && client);
    server_ = std::move(*server);
    client_ = std::move(*client);
  }
  SSL_CTX* server() { return server_->native_handle(); }
  SSL_CTX* client() { return client_->native_handle(); }

  // Members are initialized in declaration order, so the account must stand before the devices it
  // issues.
  TestAccount account_;
  const TestDevice a_ = account_.device();
  const TestDevice b_ = account_.device();
  TlsConfig server_;
  TlsConfig client_;
};

TEST_F(LanTls, TwoDevicesOfTheAccountShakeHandsOnTls13WithX25519AndNoAlpn) {
  const Handshake h = handshake(server(), client(), a_.device_id);
  EXPECT_TRUE(h.server_ok);
  EXPECT_TRUE(h.client_ok);
  EXPECT_EQ(h.version, "TLSv1.3");
  EXPECT_EQ(h.cipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(h.group, "X25519");
  EXPECT_FALSE(h.alpn);
  EXPECT_EQ(h.server_saw_device, b_.device_id);
}

TEST_F(LanTls, SpeaksTls12WithAnEcdsaSuiteToAClientLimitedToIt) {
  SSL_CTX_set_max_proto_version(client(), TLS1_2_VERSION);
  const Handshake h = handshake(server(), client(), a_.device_id);
  EXPECT_TRUE(h.server_ok && h.client_ok);
  EXPECT_EQ(h.version, "TLSv1.2");
  EXPECT_EQ(h.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
}

TEST_F(LanTls, RefusesClientsWithoutACertificateOrFromAnotherCa) {
  TestAccount stranger;
  const TestDevice foreign = stranger.device();

  // A client that trusts the account's CA but presents nothing.
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  // The store takes its own reference, so the temporary certificate may be destroyed at the end of
  // the statement.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(bare),
                      parse_der_certificate(test::pem_to_der(account_.ca.pem())).get());
  SSL_CTX_set_verify(bare, SSL_VERIFY_PEER, nullptr);
  const Handshake without = handshake(server(), bare, a_.device_id);
  EXPECT_FALSE(without.server_ok);
  EXPECT_FALSE(without.client_ok);
  SSL_CTX_free(bare);

  // A device of another account whose CA the server does not know, trusting the server's CA.
  LanIdentity crossing = foreign.identity;
  // Trusting the server's CA lets the client accept the server, so the refusal comes from the
  // server's check of the foreign certificate.
  crossing.ca_pem = account_.ca.pem();
  auto foreign_client = lan_client_tls_config(crossing);
  ASSERT_TRUE(foreign_client);
  const Handshake other = handshake(server(), (*foreign_client)->native_handle(), a_.device_id);
  EXPECT_FALSE(other.server_ok);
  EXPECT_FALSE(other.client_ok);

  // And the client refuses a server whose name is not the device it meant.
  const Handshake wrong_name = handshake(server(), client(), new_uuid_v4());
  EXPECT_FALSE(wrong_name.client_ok);
}

TEST_F(LanTls, NoSessionIsEverResumedSoEveryConnectionShowsItsCertificate) {
  // TLS 1.3 delivers tickets after the handshake and TLS 1.2 during it, so both are tried.
  for (const long version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SSL_CTX_set_max_proto_version(client(), version);
    SSL_SESSION* session = nullptr;
    const Handshake first = handshake(server(), client(), a_.device_id, nullptr, &session);
    ASSERT_TRUE(first.client_ok);
    EXPECT_FALSE(first.resumable_session) << version;
    // Offers the first session explicitly. The server must answer with a full handshake: the
    // connection succeeds, reused is false and the client's certificate is seen again.
    const Handshake second = handshake(server(), client(), a_.device_id, session);
    SSL_SESSION_free(session);
    EXPECT_TRUE(second.client_ok);
    EXPECT_FALSE(second.reused) << version;
    EXPECT_EQ(second.server_saw_device, b_.device_id);
  }
}

}  // namespace
}  // namespace vessly::lan

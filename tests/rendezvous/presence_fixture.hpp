#pragma once

// Shared pieces of the presence suites: device identities (self-signed for the pure checks,
// enrolled with the local account server for the real exchange), keys of other kinds, the
// signing text a server would send, signature verification, and a runtime with a manual
// clock on which the coroutines under test run.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/server_session.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/hex.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/device_key.hpp"
#include "core/rendezvous/presence_records.hpp"
#include "core/rendezvous/presence_signing.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/lan/test_certificates.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {

using rendezvous::LanEndpoint;
using rendezvous::PresenceIdentity;

inline std::string pem_of_key(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(out.get());
}

// A new private key as PKCS#8 PEM: ("EC", "P-384"), ("RSA", "2048"), ("ED25519", "") ...
inline std::string key_pem(const char* type, const char* parameter) {
  KeyPtr key;
  if (std::string_view(type) == "RSA") {
    key.reset(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(parameter))));
  } else if (std::string_view(type) == "EC") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", parameter));
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  }
  if (!key) throw std::runtime_error("key generation failed");
  return pem_of_key(key.get());
}

inline std::string p256_key_pem() {
  auto key = lan::generate_device_key();
  if (!key) throw std::runtime_error(key.error().text());
  return *key;
}

// A certificate signing request over the key in `key_pem`.
inline std::string certificate_request(std::string_view key_pem_text) {
  KeyPtr key = read_key(key_pem_text);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("CSR signing failed");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509_REQ(out.get(), req.get());
  return bio_text(out.get());
}

// Whether `signature_hex` is a valid ECDSA/SHA-256 signature of `text` by the key of the
// certificate in `certificate_pem`.
inline bool signature_verifies(std::string_view certificate_pem, std::string_view text,
                               std::string_view signature_hex) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  const auto signature = from_hex(signature_hex);
  if (!cert || !signature) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                           X509_get0_pubkey(cert.get())) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

// An identity with a fresh P-256 key and a self-signed certificate; the serial is a stand-in.
inline PresenceIdentity self_signed_identity() {
  PresenceIdentity identity;
  identity.instance_id = new_uuid_v4();
  identity.account_id = new_uuid_v4();
  identity.device_id = new_uuid_v4();
  identity.key_pem = p256_key_pem();
  identity.certificate_pem = self_signed_certificate(identity.key_pem);
  identity.certificate_serial = std::string("00c3a1");
  return identity;
}

inline std::string endpoints_json(const std::vector<LanEndpoint>& endpoints) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : endpoints) list.push_back({{"ip", e.ip}, {"port", e.port}});
  return list.dump();
}

// The signing text a server sends for `identity`, with `binding` as the endpoint line's JSON.
inline std::string signing_text_for(const PresenceIdentity& identity,
                                    const std::string& challenge_id, std::int64_t expires_at,
                                    const std::string& binding) {
  return fmt::format(
      "Vessly LAN presence v1\ninstance_id={}\naccount_id={}\ndevice_id={}\n"
      "certificate_serial={}\nchallenge_id={}\nexpires_at={}\nendpoints={}\n",
      identity.instance_id, identity.account_id, identity.device_id,
      identity.certificate_serial ? *identity.certificate_serial : std::string(), challenge_id,
      expires_at, binding);
}

inline std::string challenge_id_of(char digit) { return std::string(64, digit); }

// The challenge reply a server gives `identity` for `endpoints`.
inline nlohmann::json challenge_reply(const PresenceIdentity& identity,
                                      const std::vector<LanEndpoint>& endpoints,
                                      const std::string& challenge_id = challenge_id_of('a'),
                                      std::int64_t server_time = 1'000) {
  return {{"protocol", 1},
          {"challenge_id", challenge_id},
          {"signing_text",
           signing_text_for(identity, challenge_id, server_time + 10, endpoints_json(endpoints))},
          {"server_time", server_time},
          {"expires_at", server_time + 10}};
}

// One enrolled device of an account on the local account server.
struct EnrolledDevice {
  std::string token;
  PresenceIdentity identity;
};

// Signs `username` in (creating the account first when `create`) and enrolls a new device.
inline EnrolledDevice enroll_device(const AccountServer& server, const std::string& username,
                                    bool create) {
  if (create) server.create_user(username, "correct horse battery");
  EnrolledDevice device;
  device.token = server.session_token(username);
  PresenceIdentity& identity = device.identity;
  identity.account_id = server.api("GET", "/auth/me", device.token).json().at("id");
  identity.device_id = new_uuid_v4();
  identity.key_pem = p256_key_pem();
  const HttpReply enrolled = server.api(
      "POST", "/devices/enroll", device.token,
      {{"device_id", identity.device_id}, {"csr_pem", certificate_request(identity.key_pem)}});
  if (enrolled.status != 200) throw std::runtime_error("enrollment failed: " + enrolled.body);
  const auto record = enrolled.json();
  identity.instance_id = record.at("instance_id");
  identity.certificate_pem = record.at("certificate_pem");
  for (const auto& entry : server.control("GET", "/enrollments")) {
    if (entry.at("device_id") == identity.device_id) {
      identity.certificate_serial = entry.at("serial").get<std::string>();
    }
  }
  return device;
}

// The JSON body of a scripted reply.
inline nlohmann::json reply_json(const TestReply& reply) {
  return nlohmann::json::parse(reply.bytes.substr(reply.bytes.find("\r\n\r\n") + 4));
}

// A JSON body padded with spaces to exactly `size` bytes.
inline std::string padded(const nlohmann::json& value, std::size_t size) {
  std::string text = value.dump();
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

// A presence server made in the test: by default it answers like the account server (a
// challenge over the endpoints the request announced, a 75-second lease, an empty snapshot,
// 204 to a withdrawal); each route's answer can be replaced. Everything it received is kept.
class ScriptedPresenceServer {
 public:
  using Script = std::function<TestReply(const TestRequest&)>;

  explicit ScriptedPresenceServer(PresenceIdentity identity)
      : identity_(std::move(identity)),
        server_([this](const TestRequest& request) { return answer(request); }) {}

  std::string url() const { return server_.url(); }
  TestHttpServer& http() { return server_; }

  void on_challenge(Script script) { set(challenge_, std::move(script)); }
  void on_lease(Script script) { set(lease_, std::move(script)); }
  void on_snapshot(Script script) { set(snapshot_, std::move(script)); }
  void on_withdraw(Script script) { set(withdraw_, std::move(script)); }

  // The requests received whose method is `method` ("GET" is the snapshot).
  std::vector<TestRequest> received(std::string_view method) const {
    std::vector<TestRequest> found;
    for (auto& r : server_.requests()) {
      if (r.method == method) found.push_back(r);
    }
    return found;
  }

  // The default answers.
  TestReply challenge_for(const TestRequest& request, const std::string& challenge_id) const {
    std::vector<LanEndpoint> endpoints;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("endpoints")) {
      for (const auto& e : body["endpoints"]) endpoints.push_back({e["ip"], e["port"]});
    }
    return json_reply(200, challenge_reply(identity_, endpoints, challenge_id));
  }
  static TestReply lease_of(std::int64_t seconds) {
    return json_reply(200,
                      {{"protocol", 1}, {"server_time", 1000}, {"expires_at", 1000 + seconds}});
  }
  static TestReply snapshot_of(const nlohmann::json& peers, std::int64_t server_time = 1000) {
    return json_reply(200, {{"protocol", 1}, {"server_time", server_time}, {"peers", peers}});
  }

 private:
  void set(Script& slot, Script script) {
    std::lock_guard lock(mutex_);
    slot = std::move(script);
  }

  TestReply answer(const TestRequest& request) {
    Script script;
    {
      std::lock_guard lock(mutex_);
      if (request.method == "POST") script = challenge_;
      if (request.method == "PUT") script = lease_;
      if (request.method == "GET") script = snapshot_;
      if (request.method == "DELETE") script = withdraw_;
    }
    if (script) return script(request);
    if (request.method == "POST") {
      return challenge_for(request, challenge_id_of("0123456789abcdef"[++challenges_ % 16]));
    }
    if (request.method == "PUT") return lease_of(75);
    if (request.method == "GET") return snapshot_of(nlohmann::json::array());
    return reply(204);
  }

  PresenceIdentity identity_;
  mutable std::mutex mutex_;
  Script challenge_;
  Script lease_;
  Script snapshot_;
  Script withdraw_;
  std::atomic<unsigned> challenges_{0};
  TestHttpServer server_;
};

// The coroutines under test run on a runtime thread; time moves only when a test says so.
class PresenceRuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static api::ServerSession session_for(const std::string& base, const std::string& token) {
    auto session = api::validate_server_url(base, token);
    if (!session) throw std::runtime_error(session.error().text());
    return *session;
  }

  // Declared before the runtime, so that it outlives every coroutine that sleeps on it.
  ManualClock clock_;
  RuntimeThread runtime_;
};

}  // namespace vessly::test

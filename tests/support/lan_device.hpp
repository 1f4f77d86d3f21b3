#pragma once

// The LAN side of a signed-in test device, made by hand where the program's LAN runtime would
// make it: a device key with its certificate request, the identity built from the account
// server's enrollment reply, a LAN search that answers the routes a test names, and the pool
// of a device installed as its coordinator's LAN link. Header only, for the tests and the
// benchmarks alike.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/openssl_handles.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/identity/device_key.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/pool/tls_dialer.hpp"
#include "core/lan/routing/lan_link.hpp"

namespace vessly::test {

// A certificate request in PEM for the key `key_pem` (PKCS#8 PEM), signed by that key.
inline std::string device_csr(const std::string& key_pem) {
  ossl::BioPtr in = ossl::memory_reader(key_pem);
  ossl::KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("device key unreadable");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), &X509_REQ_free);
  X509_REQ_set_version(request.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("vessly device"), -1, -1, 0);
  X509_REQ_set_pubkey(request.get(), key.get());
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("certificate request not signed");
  }
  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), request.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// One device of an account on the LAN: its id, key and the identity its enrollment gives.
struct LanDevice {
  std::string device_id;
  std::string key_pem;
  lan::DeviceEnrollment enrollment;
  lan::LanIdentity identity;
};

// A new device id and key, and the body of its enrollment request.
inline LanDevice new_lan_device(std::string device_id) {
  LanDevice device;
  device.device_id = std::move(device_id);
  auto key = lan::generate_device_key();
  if (!key) throw std::runtime_error(key.error().text());
  device.key_pem = std::move(*key);
  return device;
}

inline std::string enrollment_request_body(const LanDevice& device) {
  nlohmann::json body;
  body["device_id"] = device.device_id;
  body["csr_pem"] = device_csr(device.key_pem);
  return body.dump();
}

// Takes the server's enrollment reply (or a later trust bundle's members over the stored
// enrollment) and builds the device's identity for the account `user_id`.
inline void take_enrollment(LanDevice& device, const std::string& user_id,
                            const std::string& reply) {
  auto enrollment = lan::parse_device_enrollment(reply);
  if (!enrollment) throw std::runtime_error(enrollment.error().text());
  device.enrollment = std::move(*enrollment);
  auto identity =
      lan::build_lan_identity(user_id, device.device_id, device.key_pem, device.enrollment);
  if (!identity) throw std::runtime_error(identity.error().text());
  device.identity = std::move(*identity);
}

// The identity again with the account's current trust bundle (as GET "/devices/trust" gives
// it): new revoked serials and server time over the same certificate.
inline void take_trust(LanDevice& device, const std::string& user_id, const std::string& reply) {
  auto trust = lan::parse_device_trust(reply);
  if (!trust) throw std::runtime_error(trust.error().text());
  lan::DeviceEnrollment renewed = device.enrollment;
  renewed.instance_id = trust->instance_id;
  renewed.ca_pem = trust->ca_pem;
  renewed.revoked_serials = trust->revoked_serials;
  renewed.server_time = trust->server_time;
  take_enrollment(device, user_id, lan::write_device_enrollment(renewed));
}

// A LAN search that answers the routes last given to it, at once. Any thread may set them.
class FixedPeerSearch final : public lan::LanPeerSearch {
 public:
  void set(std::vector<lan::LanRoute> routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
  }
  boost::asio::awaitable<Result<std::vector<lan::LanRoute>>> search(
      CancellationToken token) override {
    if (token.is_cancelled()) co_return cancelled_error();
    std::lock_guard lock(mutex_);
    co_return routes_;
  }

 private:
  std::mutex mutex_;
  std::vector<lan::LanRoute> routes_;
};

// Starts a pool of TLS connections for `identity` and installs it, with `search`, as the LAN
// link of `coordinator` (taking down a link installed before). Runtime thread.
inline boost::asio::awaitable<std::shared_ptr<lan::ConnectionPool>> attach_lan_pool(
    std::shared_ptr<Coordinator> coordinator, lan::LanIdentity identity,
    std::shared_ptr<lan::LanPeerSearch> search, BlockingPool* blocking, Clock* clock) {
  lan::LanLink link;
  link.identity.device_id = identity.device_id;
  link.peer_search = std::move(search);
  lan::PoolServices services;
  services.executor = co_await boost::asio::this_coro::executor;
  services.clock = clock;
  services.blocking = blocking;
  auto pool = lan::start_lan_pool(std::move(services), identity, link.token.child());
  link.pool = pool;
  co_await coordinator->install_lan_link(std::move(link));
  co_return pool;
}

}  // namespace vessly::test

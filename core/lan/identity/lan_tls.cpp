/*
 * Turns an identity into the OpenSSL contexts for the server and client ends of a LAN connection,
 * and ties a client connection to one peer. Both configurations start from a fresh context and use
 * the same helpers for protocol parameters, trust store and own credentials; the server alone adds
 * the CA names and its own suite preference. Every step returns early on failure, and the shared
 * pointer then frees the half-made context. A configuration holds no peer name, so one client
 * configuration can serve connections to different peers.
 */
#include "core/lan/identity/lan_tls.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>
#include <vector>

#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/pem.hpp"

namespace vessly::lan {
namespace {

namespace ssl = boost::asio::ssl;

// Frees a store that never reached a context; after `SSL_CTX_set_cert_store` the context owns it.
struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Takes its text from the OpenSSL queue and empties it, so it must run before any
// `ERR_clear_error` for the same failure.
Error tls_error(std::string_view fallback = kTextTlsSetupFailed) {
  return Error::msg(take_openssl_error(fallback));
}

Result<TlsConfig> new_context(ssl::context::method method) {
  try {
    return std::make_shared<ssl::context>(method);
  } catch (const std::exception&) {
    // Asio reports a context it cannot create by throwing; from here on the failure travels as a
    // `Result` like the others.
    return tls_error();
  }
}

// The trust anchors: every certificate of the CA text and nothing else.
Result<StorePtr> root_store(const LanIdentity& identity) {
  auto ders = pem_certificate_ders(identity.ca_pem);
  if (!ders) return ders.error();
  StorePtr store(X509_STORE_new());
  if (!store) return tls_error();
  for (const auto& der : *ders) {
    X509Ptr root = parse_der_certificate(der);
    if (!root) return Error(kTextCertificateParseFailed);
    // The store takes its own reference, so `root` may go at the end of each round.
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) return tls_error();
  }
  return store;
}

// Versions, suites, groups, and no resumption of any kind.
Result<void> shared_parameters(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tls_error();
  }
  // OpenSSL keeps the TLS 1.3 suites apart from the older cipher list, and each call sets only its
  // own, so both are needed.
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    ERR_clear_error();
    return Error(kTextNoCipherSuites);
  }
  if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) {
    ERR_clear_error();
    return Error(kTextNoKeyExchangeGroups);
  }
  // With `SSL_OP_NO_TICKET` alone OpenSSL still sends stateful tickets under TLS 1.3; the ticket
  // count of 0 below stops those too.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return tls_error();
  return {};
}

// The device's certificate chain, in order, and the first private key of its key text.
Result<void> own_credentials(SSL_CTX* ctx, const LanIdentity& identity) {
  auto ders = pem_certificate_ders(identity.certificate_pem);
  if (!ders) return ders.error();
  if (ders->empty()) return Error(kTextOneDeviceCertificate);
  for (std::size_t i = 0; i < ders->size(); ++i) {
    X509Ptr certificate = parse_der_certificate((*ders)[i]);
    if (!certificate) return Error(kTextCertificateParseFailed);
    // The first certificate is the one the key must fit; the rest are sent after it in the order
    // of the text. Both calls take their own reference.
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, certificate.get())
                          : SSL_CTX_add1_chain_cert(ctx, certificate.get());
    if (ok != 1) return tls_error();
  }
  if (!identity.device_key) return Error(kTextMissingDeviceKey);
  auto key = pem_first_private_key(*identity.device_key);
  if (!key) return key.error();
  // A failed `key` means unreadable text, while an empty handle inside a good result means that
  // the text holds no key block.
  if (!*key) return Error(kTextMissingDeviceKey);
  // The certificate has to be loaded before this, because `SSL_CTX_check_private_key` compares the
  // key with the certificate already in the context.
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error(kTextDeviceKeyRejected);
  }
  return {};
}

// The CA's names, sent to clients so that they pick the right certificate.
Result<void> client_ca_names(SSL_CTX* ctx, const LanIdentity& identity) {
  auto ders = pem_certificate_ders(identity.ca_pem);
  if (!ders) return ders.error();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names == nullptr) return tls_error();
  for (const auto& der : *ders) {
    X509Ptr root = parse_der_certificate(der);
    // The subject name belongs to `root`, which is freed at the end of the round, so the list
    // needs a copy.
    X509_NAME* name = root ? X509_NAME_dup(X509_get_subject_name(root.get())) : nullptr;
    if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
      // A name that could not be pushed is not yet in the list and is freed by itself;
      // `X509_NAME_free` accepts null.
      X509_NAME_free(name);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return tls_error();
    }
  }
  // The context takes over the list and its names, so nothing is freed on this path.
  SSL_CTX_set_client_CA_list(ctx, names);
  return {};
}

}  // namespace

Result<TlsConfig> lan_server_tls_config(const LanIdentity& identity) {
  auto config = new_context(ssl::context::tls_server);
  if (!config) return config.error();
  SSL_CTX* ctx = (*config)->native_handle();
  if (auto r = shared_parameters(ctx); !r) return r.error();
  auto store = root_store(identity);
  if (!store) return store.error();
  SSL_CTX_set_cert_store(ctx, store->release());
  if (auto r = client_ca_names(ctx, identity); !r) return r.error();
  // With `SSL_VERIFY_PEER` alone, a client that sends no certificate would still complete the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (auto r = own_credentials(ctx, identity); !r) return r.error();
  return config;
}

Result<TlsConfig> lan_client_tls_config(const LanIdentity& identity) {
  auto store = root_store(identity);
  if (!store) return store.error();
  auto config = new_context(ssl::context::tls_client);
  if (!config) return config.error();
  SSL_CTX* ctx = (*config)->native_handle();
  SSL_CTX_set_cert_store(ctx, store->release());
  if (auto r = shared_parameters(ctx); !r) return r.error();
  // On the client this flag is enough to end the handshake when the server's chain does not
  // verify; the flag for a missing certificate has a meaning only on servers.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto r = own_credentials(ctx, identity); !r) return r.error();
  return config;
}

Result<void> set_lan_peer_name(SSL* ssl, std::string_view device_id) {
  const std::string host = lan_host_name(device_id);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return tls_error();
  // A star in the certificate's name may stand only for a whole label: "d-*.vessly.local" does not
  // match.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // OpenSSL copies the name here and for SNI above, so the local `host` need not outlive the call.
  if (SSL_set1_host(ssl, host.c_str()) != 1) return tls_error();
  return {};
}

}  // namespace vessly::lan

#pragma once

// The two TLS configurations of mutual authentication on the LAN, made from a `LanIdentity`.
// Both: TLS 1.3 and 1.2 with the AES-GCM and ChaCha20-Poly1305 suites (ECDHE for 1.2), key
// exchange on X25519, P-256 and P-384 in that order, the account's CA as the only trust anchor,
// the device's certificate and key as own credentials, no ALPN, and no session resumption or
// tickets, so that every connection presents and checks its certificates afresh.
//
// The server requires a client certificate chaining to the CA. The client checks the server's
// chain and its host name, "d-<peer device id>.vessly.local", which `set_lan_peer_name` sets on
// each connection (with the same name as SNI).

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/base/error.hpp"
#include "core/lan/identity/lan_identity.hpp"

namespace vessly::lan {

inline constexpr char kTextNoCipherSuites[] = "no usable cipher suites configured";
inline constexpr char kTextNoKeyExchangeGroups[] = "no kx groups configured";
inline constexpr char kTextMissingDeviceKey[] = "missing device key";
inline constexpr char kTextTlsSetupFailed[] = "TLS set-up failed";
inline constexpr char kTextDeviceKeyRejected[] =
    "the device key does not fit the device certificate";

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// The suites and groups of both configurations, as OpenSSL names them.
inline constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384";

Result<TlsConfig> lan_server_tls_config(const LanIdentity& identity);
Result<TlsConfig> lan_client_tls_config(const LanIdentity& identity);

// Names the peer on a client connection before its handshake: SNI and the certificate's
// expected DNS name, "d-<device_id>.vessly.local".
Result<void> set_lan_peer_name(SSL* ssl, std::string_view device_id);

}  // namespace vessly::lan

#pragma once

// Reading the PEM texts of the LAN identity: the certificates of a certificate text as DER, and
// the first private key of a key text.
//
// A key text is a secret: no error here quotes any part of it.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/openssl_handles.hpp"

namespace vessly::lan {

inline constexpr char kTextPemUnreadable[] = "unreadable PEM text";
inline constexpr char kTextPrivateKeyUnreadable[] = "the device key cannot be read";

using ossl::X509Ptr;
using EvpKeyPtr = ossl::KeyPtr;

// The DER bytes of every "CERTIFICATE" block of `pem`, in order (other blocks are skipped),
// without parsing them. A block that is not valid PEM fails the whole text.
Result<std::vector<std::string>> pem_certificate_ders(std::string_view pem);

// The first private key of `pem`: a PKCS#8 ("PRIVATE KEY"), SEC1 ("EC PRIVATE KEY") or PKCS#1
// ("RSA PRIVATE KEY") block; other blocks are skipped. Nothing when the text holds no such
// block; an error when the text is not valid PEM or the first key block cannot be decoded.
Result<EvpKeyPtr> pem_first_private_key(std::string_view pem);

// The certificate of `der`, which must hold exactly one certificate and nothing after it.
X509Ptr parse_der_certificate(std::string_view der);

// The DER encoding of `certificate`; empty when it cannot be encoded.
std::string certificate_der(X509* certificate);

// The oldest error on this thread's OpenSSL queue as text (the queue is cleared); `fallback`
// when the queue is empty.
std::string take_openssl_error(std::string_view fallback);

}  // namespace vessly::lan

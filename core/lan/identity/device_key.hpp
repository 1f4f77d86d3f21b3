#pragma once

// The device's private key: ECDSA on P-256 (signatures with SHA-256), kept as a PKCS#8 PEM
// document ("PRIVATE KEY"). The key text is a secret: nothing here puts it into an error.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly::lan {

inline constexpr std::string_view kTextDeviceKeyGenerationFailed = "device key generation failed";
inline constexpr std::string_view kTextCertificateRequestFailed =
    "the certificate request cannot be made";
// The subject of every certificate request: a fixed placeholder, since the request names no
// device (the enrollment names it by its id) and the server writes the certificate's subject.
inline constexpr std::string_view kCertificateRequestSubject = "vessly device";

// A new key as PKCS#8 PEM text.
Result<std::string> generate_device_key();

// Whether `pem` holds a private key that can be read (PKCS#8, SEC1 or PKCS#1 PEM).
bool is_readable_private_key(std::string_view pem);

// A PKCS#10 certificate request for the first private key in `key_pem`, signed with it (ECDSA with
// SHA-256 for the device's P-256 key), whose subject is one common name, the placeholder above,
// with no attributes and no extensions; PEM ("CERTIFICATE REQUEST"). A text without a readable key
// fails as the PEM reader says (pem.hpp), without quoting it.
Result<std::string> make_certificate_request(std::string_view key_pem);

// Whether `certificate_pem` holds a certificate whose public key belongs to the private key
// in `key_pem`. False when either cannot be read.
bool device_key_matches_certificate(std::string_view key_pem, std::string_view certificate_pem);

}  // namespace vessly::lan

#pragma once

// The device's private key: ECDSA on P-256 (signatures with SHA-256), kept as a PKCS#8 PEM
// document ("PRIVATE KEY"). The key text is a secret: nothing here puts it into an error.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly::lan {

inline constexpr std::string_view kTextDeviceKeyGenerationFailed = "device key generation failed";

// A new key as PKCS#8 PEM text.
Result<std::string> generate_device_key();

// Whether `pem` holds a private key that can be read (PKCS#8, SEC1 or PKCS#1 PEM).
bool is_readable_private_key(std::string_view pem);

// Whether `certificate_pem` holds a certificate whose public key belongs to the private key
// in `key_pem`. False when either cannot be read.
bool device_key_matches_certificate(std::string_view key_pem, std::string_view certificate_pem);

}  // namespace vessly::lan

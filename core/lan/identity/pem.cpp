/*
 * Walks PEM text block by block through a memory reader and converts between PEM, DER and parsed
 * OpenSSL objects. Both PEM readers use the same loop: a fresh section for each block, a stop at
 * the end of the text, an error for a damaged block, and a skip over unwanted labels. The decoders
 * clear the thread's OpenSSL error queue, so their failures do not turn up in a later
 * `take_openssl_error`.
 */
#include "core/lan/identity/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

namespace vessly::lan {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kSec1Label = "EC PRIVATE KEY";
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";

using ossl::memory_reader;
using ossl::PemRead;
using ossl::PemSection;

}  // namespace

Result<std::vector<std::string>> pem_certificate_ders(std::string_view pem) {
  ossl::BioPtr bio = memory_reader(pem);
  if (!bio) return Error(kTextPemUnreadable);
  std::vector<std::string> ders;
  for (;;) {
    PemSection section;
    const PemRead read = ossl::read_pem_section(bio.get(), section);
    // Text without any certificate block gives an empty vector and not an error, so callers check
    // the count themselves.
    if (read == PemRead::end) return ders;
    if (read == PemRead::failed) return Error(kTextPemUnreadable);
    if (section.name != kCertificateLabel) continue;
    ders.emplace_back(reinterpret_cast<const char*>(section.data),
                      static_cast<std::size_t>(section.length));
  }
}

Result<EvpKeyPtr> pem_first_private_key(std::string_view pem) {
  ossl::BioPtr bio = memory_reader(pem);
  if (!bio) return Error(kTextPemUnreadable);
  for (;;) {
    PemSection section;
    const PemRead read = ossl::read_pem_section(bio.get(), section);
    if (read == PemRead::end) return EvpKeyPtr();
    if (read == PemRead::failed) return Error(kTextPemUnreadable);
    const std::string_view label(section.name);
    if (label != kPkcs8Label && label != kSec1Label && label != kPkcs1Label) continue;
    // The decoder advances the pointer it is given; a copy keeps `section.data` at the start of
    // the block.
    const unsigned char* p = section.data;
    EvpKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, section.length));
    ERR_clear_error();
    if (!key) return Error(kTextPrivateKeyUnreadable);
    return key;
  }
}

X509Ptr parse_der_certificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // `d2i_X509` leaves `p` just after what it read. A 900-byte certificate followed by 4 more bytes
  // stops 4 short of `end` and is refused.
  if (!certificate || p != end) return nullptr;
  return certificate;
}

std::string certificate_der(X509* certificate) {
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself, which is why it is released with
  // `OPENSSL_free` after the copy.
  const int length = i2d_X509(certificate, &out);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

}  // namespace vessly::lan

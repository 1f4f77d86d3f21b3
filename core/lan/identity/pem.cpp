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

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// One PEM block as OpenSSL hands it out; the data of a key block is wiped when it goes.
struct PemBlock {
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
};

enum class Next { block, end, failed };

// Reads the next block; `end` when only text without a block is left.
Next read_block(BIO* bio, PemBlock& block) {
  if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) == 1) {
    return Next::block;
  }
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
    return Next::end;
  }
  return Next::failed;
}

BioPtr memory_reader(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

EvpKeyPtr decode_key(std::string_view label, const unsigned char* data, long length) {
  const unsigned char* p = data;
  if (label == kPkcs8Label) {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
    if (info == nullptr) return nullptr;
    EvpKeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  const int type = label == kSec1Label ? EVP_PKEY_EC : EVP_PKEY_RSA;
  return EvpKeyPtr(d2i_PrivateKey(type, nullptr, &p, length));
}

}  // namespace

Result<std::vector<std::string>> pem_certificate_ders(std::string_view pem) {
  BioPtr bio = memory_reader(pem);
  if (!bio) return Error(kTextPemUnreadable);
  std::vector<std::string> ders;
  for (;;) {
    PemBlock block;
    const Next next = read_block(bio.get(), block);
    if (next == Next::end) return ders;
    if (next == Next::failed) return Error(kTextPemUnreadable);
    if (block.name != kCertificateLabel) continue;
    ders.emplace_back(reinterpret_cast<const char*>(block.data),
                      static_cast<std::size_t>(block.length));
  }
}

Result<EvpKeyPtr> pem_first_private_key(std::string_view pem) {
  BioPtr bio = memory_reader(pem);
  if (!bio) return Error(kTextPemUnreadable);
  for (;;) {
    PemBlock block;
    const Next next = read_block(bio.get(), block);
    if (next == Next::end) return EvpKeyPtr();
    if (next == Next::failed) return Error(kTextPemUnreadable);
    const std::string_view label(block.name);
    if (label != kPkcs8Label && label != kSec1Label && label != kPkcs1Label) continue;
    EvpKeyPtr key = decode_key(label, block.data, block.length);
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
  if (!certificate || p != end) return nullptr;
  return certificate;
}

std::string certificate_der(X509* certificate) {
  unsigned char* out = nullptr;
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

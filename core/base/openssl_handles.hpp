#pragma once

// Owning handles of the OpenSSL objects that the key, certificate and signature code holds,
// a read-only memory BIO over a text, and the sections of a PEM text one by one.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string_view>

namespace vessly::ossl {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A read-only memory BIO over `text`, which must outlive it; none for a text too long for
// OpenSSL's int lengths.
inline BioPtr memory_reader(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One section read by the PEM reader; its content is wiped when it goes (it may be a key).
struct PemSection {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemSection() = default;
  PemSection(const PemSection&) = delete;
  PemSection& operator=(const PemSection&) = delete;
  ~PemSection() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

enum class PemRead { section, end, failed };

// Reads the next section of `bio` into `section`: `end` when only text without a section is
// left, `failed` when the text is not valid PEM. Leaves no errors on the thread's queue.
inline PemRead read_pem_section(BIO* bio, PemSection& section) {
  if (PEM_read_bio(bio, &section.name, &section.header, &section.data, &section.length) == 1) {
    return PemRead::section;
  }
  const unsigned long reason = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE) {
    return PemRead::end;
  }
  return PemRead::failed;
}

}  // namespace vessly::ossl

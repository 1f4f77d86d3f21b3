/*
 * Makes the device's P-256 key and its certificate request with OpenSSL, and tells whether a key
 * and a certificate belong together. Keys, requests and certificates go in and out as PEM text;
 * each call parses its input afresh and no state is kept between calls. The text from
 * generate_device_key can be passed to the other functions as their key.
 */
#include "core/lan/identity/device_key.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "core/base/openssl_handles.hpp"
#include "core/lan/identity/pem.hpp"

namespace vessly::lan {
namespace {

// EVP_PKEY_Q_keygen takes the curve name as a variadic argument, so this has to be a plain char
// pointer; a string_view would not work there.
constexpr const char* kCurve = "P-256";

using ossl::BioPtr;
using ossl::KeyPtr;
using ossl::memory_reader;
using ossl::X509Ptr;

struct ReqFree {
  void operator()(X509_REQ* request) const noexcept { X509_REQ_free(request); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

KeyPtr read_private_key(std::string_view pem) {
  BioPtr bio = memory_reader(pem);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A refused text leaves its reasons on this thread's error queue; they are not ours to keep.
  if (!key) ERR_clear_error();
  return key;
}

X509Ptr read_certificate(std::string_view pem) {
  BioPtr bio = memory_reader(pem);
  if (!bio) return nullptr;
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) ERR_clear_error();
  return certificate;
}

}  // namespace

Result<std::string> generate_device_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!key) {
    ERR_clear_error();
    return Error(kTextDeviceKeyGenerationFailed.data());
  }
  // A secure-memory BIO wipes its buffer when freed, so no copy of the key stays behind in
  // freed heap memory.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) return Error(kTextDeviceKeyGenerationFailed.data());
  // With no cipher given, the key is written as unencrypted PKCS#8, so the resulting text is
  // itself the secret.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error(kTextDeviceKeyGenerationFailed.data());
  }
  char* data = nullptr;
  // The pointer borrows the BIO's own buffer, so the text is copied by its length while the BIO is
  // still alive.
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return Error(kTextDeviceKeyGenerationFailed.data());
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string> make_certificate_request(std::string_view key_pem) {
  Result<KeyPtr> key = pem_first_private_key(key_pem);
  if (!key) return key.error();
  if (!*key) return Error(kTextPrivateKeyUnreadable);
  ReqPtr request(X509_REQ_new());
  BioPtr out(BIO_new(BIO_s_mem()));
  bool made = request && out && X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1;
  X509_NAME* subject = made ? X509_REQ_get_subject_name(request.get()) : nullptr;
  // The subject belongs to the request and is edited in place. Signing comes after the subject and
  // the public key are set because the signature covers both. X509_REQ_sign returns the
  // signature's size, hence the test for more than zero instead of 1.
  made = made && subject != nullptr &&
         X509_NAME_add_entry_by_txt(
             subject, "CN", MBSTRING_UTF8,
             reinterpret_cast<const unsigned char*>(kCertificateRequestSubject.data()),
             static_cast<int>(kCertificateRequestSubject.size()), -1, 0) == 1 &&
         X509_REQ_set_pubkey(request.get(), key->get()) == 1 &&
         X509_REQ_sign(request.get(), key->get(), EVP_sha256()) > 0 &&
         PEM_write_bio_X509_REQ(out.get(), request.get()) == 1;
  if (!made) {
    ERR_clear_error();
    return Error(kTextCertificateRequestFailed.data());
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  if (length <= 0 || data == nullptr) return Error(kTextCertificateRequestFailed.data());
  return std::string(data, static_cast<std::size_t>(length));
}

bool is_readable_private_key(std::string_view pem) { return read_private_key(pem) != nullptr; }

bool device_key_matches_certificate(std::string_view key_pem, std::string_view certificate_pem) {
  const KeyPtr key = read_private_key(key_pem);
  if (!key) return false;
  const X509Ptr certificate = read_certificate(certificate_pem);
  if (!certificate) return false;
  const EVP_PKEY* public_key = X509_get0_pubkey(certificate.get());
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when the key
  // types differ, as with an RSA key against a P-256 certificate, so only an exact 1 counts as a
  // match.
  return public_key != nullptr && EVP_PKEY_eq(key.get(), public_key) == 1;
}

}  // namespace vessly::lan

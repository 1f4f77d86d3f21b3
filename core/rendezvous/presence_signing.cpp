/*
 * Signs a presence challenge only after every line of its text has been matched with what the
 * device knows. Control runs through one function: protocol, size, id and validity are tested
 * first, then the lines of the text, then the endpoint list in the text against the list that was
 * sent. The private key is parsed from its PEM text only once all of that has passed, and it must
 * be a P-256 key. Each step returns its own error text, so the first failing check decides what
 * the caller sees.
 */
#include "core/rendezvous/presence_signing.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <string_view>

#include "core/base/hex.hpp"
#include "core/base/openssl_handles.hpp"
#include "core/rendezvous/presence_validation.hpp"

namespace vessly::rendezvous {
namespace {

constexpr std::size_t kChallengeIdLength = 64;
constexpr std::size_t kSigningTextLines = 8;
constexpr std::string_view kEndpointsPrefix = "endpoints=";

using ossl::BioPtr;
using ossl::KeyPtr;
using ossl::MdCtxPtr;

bool is_private_key_section(std::string_view name) {
  return name == "PRIVATE KEY" || name == "EC PRIVATE KEY" || name == "RSA PRIVATE KEY";
}

// The first private key of `pem`: kTextUnreadableKeyText for text the PEM reader refuses,
// kTextMissingDeviceKey when no section holds a private key, kTextUnloadableKey for a key
// that is not an RSA, ECDSA or EdDSA key.
Result<KeyPtr> first_private_key(std::string_view pem) {
  // Sections are read in order and the first private key decides. A key that cannot be loaded ends
  // the search, even if another one follows it.
  BioPtr bio = ossl::memory_reader(pem);
  if (!bio) return Error(kTextUnreadableKeyText);
  for (;;) {
    ossl::PemSection section;
    const ossl::PemRead read = ossl::read_pem_section(bio.get(), section);
    if (read == ossl::PemRead::end) return Error(kTextMissingDeviceKey);
    if (read == ossl::PemRead::failed) return Error(kTextUnreadableKeyText);
    // Other sections, such as certificates or EC parameters ahead of the key, are passed over. An
    // "ENCRYPTED PRIVATE KEY" section is skipped in the same way, so a text holding nothing else
    // ends as kTextMissingDeviceKey.
    if (!is_private_key_section(section.name)) continue;
    // The d2i call advances the pointer it is given, so it gets a copy and section.data keeps
    // pointing at the start of the buffer.
    const unsigned char* p = section.data;
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, section.length));
    // Trying several key encodings can leave entries in OpenSSL's per-thread error queue even when
    // one of them succeeds, so the queue is cleared on both paths.
    ERR_clear_error();
    if (!key) return Error(kTextUnloadableKey);
    // An RSA or EdDSA key counts as loadable here and is refused later by is_p256_key, which lets
    // the caller tell a wrong kind of key from a broken one.
    const bool known =
        EVP_PKEY_is_a(key.get(), "RSA") == 1 || EVP_PKEY_is_a(key.get(), "RSA-PSS") == 1 ||
        EVP_PKEY_is_a(key.get(), "EC") == 1 || EVP_PKEY_is_a(key.get(), "ED25519") == 1 ||
        EVP_PKEY_is_a(key.get(), "ED448") == 1;
    if (!known) return Error(kTextUnloadableKey);
    return key;
  }
}

bool is_p256_key(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) {
    ERR_clear_error();
    return false;
  }
  // A group name OpenSSL does not know maps to NID_undef and so never equals P-256.
  return OBJ_sn2nid(group) == NID_X9_62_prime256v1;
}

// ECDSA over SHA-256 of `bytes`, DER encoded.
Result<std::string> sign_sha256(EVP_PKEY* key, std::string_view bytes) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // With a null output buffer EVP_DigestSign only reports the largest possible signature size;
  // nothing is signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, bytes.size()) != 1) {
    ERR_clear_error();
    return Error(kTextSigningFailed);
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     bytes.size()) != 1) {
    ERR_clear_error();
    return Error(kTextSigningFailed);
  }
  // The DER form varies in length because its integers do. For P-256 the first call reports 72
  // bytes, and a signature of 70 must lose the 2 unused bytes at its end.
  signature.resize(length);
  return signature;
}

bool is_challenge_id(std::string_view id) {
  if (id.size() != kChallengeIdLength) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits at each line feed and keeps the piece after the last one, so "a\nb\n" gives "a", "b" and
// "". The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find('\n');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<PresenceLeaseRequest> check_presence_signing_text(const PresenceIdentity& identity,
                                                         const PresenceChallenge& challenge,
                                                         const std::vector<LanEndpoint>& sent) {
  if (challenge.protocol != kPresenceProtocol ||
      challenge.signing_text.size() > kMaxSigningTextBytes) {
    return Error(kTextInvalidChallenge);
  }
  if (!is_challenge_id(challenge.challenge_id)) return Error(kTextInvalidChallengeId);
  std::int64_t validity = 0;
  // Both times come from the challenge, so their difference may not fit in 64 bits, and an
  // overflow is refused like a bad validity. The local clock plays no part: 15 seconds pass, 0 and
  // 16 do not.
  if (__builtin_sub_overflow(challenge.expires_at, challenge.server_time, &validity) ||
      validity < kMinChallengeSeconds || validity > kMaxChallengeSeconds) {
    return Error(kTextInvalidChallengeExpiry);
  }

  // Eight lines, each ended by a line feed: nine pieces, the last one empty.
  const std::vector<std::string_view> pieces = split_lines(challenge.signing_text);
  // The count is tested first, which makes the fixed indexes used from here on valid.
  if (pieces.size() != kSigningTextLines + 1 || pieces[0] != kSigningDomain ||
      !pieces[kSigningTextLines].empty()) {
    return Error(kTextInvalidSigningDomain);
  }
  if (!identity.certificate_serial) return identity.certificate_serial.error();
  const std::string expected[] = {
      "instance_id=" + identity.instance_id,
      "account_id=" + identity.account_id,
      "device_id=" + identity.device_id,
      "certificate_serial=" + *identity.certificate_serial,
      "challenge_id=" + challenge.challenge_id,
      "expires_at=" + std::to_string(challenge.expires_at),
  };
  // Piece 0 is the signing domain, so expected[i] belongs to pieces[i + 1]: the six entries cover
  // pieces 1 to 6 and leave piece 7 for the endpoints. The order of the lines is part of the
  // check.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    if (pieces[i + 1] != expected[i]) return Error(kTextChallengeContextMismatch);
  }

  const std::string_view binding = pieces[7];
  if (!binding.starts_with(kEndpointsPrefix)) return Error(kTextMissingEndpointBinding);
  auto bound = parse_endpoint_list(binding.substr(kEndpointsPrefix.size()));
  if (!bound) return bound.error();
  auto bound_set = validate_presence_endpoints(*bound);
  if (!bound_set) return bound_set.error();
  auto sent_set = validate_presence_endpoints(sent);
  if (!sent_set) return sent_set.error();
  // Sets are compared, so the same endpoints listed in another order still match.
  if (*bound_set != *sent_set) return Error(kTextChallengeEndpointsChanged);

  PresenceLeaseRequest request;
  request.protocol = kPresenceProtocol;
  request.challenge_id = challenge.challenge_id;

  auto key = first_private_key(identity.key_pem);
  if (!key) return key.error();
  if (!is_p256_key(key->get())) return Error(kTextUnsupportedSigningKey);
  // The signature covers the challenge's text byte for byte, not the lines rebuilt above, since
  // its endpoints may stand in a different order from `sent`.
  auto signature = sign_sha256(key->get(), challenge.signing_text);
  if (!signature) return signature.error();
  request.signature_hex = to_hex(*signature);
  return request;
}

}  // namespace vessly::rendezvous

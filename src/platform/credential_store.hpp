#pragma once

// The system's credential store, where the program keeps its secrets: the saved login and one
// device key per account. Nothing else on disk ever holds them, and there is no fallback to a
// plain file when the store is missing: a store that cannot be reached is a failure the
// callers see.
//
// Every entry belongs to the service "app.vessly.client" and is named by its account
// ("active-session", "lan-key:" followed by the account key). A read tells three outcomes
// apart, because they lead to different actions: a found secret, an absent entry (nothing was
// ever stored, so making a new device key is right) and a failed store (the key may still be
// there, so making a new one would orphan it).

#include "core/base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vessly::platform {

inline constexpr std::string_view kCredentialService = "app.vessly.client";
inline constexpr std::string_view kSavedLoginAccount = "active-session";
inline constexpr std::string_view kLanKeyAccountPrefix = "lan-key:";

inline constexpr std::string_view kTextCredentialAccountInvalid =
    "credential entry name is not valid text";
inline constexpr std::string_view kTextCredentialSecretInvalid =
    "credential secret is not valid text";

// The account of the device key entry for one account key: "lan-key:" and the key, nothing
// between them.
inline std::string lan_key_account(std::string_view key_name) {
  std::string account(kLanKeyAccountPrefix);
  account += key_name;
  return account;
}

// Whether `text` can name an entry or be a secret: valid UTF-8 without NUL characters. A NUL
// would cut the text short on its way into the store, so that two different accounts could
// address one entry, or a secret could come back shorter than it was written.
inline bool is_credential_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return false;
    }
    i += length;
  }
  return true;
}

// The store's contract. Every call blocks until the store answers or the implementation's
// deadline passes (an expired deadline is a failure), so callers run them where blocking is
// allowed. Implementations may be called from several threads at once.
//
// Error texts describe the failure and never carry the secret. An account that is empty or not
// credential text, and a secret that is not credential text, fail the call.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the entry when it exists, nothing when it does not, or the store's error.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> write(std::string_view account, std::string_view secret) = 0;
  // Removes the entry; an entry that does not exist is removed already.
  virtual Result<void> remove(std::string_view account) = 0;

 protected:
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = default;
  CredentialStore& operator=(const CredentialStore&) = default;
};

// The input checks every implementation applies before it reaches its store.
inline Result<void> check_credential_account(std::string_view account) {
  if (account.empty() || !is_credential_text(account)) {
    return Error(kTextCredentialAccountInvalid.data());
  }
  return {};
}

inline Result<void> check_credential_secret(std::string_view secret) {
  if (!is_credential_text(secret)) return Error(kTextCredentialSecretInvalid.data());
  return {};
}

}  // namespace vessly::platform

#pragma once

// The credential store on the desktop's Secret Service (through libsecret). Entries carry the
// attributes "service" ("app.vessly.client") and "account" (the entry's name) and are written
// to the default collection.
//
// The calls are synchronous D-Bus exchanges that can wait without end (a locked collection
// waits for the user to answer an unlock prompt; a stuck bus never answers), so each call
// carries a deadline: when it passes, the call is cancelled and reports a store failure.
//
// A read or a removal that meets a locked entry tries to unlock it (which may show the
// desktop's prompt); if the entry stays locked, the call fails rather than reading as absent,
// so that a dismissed prompt never looks like a missing key.

#include "src/platform/credential_store.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vessly::platform {

inline constexpr std::chrono::milliseconds kSecretServiceDeadline = std::chrono::seconds(5);

class SecretCredentialStore final : public CredentialStore {
 public:
  explicit SecretCredentialStore(std::chrono::milliseconds deadline = kSecretServiceDeadline);

  Result<std::optional<std::string>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::string_view secret) override;
  Result<void> remove(std::string_view account) override;

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace vessly::platform

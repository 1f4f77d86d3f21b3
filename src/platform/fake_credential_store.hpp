#pragma once

// An in-memory credential store for tests. It keeps the real store's contract (input checks,
// found / absent / failed, removing an absent entry succeeds) and lets a test make the store
// fail, look at what was stored without counting as a call, and hook every call (to record
// the order of calls, or to hold one back while something else happens).

#include "src/platform/credential_store.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vessly::platform {

inline constexpr std::string_view kTextFakeCredentialStoreFailed = "credential store unavailable";

enum class CredentialOperation { read, write, remove };

class FakeCredentialStore final : public CredentialStore {
 public:
  struct CallCounts {
    std::size_t reads = 0;
    std::size_t writes = 0;
    std::size_t removes = 0;

    bool operator==(const CallCounts&) const = default;
  };

  // Runs at the start of every call, before anything is looked at or changed, outside the
  // store's lock (so it may block, or call the store itself).
  using CallHook = std::function<void(CredentialOperation, std::string_view account)>;

  FakeCredentialStore() = default;

  Result<std::optional<std::string>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::string_view secret) override;
  Result<void> remove(std::string_view account) override;

  // Makes every later call of `operation` fail with `error` (the store unavailable, a locked
  // collection ...) and leave the entries as they are; `std::nullopt` lets them through again.
  void set_failure(CredentialOperation operation, std::optional<Error> error);
  // The same for all three operations; the default error reads "credential store unavailable".
  void fail_all(Error error = Error(kTextFakeCredentialStoreFailed.data()));
  void heal();

  // Arranges an entry as if written earlier; not a call, not checked, not hooked.
  void seed(std::string account, std::string secret);
  // The entry's secret as it is stored now; not a call.
  std::optional<std::string> peek(std::string_view account) const;
  std::map<std::string, std::string, std::less<>> entries() const;

  CallCounts calls() const;
  void set_call_hook(CallHook hook);

 private:
  // Counts the call and runs the hook.
  void announce(CredentialOperation operation, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<Error> read_failure_;
  std::optional<Error> write_failure_;
  std::optional<Error> remove_failure_;
  CallCounts calls_;
  CallHook hook_;
};

}  // namespace vessly::platform

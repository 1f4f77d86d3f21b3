/*
 * Plays the credential store on an ordered map, with one optional error per operation. A store
 * call first goes through announce(), which counts it and runs the hook unlocked, then has its
 * input checked, and only then takes the lock to consult the set error and the entries. Calls with
 * invalid input are therefore counted and hooked as well, and report the input error even while a
 * failure is set. The test helpers go straight to the shared state under the same mutex.
 */
#include "src/platform/fake_credential_store.hpp"

#include <utility>

namespace vessly::platform {

Result<std::optional<std::string>> FakeCredentialStore::read(std::string_view account) {
  announce(CredentialOperation::read, account);
  if (auto checked = check_credential_account(account); !checked) return checked.error();
  std::lock_guard lock(mutex_);
  // Comes before the lookup, so a failing store is never reported as an absent entry.
  if (read_failure_) return *read_failure_;
  const auto it = entries_.find(account);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> FakeCredentialStore::write(std::string_view account, std::string_view secret) {
  announce(CredentialOperation::write, account);
  if (auto checked = check_credential_account(account); !checked) return checked;
  // Checked after the account, so when both are invalid the account's error is returned. An empty
  // secret passes.
  if (auto checked = check_credential_secret(secret); !checked) return checked;
  std::lock_guard lock(mutex_);
  if (write_failure_) return *write_failure_;
  entries_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

Result<void> FakeCredentialStore::remove(std::string_view account) {
  announce(CredentialOperation::remove, account);
  if (auto checked = check_credential_account(account); !checked) return checked;
  std::lock_guard lock(mutex_);
  if (remove_failure_) return *remove_failure_;
  // An absent entry still counts as success, but a set failure above is returned even for one.
  if (const auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
  return {};
}

void FakeCredentialStore::set_failure(CredentialOperation operation, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  switch (operation) {
    case CredentialOperation::read:
      read_failure_ = std::move(error);
      break;
    case CredentialOperation::write:
      write_failure_ = std::move(error);
      break;
    case CredentialOperation::remove:
      remove_failure_ = std::move(error);
      break;
  }
}

// Sets all three under one lock, so no call on another thread meets a store that fails only in
// part.
void FakeCredentialStore::fail_all(Error error) {
  std::lock_guard lock(mutex_);
  read_failure_ = error;
  write_failure_ = error;
  remove_failure_ = std::move(error);
}

void FakeCredentialStore::heal() {
  std::lock_guard lock(mutex_);
  read_failure_.reset();
  write_failure_.reset();
  remove_failure_.reset();
}

void FakeCredentialStore::seed(std::string account, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(account), std::move(secret));
}

// Ignores set failures, so a test can confirm that a failed write left the old secret in place.
std::optional<std::string> FakeCredentialStore::peek(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string, std::less<>> FakeCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

FakeCredentialStore::CallCounts FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCredentialStore::set_call_hook(CallHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Counts before the hook runs, so a hook that asks for calls() finds its own call included. The
// caller takes the lock again only afterwards, so a failure or entry the hook sets already applies
// to the call that triggered it.
void FakeCredentialStore::announce(CredentialOperation operation, std::string_view account) {
  CallHook hook;
  {
    std::lock_guard lock(mutex_);
    switch (operation) {
      case CredentialOperation::read:
        ++calls_.reads;
        break;
      case CredentialOperation::write:
        ++calls_.writes;
        break;
      case CredentialOperation::remove:
        ++calls_.removes;
        break;
    }
    // Copied so that it can run unlocked and may even replace itself through set_call_hook().
    hook = hook_;
  }
  if (hook) hook(operation, account);
}

}  // namespace vessly::platform

#include "src/platform/linux/secret_credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vessly::platform {
namespace {

constexpr const char* kSchemaName = "app.vessly.client.Credential";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kSecretContentType = "text/plain";

constexpr std::string_view kTextStoreTimedOut = "the credential store did not answer in time";
constexpr std::string_view kTextStoreLocked = "the credential store is locked";
constexpr std::string_view kTextStoreFailed = "credential store error: {}";
constexpr std::string_view kTextStoreFailedUnknown = "credential store error";
constexpr std::string_view kTextSecretUnavailable =
    "the credential store gave no secret for the entry";
constexpr std::string_view kTextSecretNotText = "the stored credential is not text";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemList = std::unique_ptr<GList, ObjectListFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The error slot of one libsecret call.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

  // Whether the error came from the bus rather than from the store: the connection closed,
  // or the service that the shared proxy talks to is gone (the daemon was restarted).
  bool from_bus() const {
    if (error_ == nullptr) return false;
    if (error_->domain == G_DBUS_ERROR) return true;
    return g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
  }

 private:
  GError* error_ = nullptr;
};

// Cancels the calls of one store operation when they have not come back by the deadline. A
// small thread waits for the deadline, since the synchronous calls run their own private main
// loop and a timer source elsewhere would never fire during them.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), timer_([this, limit] { wait(limit); }) {}
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_.load(); }

 private:
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (finished_changed_.wait_for(lock, limit, [this] { return finished_; })) return;
    expired_.store(true);
    // Safe from any thread: the call that waits on the cancellable wakes up in its own.
    g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  std::atomic<bool> expired_{false};
  std::thread timer_;
};

// What one attempt at an operation learned besides its result.
struct Attempt {
  // The attempt failed on the bus, so a fresh connection may succeed.
  bool bus_failed = false;
};

// The failure of a call. Messages of the store's errors name objects and reasons, never
// secret values; an expired deadline reads the same whatever the call was waiting for.
Error failure(const CallDeadline& deadline, const ErrorSlot& error, Attempt& attempt) {
  if (deadline.expired()) return Error(kTextStoreTimedOut.data());
  attempt.bus_failed = error.from_bus();
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return Error(kTextStoreLocked.data());
  }
  if (error && error.get()->message != nullptr) {
    return Error::msg(fmt::format(kTextStoreFailed, error.get()->message));
  }
  return Error(kTextStoreFailedUnknown.data());
}

// Runs `attempt(service, state)` on the process's shared Secret Service proxy. The proxy
// keeps talking to the daemon it first met; after that daemon went away (a restart of the
// keyring) every call through it fails on the bus. Such a failure drops the shared proxy and
// runs the attempt once more on a new one, within the same deadline; retrying is safe because
// every operation here has the same effect when done twice.
template <class F>
auto with_service(const CallDeadline& deadline, F&& attempt)
    -> decltype(attempt(std::declval<SecretService*>(), std::declval<Attempt&>())) {
  for (int round = 0;; ++round) {
    ErrorSlot error;
    Attempt state;
    ServicePtr service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), error.out()));
    if (!service) return failure(deadline, error, state);
    auto result = attempt(service.get(), state);
    if (result || !state.bus_failed || deadline.expired()) return result;
    service.reset();
    secret_service_disconnect();
    if (round > 0) return result;
  }
}

AttributesPtr entry_attributes(const std::string& account) {
  const std::string service(kCredentialService);
  return AttributesPtr(secret_attributes_build(credential_schema(), kServiceAttribute,
                                               service.c_str(), kAccountAttribute, account.c_str(),
                                               nullptr));
}

// The entry's items; `flags` says whether all of them or only the first are wanted (the
// first is an unlocked one when there is any). Locked items are unlocked where the store
// lets it (which may prompt the user) and stay in the list otherwise. Whether an item is
// locked is left to the store to say when it is used: the lock state that the item objects
// cache is not kept up to date during these calls.
Result<ItemList> find_items(SecretService* service, const std::string& account,
                            SecretSearchFlags flags, const CallDeadline& deadline,
                            Attempt& attempt) {
  const AttributesPtr attributes = entry_attributes(account);
  ErrorSlot error;
  ItemList items(
      secret_service_search_sync(service, credential_schema(), attributes.get(),
                                 static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK),
                                 deadline.cancellable(), error.out()));
  if (error) return failure(deadline, error, attempt);
  return items;
}

void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

SecretCredentialStore::SecretCredentialStore(std::chrono::milliseconds deadline)
    : deadline_(deadline) {}

Result<std::optional<std::string>> SecretCredentialStore::read(std::string_view account) {
  if (auto checked = check_credential_account(account); !checked) return checked.error();
  const std::string account_text(account);
  const CallDeadline deadline(deadline_);

  return with_service(
      deadline,
      [&](SecretService* service, Attempt& attempt) -> Result<std::optional<std::string>> {
        auto items = find_items(service, account_text, SECRET_SEARCH_NONE, deadline, attempt);
        if (!items) return items.error();
        if (!*items) return std::optional<std::string>();

        // Still locked, the item gives no secret and the read fails: a locked entry is not a
        // missing one.
        SecretItem* item = SECRET_ITEM((*items)->data);
        ErrorSlot error;
        if (!secret_item_load_secret_sync(item, deadline.cancellable(), error.out())) {
          return failure(deadline, error, attempt);
        }
        const SecretValuePtr value(secret_item_get_secret(item));
        if (!value) return Error(kTextSecretUnavailable.data());

        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : length);
        if (!is_credential_text(text)) {
          wipe(text);
          return Error(kTextSecretNotText.data());
        }
        return std::optional<std::string>(std::move(text));
      });
}

Result<void> SecretCredentialStore::write(std::string_view account, std::string_view secret) {
  if (auto checked = check_credential_account(account); !checked) return checked;
  if (auto checked = check_credential_secret(secret); !checked) return checked;
  const std::string account_text(account);
  const std::string label = fmt::format("{}.{}", account, kCredentialService);
  const AttributesPtr attributes = entry_attributes(account_text);
  // The value keeps its copy of the secret in memory that is wiped when it is freed.
  const SecretValuePtr value(secret_value_new(
      secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), kSecretContentType));
  const CallDeadline deadline(deadline_);

  return with_service(deadline, [&](SecretService* service, Attempt& attempt) -> Result<void> {
    ErrorSlot error;
    // An item with the same attributes in the collection is replaced.
    if (!secret_service_store_sync(service, credential_schema(), attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                   deadline.cancellable(), error.out())) {
      return failure(deadline, error, attempt);
    }
    return {};
  });
}

Result<void> SecretCredentialStore::remove(std::string_view account) {
  if (auto checked = check_credential_account(account); !checked) return checked;
  const std::string account_text(account);
  const CallDeadline deadline(deadline_);

  return with_service(deadline, [&](SecretService* service, Attempt& attempt) -> Result<void> {
    auto items = find_items(service, account_text, SECRET_SEARCH_ALL, deadline, attempt);
    if (!items) return items.error();
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      SecretItem* item = SECRET_ITEM(node->data);
      ErrorSlot error;
      if (!secret_item_delete_sync(item, deadline.cancellable(), error.out())) {
        return failure(deadline, error, attempt);
      }
    }
    return {};
  });
}

}  // namespace vessly::platform

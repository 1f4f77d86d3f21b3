#pragma once

// The device key in the credential store: one entry per account and server, named "lan-key:"
// followed by the account key, holding the key as PKCS#8 PEM text.
//
// A read of the entry tells a found key, an absent entry and a failed store apart. Only an
// absent entry (or one whose text is no usable key) makes a new key: a store that failed may
// still hold the key, and a new one would orphan it and the enrollment made with it. The
// runtime then starts without a key and tries again at the next start.
//
// The key text never reaches a log, an error text or a file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "src/app/paths.hpp"
#include "src/platform/credential_store.hpp"

namespace vessly::lan {

// The start's warning when the device key is not in the store.
inline constexpr std::string_view kTextLanIdentityNotSaved = "局域网身份未能保存，重启后需联网恢复";

// This installation's identifier from `installation-id` in the application data directory
// (made on first use), read on the blocking pool; fails with the path resolver's or the file
// system's text, or when the file holds no UUID.
boost::asio::awaitable<Result<std::string>> load_installation_id(BlockingPool& pool,
                                                                 app::AppPaths paths);

// The store account of the device key for one account key.
std::string lan_key_entry(std::string_view key_name);

struct LanKeyLookup {
  enum class Outcome { found, absent, failed };
  Outcome outcome = Outcome::failed;
  std::string pem;  // the key text when found
};

// Reads the device key's entry. Blocking.
LanKeyLookup load_lan_key(platform::CredentialStore& store, std::string_view key_name);
// Writes the device key's entry; true when the store accepted it. Blocking.
bool store_lan_key(platform::CredentialStore& store, std::string_view key_name,
                   std::string_view pem);

// How the runtime start came by its device key.
enum class LanKeyState {
  loaded,        // the stored key
  newly_made,    // none was stored (or the stored text was no key), so a new one was made
  store_failed,  // the store could not be read: no key this run
};

struct DeviceKey {
  LanKeyState state = LanKeyState::store_failed;
  // The key as PKCS#8 PEM text; empty when the state is store_failed.
  std::string pem;
  // The key is in the store: loaded, or newly made and accepted by the store.
  bool stored = false;
  // The stored enrollment cannot serve this key (a new key was made while an enrollment
  // exists, or the stored key does not belong to the enrollment's certificate): the LAN side
  // must enroll again before it uses the identity.
  bool force_enrollment = false;
};

// Finds the device key for the account `key_name`, or makes and stores a new one, judging
// against `identity` (the stored identity, if any) whether a new enrollment is needed.
// Fails only when a new key cannot be generated. Blocking.
Result<DeviceKey> prepare_device_key(platform::CredentialStore& store, std::string_view key_name,
                                     const std::optional<PublicIdentity>& identity);
// The same with the store calls on the blocking pool; a job that cannot run to its end fails
// with its text.
boost::asio::awaitable<Result<DeviceKey>> prepare_device_key(
    BlockingPool& pool, std::shared_ptr<platform::CredentialStore> store, std::string key_name,
    std::optional<PublicIdentity> identity);

// The warning a start reports when the key is not in the store, or nothing.
std::optional<std::string_view> lan_key_warning(const DeviceKey& key);

}  // namespace vessly::lan

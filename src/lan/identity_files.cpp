/*
 * Finds or makes the device key in the credential store and judges whether the stored enrollment
 * still fits it. A failed read ends with no key, a found and readable key is kept, and everything
 * else leads to a new key that is written back. The coroutine overload runs the same blocking
 * steps as one job on the pool.
 */
#include "src/lan/identity_files.hpp"

#include <utility>

#include "core/lan/identity/device_key.hpp"
#include "core/lan/identity/identity_files.hpp"

namespace vessly::lan {

boost::asio::awaitable<Result<std::string>> load_installation_id(BlockingPool& pool,
                                                                 app::AppPaths paths) {
  Result<std::filesystem::path> dir = paths.data_dir();
  if (!dir) co_return dir.error();
  co_return co_await load_installation_id(pool, std::move(*dir));
}

std::string lan_key_entry(std::string_view key_name) { return platform::lan_key_account(key_name); }

LanKeyLookup load_lan_key(platform::CredentialStore& store, std::string_view key_name) {
  // The outer result carries the store's failure, the inner optional a missing entry; treating
  // them alike would make a new key after a mere read failure.
  Result<std::optional<std::string>> read = store.read(lan_key_entry(key_name));
  if (!read) return LanKeyLookup{LanKeyLookup::Outcome::failed, {}};
  if (!*read) return LanKeyLookup{LanKeyLookup::Outcome::absent, {}};
  return LanKeyLookup{LanKeyLookup::Outcome::found, std::move(**read)};
}

bool store_lan_key(platform::CredentialStore& store, std::string_view key_name,
                   std::string_view pem) {
  return static_cast<bool>(store.write(lan_key_entry(key_name), pem));
}

Result<DeviceKey> prepare_device_key(platform::CredentialStore& store, std::string_view key_name,
                                     const std::optional<PublicIdentity>& identity) {
  LanKeyLookup lookup = load_lan_key(store, key_name);
  // The defaults are the answer here: no key text, not stored, no forced enrollment. It counts as
  // success, not as an error.
  if (lookup.outcome == LanKeyLookup::Outcome::failed) return DeviceKey{};

  if (lookup.outcome == LanKeyLookup::Outcome::found && is_readable_private_key(lookup.pem)) {
    DeviceKey key;
    key.state = LanKeyState::loaded;
    key.stored = true;
    // Compared before the text is moved out below; without a stored identity this is false, as
    // there is no certificate to mismatch.
    key.force_enrollment = identity && !device_key_matches_certificate(
                                           lookup.pem, identity->enrollment.certificate_pem);
    key.pem = std::move(lookup.pem);
    return key;
  }

  // Nothing usable is stored: a text that is no key could never sign anything, so it is
  // replaced like a missing entry.
  Result<std::string> made = generate_device_key();
  if (!made) return made.error();
  DeviceKey key;
  key.state = LanKeyState::newly_made;
  // A refused write does not fail the call: the new key is still returned, with `stored` false,
  // which lan_key_warning turns into a warning.
  key.stored = store_lan_key(store, key_name, *made);
  key.force_enrollment = identity.has_value();
  key.pem = std::move(*made);
  return key;
}

boost::asio::awaitable<Result<DeviceKey>> prepare_device_key(
    BlockingPool& pool, std::shared_ptr<platform::CredentialStore> store, std::string key_name,
    std::optional<PublicIdentity> identity) {
  auto job = [store = std::move(store), key_name = std::move(key_name),
              identity = std::move(identity)] {
    return prepare_device_key(*store, key_name, identity);
  };
  co_return co_await blocking(pool, std::move(job));
}

std::optional<std::string_view> lan_key_warning(const DeviceKey& key) {
  // Also covers a store that could not be read, where `stored` keeps its default of false.
  if (key.stored) return std::nullopt;
  return kTextLanIdentityNotSaved;
}

}  // namespace vessly::lan

/*
 * Pins how a device's private key is found, made and kept per account in a credential store, and
 * when an existing enrollment must be replaced. A lookup first tells found, absent and failed
 * apart, and preparation then turns that answer plus the current certificate into a key, a state
 * and a force flag. An absent or unusable entry leads to a fresh key that is written back, while a
 * failed read leads to no key at all. The last tests drive the coroutine forms through a blocking
 * pool and check that store access stays off the runtime thread.
 */
#include "src/lan/identity_files.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "core/lan/identity/device_key.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "tests/lan/test_certificates.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::lan {
namespace {

using platform::CredentialOperation;
using platform::FakeCredentialStore;

// These two values are the digests the fingerprint tests expect for one user on a server text
// without and with a trailing slash, so they stand for two distinct accounts.
const std::string kAccountKey = "925d45bb3d24b3181221ed97b96cebfeba88428773166616a8603ad6813e7f3d";
const std::string kOtherAccountKey =
    "22d71ce3e25fa4943c3215ad0fe7add1b58037c1622eed28d94df007fe8fd8f3";
// Built from kAccountKey, so it must stay below it: non-local strings in one file are initialised
// from top to bottom.
const std::string kEntry = "lan-key:" + kAccountKey;

// Fills in the certificate and leaves the rest of the identity at its defaults, so differences
// between the cases come from the certificate text.
PublicIdentity identity_with_certificate(std::string certificate_pem) {
  PublicIdentity identity;
  identity.enrollment.certificate_pem = std::move(certificate_pem);
  return identity;
}

TEST(LanKeyEntry, IsThePrefixFollowedByTheAccountKey) {
  EXPECT_EQ(lan_key_entry(kAccountKey), kEntry);
  EXPECT_NE(lan_key_entry(kAccountKey), lan_key_entry(kOtherAccountKey));
}

TEST(LanKeyEntry, LookupTellsFoundAbsentAndFailedApart) {
  FakeCredentialStore store;
  // Must run before the seeding below, while the store is still empty.
  EXPECT_EQ(load_lan_key(store, kAccountKey).outcome, LanKeyLookup::Outcome::absent);
  store.seed(kEntry, "pem text");
  const LanKeyLookup found = load_lan_key(store, kAccountKey);
  EXPECT_EQ(found.outcome, LanKeyLookup::Outcome::found);
  EXPECT_EQ(found.pem, "pem text");
  // The store holds an entry by now, but under the first account's name, so the second account
  // still counts as absent.
  EXPECT_EQ(load_lan_key(store, kOtherAccountKey).outcome, LanKeyLookup::Outcome::absent);
  store.set_failure(CredentialOperation::read, Error("locked"));
  const LanKeyLookup failed = load_lan_key(store, kAccountKey);
  EXPECT_EQ(failed.outcome, LanKeyLookup::Outcome::failed);
  // A failed lookup carries no text even though "pem text" is still in the store; callers must go
  // by the outcome, not by an empty pem.
  EXPECT_EQ(failed.pem, "");

  // Reads are still set to fail here. Storing succeeds all the same, so the write does not depend
  // on a read working first.
  EXPECT_TRUE(store_lan_key(store, kOtherAccountKey, "other"));
  EXPECT_EQ(store.peek("lan-key:" + kOtherAccountKey), std::optional<std::string>("other"));
  store.set_failure(CredentialOperation::write, Error("locked"));
  EXPECT_FALSE(store_lan_key(store, kOtherAccountKey, "again"));
}

TEST(DeviceKeyPreparation, AnAbsentEntryGetsANewKeyThatIsStored) {
  FakeCredentialStore store;
  const auto key = prepare_device_key(store, kAccountKey, std::nullopt);
  // Asserted rather than expected because the lines below dereference the result.
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->state, LanKeyState::newly_made);
  EXPECT_TRUE(key->stored);
  EXPECT_FALSE(key->force_enrollment);
  EXPECT_TRUE(is_readable_private_key(key->pem));
  // Exactly one entry, holding the same text that was returned: what the caller uses now is what
  // the next start will read.
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.peek(kEntry), std::optional<std::string>(key->pem));
  EXPECT_EQ(lan_key_warning(*key), std::nullopt);

  // The next start loads the same key.
  const auto again = prepare_device_key(store, kAccountKey, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, LanKeyState::loaded);
  // Equal text proves the key was read back; a second generated key would differ.
  EXPECT_EQ(again->pem, key->pem);
}

// A store that cannot answer may still hold a good key. Making a new one would overwrite it, so
// preparation reports store_failed and leaves the entry alone.
TEST(DeviceKeyPreparation, AFailedStoreReadNeverLeadsToANewKey) {
  FakeCredentialStore store;
  const std::string stored = *generate_device_key();
  // Seeded before the failure is set, so a real key lies behind the failing read.
  store.seed(kEntry, stored);
  store.set_failure(CredentialOperation::read, Error("collection locked"));

  // The certificate matches the stored key, so the failed read is the one thing wrong in this
  // call.
  const auto key = prepare_device_key(
      store, kAccountKey, identity_with_certificate(test::self_signed_certificate(stored)));
  // A failed read is still a successful Result; the trouble shows in the state, not as an error.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->state, LanKeyState::store_failed);
  EXPECT_EQ(key->pem, "");
  EXPECT_FALSE(key->stored);
  EXPECT_FALSE(key->force_enrollment);
  EXPECT_EQ(lan_key_warning(*key), std::optional<std::string_view>(kTextLanIdentityNotSaved));
  // No write was even tried, which is what protects the key that could not be read.
  EXPECT_EQ(store.calls().writes, 0u);
  EXPECT_EQ(store.peek(kEntry), std::optional<std::string>(stored));

  // Once the store answers again the kept key comes back.
  store.heal();
  const auto later = prepare_device_key(store, kAccountKey, std::nullopt);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state, LanKeyState::loaded);
  EXPECT_EQ(later->pem, stored);
}

TEST(DeviceKeyPreparation, ANewKeyTheStoreRefusesIsUsedWithTheWarning) {
  FakeCredentialStore store;
  // Reads still work and find nothing, so a key is made and the failure strikes when it is saved.
  store.set_failure(CredentialOperation::write, Error("store refused"));
  const auto key = prepare_device_key(store, kAccountKey, std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->state, LanKeyState::newly_made);
  // Unlike store_failed there is a usable pem here, but it lasts for this run only as the store
  // kept nothing. Both situations share one warning.
  EXPECT_FALSE(key->stored);
  EXPECT_TRUE(is_readable_private_key(key->pem));
  EXPECT_EQ(lan_key_warning(*key), std::optional<std::string_view>(kTextLanIdentityNotSaved));
  EXPECT_TRUE(store.entries().empty());
}

// Force is set when an enrollment exists but its certificate does not belong to the key now in
// use. With no enrollment there is nothing to replace, so the flag stays false even for a new key.
TEST(DeviceKeyPreparation, ForcesANewEnrollmentWhenTheEnrollmentCannotServeTheKey) {
  const std::string stored = *generate_device_key();
  const std::string foreign = *generate_device_key();
  struct Case {
    std::string name;
    std::optional<std::string> stored_key;          // nothing: no entry
    std::optional<std::string> certificate_of_key;  // nothing: no identity
    LanKeyState state;
    bool force;
  };
  // For example, a stored key with a certificate made from `foreign` is loaded unchanged but
  // forced. With no stored key the certificate made from `stored` cannot match the newly made one,
  // so that case is forced too.
  const Case cases[] = {
      {"stored key, its own certificate", stored, stored, LanKeyState::loaded, false},
      {"stored key, no enrollment", stored, std::nullopt, LanKeyState::loaded, false},
      {"stored key, certificate of another key", stored, foreign, LanKeyState::loaded, true},
      {"no stored key, enrollment exists", std::nullopt, stored, LanKeyState::newly_made, true},
      {"no stored key, no enrollment", std::nullopt, std::nullopt, LanKeyState::newly_made, false},
      {"stored text is no key, enrollment exists", "garbage", stored, LanKeyState::newly_made,
       true},
      {"stored text is no key, no enrollment", "", std::nullopt, LanKeyState::newly_made, false},
  };
  for (const Case& c : cases) {
    // A fresh store per case keeps entries and write counts from leaking into the next one.
    FakeCredentialStore store;
    if (c.stored_key) store.seed(kEntry, *c.stored_key);
    std::optional<PublicIdentity> identity;
    if (c.certificate_of_key) {
      identity = identity_with_certificate(test::self_signed_certificate(*c.certificate_of_key));
    }
    const auto key = prepare_device_key(store, kAccountKey, identity);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->state, c.state) << c.name;
    EXPECT_EQ(key->force_enrollment, c.force) << c.name;
    EXPECT_TRUE(key->stored) << c.name;
    // Holds for the garbage case as well: the unusable text has been replaced by the new key.
    EXPECT_EQ(store.peek(kEntry), std::optional<std::string>(key->pem)) << c.name;
    if (c.state == LanKeyState::loaded) {
      EXPECT_EQ(key->pem, stored) << c.name;
      EXPECT_EQ(store.calls().writes, 0u) << c.name;
    }
  }

  // An enrollment whose certificate cannot be read serves no key either.
  FakeCredentialStore store;
  store.seed(kEntry, stored);
  // "broken" cannot be matched to any key, so it is treated like a certificate of another key.
  const auto key = prepare_device_key(store, kAccountKey, identity_with_certificate("broken"));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->force_enrollment);
}

TEST(DeviceKeyPreparation, EachAccountHasItsOwnKey) {
  FakeCredentialStore store;
  const auto first = prepare_device_key(store, kAccountKey, std::nullopt);
  const auto second = prepare_device_key(store, kOtherAccountKey, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->pem, second->pem);
  EXPECT_EQ(store.entries().size(), 2u);
  EXPECT_EQ(store.peek("lan-key:" + kOtherAccountKey), std::optional<std::string>(second->pem));
}

// The parameters live in the coroutine frame, which keeps the store alive through the shared
// pointer. The pool is a bare pointer and must outlive the awaiting.
boost::asio::awaitable<Result<DeviceKey>> prepare_on_pool(
    BlockingPool* pool, std::shared_ptr<platform::CredentialStore> store) {
  co_return co_await prepare_device_key(*pool, std::move(store), kAccountKey, std::nullopt);
}

TEST(DeviceKeyPreparation, StoreCallsRunOnTheBlockingPool) {
  BlockingPool pool(1);
  RuntimeThread runtime;
  auto store = std::make_shared<FakeCredentialStore>();
  std::vector<bool> on_runtime_thread;
  std::mutex mutex;
  // Runs inside each store call and notes whether the calling thread is the runtime thread. The
  // lock is there because the calls come from another thread.
  store->set_call_hook([&](CredentialOperation, std::string_view) {
    std::lock_guard lock(mutex);
    on_runtime_thread.push_back(runtime.on_runtime_thread());
  });
  const auto key = runtime.block_on(prepare_on_pool(&pool, store));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->state, LanKeyState::newly_made);
  EXPECT_EQ(on_runtime_thread, (std::vector<bool>{false, false}));  // read, then write

  // A joined pool takes no more jobs, and the coroutine then ends with an error Result instead of
  // hanging.
  pool.join();
  const auto closed = runtime.block_on(prepare_on_pool(&pool, store));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "background task failed");
}

boost::asio::awaitable<Result<std::string>> installation_id_of(BlockingPool* pool,
                                                               app::AppPaths paths) {
  co_return co_await load_installation_id(*pool, paths);
}

TEST(InstallationIdOfTheApplication, LiesInTheDataDirectoryOrFailsWithTheResolversText) {
  test::Sandbox box;
  BlockingPool pool(1);
  RuntimeThread runtime;
  const auto id = runtime.block_on(installation_id_of(&pool, app::AppPaths::under(box.path())));
  ASSERT_TRUE(id) << id.error().text();
  // The file holds exactly the returned id, with no newline added.
  EXPECT_EQ(test::read_file(box / "data" / "installation-id"), *id);

  // A resolver that knows no variable leaves no data directory, and its error text comes through
  // unchanged.
  const auto none = runtime.block_on(installation_id_of(
      &pool, app::AppPaths::from_environment([](std::string_view) { return std::nullopt; })));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), app::kTextNoHomeDirectory);
}

}  // namespace
}  // namespace vessly::lan

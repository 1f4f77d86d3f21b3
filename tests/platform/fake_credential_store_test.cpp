#include "src/platform/fake_credential_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessly::platform {
namespace {

using namespace std::string_literals;

const std::string kAccountKey(64, 'a');
const std::string kOtherAccountKey(64, 'b');
constexpr std::string_view kLogin =
    R"({"server":"https://inbox.example","token":"t-1","user":{"id":"u1"}})";
constexpr std::string_view kPem = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

TEST(CredentialEntries, DeviceKeyAccountIsThePrefixAndTheKeyWithNothingBetween) {
  EXPECT_EQ(lan_key_account(kAccountKey), "lan-key:" + kAccountKey);
  EXPECT_NE(lan_key_account(kAccountKey), lan_key_account(kOtherAccountKey));
  EXPECT_EQ(kCredentialService, "app.vessly.client");
  EXPECT_EQ(kSavedLoginAccount, "active-session");
}

TEST(FakeCredentialStore, ReadsBackTheLastSecretWrittenForEachAccount) {
  FakeCredentialStore store;
  ASSERT_TRUE(store.write(kSavedLoginAccount, kLogin));
  ASSERT_TRUE(store.write(lan_key_account(kAccountKey), kPem));
  ASSERT_TRUE(store.write(lan_key_account(kOtherAccountKey), "other key"));
  ASSERT_TRUE(store.write(kSavedLoginAccount, "replaced"));

  const auto login = store.read(kSavedLoginAccount);
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, std::optional<std::string>("replaced"));
  const auto key = store.read(lan_key_account(kAccountKey));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, std::optional<std::string>(kPem));
  EXPECT_EQ(store.entries().size(), 3u);
}

TEST(FakeCredentialStore, AbsentEntryReadsAsNothingAndRemovingItSucceeds) {
  FakeCredentialStore store;
  const auto before = store.read(kSavedLoginAccount);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_FALSE(before->has_value());

  EXPECT_TRUE(store.remove(kSavedLoginAccount));

  ASSERT_TRUE(store.write(kSavedLoginAccount, kLogin));
  ASSERT_TRUE(store.write(lan_key_account(kAccountKey), kPem));
  EXPECT_TRUE(store.remove(kSavedLoginAccount));
  const auto after = store.read(kSavedLoginAccount);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(store.peek(lan_key_account(kAccountKey)), std::optional<std::string>(kPem));
}

TEST(FakeCredentialStore, EmptySecretIsStoredAndFoundNotAbsent) {
  FakeCredentialStore store;
  ASSERT_TRUE(store.write(kSavedLoginAccount, ""));
  const auto read = store.read(kSavedLoginAccount);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>(""));
}

TEST(FakeCredentialStore, FailingOperationReportsItsErrorAndLeavesEntriesAlone) {
  const std::vector<CredentialOperation> operations = {
      CredentialOperation::read, CredentialOperation::write, CredentialOperation::remove};
  for (const auto failing : operations) {
    SCOPED_TRACE(static_cast<int>(failing));
    FakeCredentialStore store;
    store.seed(std::string(kSavedLoginAccount), "kept");
    store.set_failure(failing, Error("collection is locked"));
    const auto call = [&store](CredentialOperation operation) -> Result<void> {
      switch (operation) {
        case CredentialOperation::read: {
          auto read = store.read(kSavedLoginAccount);
          if (!read) return read.error();
          return {};
        }
        case CredentialOperation::write:
          return store.write(kSavedLoginAccount, "new");
        case CredentialOperation::remove:
          return store.remove(kSavedLoginAccount);
      }
      return {};
    };

    const auto result = call(failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "collection is locked");
    EXPECT_EQ(store.peek(kSavedLoginAccount), std::optional<std::string>("kept"));
    for (const auto other : operations) {
      if (other != failing) {
        EXPECT_TRUE(call(other)) << static_cast<int>(other);
      }
    }

    store.set_failure(failing, std::nullopt);
    EXPECT_TRUE(call(failing));
  }
}

TEST(FakeCredentialStore, FailedStoreIsNotMistakenForAnAbsentEntryUntilHealed) {
  FakeCredentialStore store;
  store.seed(lan_key_account(kAccountKey), std::string(kPem));
  store.fail_all();

  const auto failed = store.read(lan_key_account(kAccountKey));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "credential store unavailable");
  const auto absent = store.read(lan_key_account(kOtherAccountKey));
  EXPECT_FALSE(absent);
  EXPECT_FALSE(store.write(lan_key_account(kOtherAccountKey), kPem));
  EXPECT_FALSE(store.remove(lan_key_account(kAccountKey)));

  store.heal();
  const auto found = store.read(lan_key_account(kAccountKey));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>(kPem));
}

// A NUL would cut an account or a secret short on its way into a real store; text that is
// not UTF-8 cannot travel there at all. Both are refused before anything is stored.
TEST(FakeCredentialStore, RefusesAccountsAndSecretsThatAreNotText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"active-session", true},    {"设备 key 🔑", true}, {"\x7f", true},
      {"lan-key:\0aaaa"s, false},  {"\xff", false},      {"\xc0\xaf", false},  // overlong "/"
      {"\xe0\x80\xaf", false},                                                 // overlong "/"
      {"\xed\xa0\x80", false},                                                 // a surrogate
      {"\xf4\x90\x80\x80", false},                                             // past U+10FFFF
      {"\xe4\xb8", false},                                                     // cut short
      {"\xe4\xb8x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeCredentialStore store;
    const auto as_account = store.write(c.text, "secret");
    const auto as_secret = store.write(kSavedLoginAccount, c.text);
    EXPECT_EQ(static_cast<bool>(as_account), c.valid);
    EXPECT_EQ(static_cast<bool>(as_secret), c.valid);
    if (!c.valid) {
      EXPECT_EQ(as_account.error().text(), "credential entry name is not valid text");
      EXPECT_EQ(as_secret.error().text(), "credential secret is not valid text");
      EXPECT_TRUE(store.entries().empty());
      EXPECT_FALSE(store.read(c.text));
      EXPECT_FALSE(store.remove(c.text));
    }
  }
  FakeCredentialStore store;
  EXPECT_FALSE(store.read(""));
  EXPECT_FALSE(store.write("", "secret"));
}

TEST(FakeCredentialStore, HookSeesEveryCallBeforeItActsAndMayUseTheStore) {
  FakeCredentialStore store;
  store.seed(std::string(kSavedLoginAccount), "seeded");
  EXPECT_EQ(store.peek(kSavedLoginAccount), std::optional<std::string>("seeded"));
  EXPECT_EQ(store.calls(), FakeCredentialStore::CallCounts{});

  std::vector<std::pair<CredentialOperation, std::string>> seen;
  std::vector<std::optional<std::string>> stored_when_called;
  store.set_call_hook([&](CredentialOperation operation, std::string_view account) {
    seen.emplace_back(operation, std::string(account));
    stored_when_called.push_back(store.peek(account));
  });

  ASSERT_TRUE(store.write(kSavedLoginAccount, "written"));
  ASSERT_TRUE(store.read(kSavedLoginAccount));
  ASSERT_TRUE(store.remove(kSavedLoginAccount));

  const std::vector<std::pair<CredentialOperation, std::string>> expected = {
      {CredentialOperation::write, "active-session"},
      {CredentialOperation::read, "active-session"},
      {CredentialOperation::remove, "active-session"},
  };
  EXPECT_EQ(seen, expected);
  const std::vector<std::optional<std::string>> expected_stored = {"seeded", "written", "written"};
  EXPECT_EQ(stored_when_called, expected_stored);
  EXPECT_EQ(store.calls(), (FakeCredentialStore::CallCounts{1, 1, 1}));
}

TEST(FakeCredentialStore, CallsFromSeveralThreadsAtOnceAllLand) {
  FakeCredentialStore store;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      const std::string account = lan_key_account(std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store.write(account, std::to_string(i)));
        const auto read = store.read(account);
        EXPECT_TRUE(read && *read == std::optional<std::string>(std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.entries().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(store.calls().writes, static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace vessly::platform

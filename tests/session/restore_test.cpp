// Session restore from the saved login, without an account server (a start does not talk to
// it): the settings file, the saved login's forms, the LAN suspension rule, and restores that
// overlap or follow a running or ended session.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/paths.hpp"
#include "src/session/restore.hpp"
#include "src/session/saved_login.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Restored = Result<std::optional<session::SessionInfo>>;

// Both results start as a success without a session, the same value a restore gives when there is
// nothing to restore.
struct RestorePair {
  Restored first = std::optional<session::SessionInfo>();
  Restored second = std::optional<session::SessionInfo>();
};

// Leaves the result in `out`, which the spawner reads after joining the task. Both pointers are
// taken by value, so they outlive every suspension of the restore.
awaitable<void> restore_into(std::shared_ptr<app::Runtime> app, std::shared_ptr<Restored> out) {
  *out = co_await session::restore_session(*app);
}

// The lambda is no coroutine itself: it hands copies of its captures to `restore_into`, whose
// frame then owns them. A coroutine lambda would reach its captures through the lambda object,
// which may be gone by the time it resumes.
auto restore_task(std::shared_ptr<app::Runtime> app, std::shared_ptr<Restored> out) {
  return [app = std::move(app), out = std::move(out)](CancellationToken) {
    return restore_into(app, out);
  };
}

// Two restores at once: the first is spawned, the second awaited here.
awaitable<RestorePair> two_restores(std::shared_ptr<app::Runtime> app) {
  auto first = std::make_shared<Restored>(std::optional<session::SessionInfo>());
  auto ex = co_await boost::asio::this_coro::executor;
  TaskHandle task = TaskHandle::spawn(ex, CancellationToken(), restore_task(app, first));
  RestorePair pair;
  pair.second = co_await session::restore_session(*app);
  // The first result may be read only after the join; before it, the spawned restore might still
  // be writing there.
  co_await task.join();
  pair.first = std::move(*first);
  co_return pair;
}

// An identity marked as suspended, with the fingerprint of the session it was suspended under. The
// restore compares that fingerprint with the one of the saved token.
std::string identity_with_fingerprint(const std::string& fingerprint) {
  lan::PublicIdentity identity;
  identity.enrollment.instance_id = new_uuid_v4();
  identity.enrollment.ca_pem = "ca";
  identity.enrollment.certificate_pem = "certificate";
  identity.suspended = true;
  identity.session_fingerprint = fingerprint;
  return lan::write_public_identity(identity);
}

class RestoreTest : public SessionFixture {
 protected:
  // Puts the login straight into the store in the form `write_saved` gives it, without starting a
  // session. Called again, it replaces or brings back the entry.
  void save_login(const std::string& token = "saved-token") {
    session::Saved saved;
    saved.server = server_;
    saved.token = token;
    saved.user = account_value(user_id_);
    store_->seed("active-session", session::write_saved(saved));
  }

  Restored restore(app::Runtime& app) { return run(session::restore_session(app)); }

  // The directory depends on the server and the user together, so it can be worked out before any
  // runtime has started there.
  fs::path account_dir() const {
    return sandbox_ / "data" / app::account_fingerprint(server_, user_id_);
  }
  fs::path config_dir() const { return sandbox_ / "config"; }
};

TEST_F(RestoreTest, RestoreStartsTheSavedLoginAndLaterRestoresReturnTheRunningSession) {
  save_login();
  auto app = make_runtime();

  Restored first = restore(*app);

  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->server, server_);
  EXPECT_EQ((*first)->user, account_value(user_id_));
  EXPECT_TRUE((*first)->remembered);
  EXPECT_EQ((*first)->warning, std::nullopt);
  EXPECT_EQ(live(*app)->session().token, "saved-token");

  // An unchanged number of reads shows that the second restore answers from the running session
  // and doesn't go to the store again.
  const auto reads = store_->calls().reads;
  Restored again = restore(*app);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(store_->calls().reads, reads);
}

TEST_F(RestoreTest, ARestoreThatWaitsBehindAnotherReturnsTheSessionTheFirstStarted) {
  save_login();
  auto app = make_runtime();
  // Hold the first restore inside its store read, so that the second one queues behind it.
  std::atomic<int> reads{0};
  // Only reads of the saved login are counted, since the tests before `fetch_add` cut the
  // condition short for everything else. The first such read sleeps; a second one would pass at
  // once but still show in the count.
  store_->set_call_hook([&reads](platform::CredentialOperation op, std::string_view account) {
    if (op == platform::CredentialOperation::read && account == "active-session" &&
        reads.fetch_add(1) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  RestorePair pair = run(two_restores(app));

  ASSERT_TRUE(pair.first && *pair.first) << (pair.first ? "" : pair.first.error().text());
  ASSERT_TRUE(pair.second && *pair.second);
  EXPECT_EQ(**pair.first, **pair.second);
  // One read for two restores: the second waited, found the session running and never opened the
  // store itself.
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(RestoreTest, RestoreAfterTheSessionEndedGivesNothingAndKeepsTheSavedLogin) {
  save_login();
  auto app = make_runtime();
  ASSERT_TRUE(restore(*app));
  // Ends the session while its runtime stays in the slot. The next restore must neither return
  // this session nor start the saved login again.
  run(outbox::stop_outbox(live(*app)->outbox));

  Restored after = restore(*app);

  // A success that holds nothing, not an error.
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(store_->peek("active-session"));
}

TEST_F(RestoreTest, SavedLoginsThatDoNotReadGiveNothingAndStayInTheStore) {
  // In turn: no JSON at all, an object without "user", a key given twice, and a valid object with
  // text after it. Each one is refused as a whole.
  const std::string texts[] = {
      "not json",
      R"({"server":"http://127.0.0.1:9","token":"t"})",
      R"({"server":"http://127.0.0.1:9","token":"t","token":"u","user":{}})",
      R"({"server":"http://127.0.0.1:9","token":"t","user":{}} trailing)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    store_->seed("active-session", text);
    // The store is shared by all rounds, but each round gets its own root directory, named after
    // the number of runtimes so far.
    auto app = make_runtime(sandbox_ / std::to_string(runtimes_.size()));

    Restored restored = restore(*app);

    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_FALSE(*restored);
    // The entry must stay character for character, neither deleted nor written anew.
    EXPECT_EQ(store_->peek("active-session"), text);
    EXPECT_EQ(live(*app), nullptr);
  }
}

TEST_F(RestoreTest, AStoreThatFailsReadsAsNoSavedLogin) {
  save_login();
  store_->set_failure(platform::CredentialOperation::read, Error("store locked"));
  auto app = make_runtime();

  Restored restored = restore(*app);

  // An error from the store isn't passed on: the restore succeeds with nothing, as if no login had
  // been saved.
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
}

TEST_F(RestoreTest, ASavedAccountWithANumericIdFailsWithTheStartsTextAndStays) {
  // Unlike the texts in the test above, this one has every field and reads as a saved login. The
  // number in place of a text id is only refused when the session starts, so the caller gets an
  // error and not an empty result.
  const std::string text = R"({"server":"http://127.0.0.1:9","token":"t","user":{"id":7}})";
  store_->seed("active-session", text);
  auto app = make_runtime();

  Restored restored = restore(*app);

  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "账号信息无效");
  EXPECT_EQ(store_->peek("active-session"), text);
  EXPECT_EQ(live(*app), nullptr);
}

TEST_F(RestoreTest, AnIdentitySuspendedUnderTheSavedTokenDeletesTheSavedLogin) {
  struct Case {
    std::string name;
    std::string stored_fingerprint;
    // One flag answers for all three checks: whether a session comes back, whether the saved login
    // stays, and whether the suspension mark is lifted.
    bool resumes;
  };
  const Case cases[] = {
      {"suspended under the saved token", lan::session_fingerprint("saved-token"), false},
      {"suspended under another token", lan::session_fingerprint("older-token"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sandbox_ / c.name;
    const fs::path dir = root / "data" / app::account_fingerprint(server_, user_id_);
    fs::create_directories(dir);
    // The mark and the identity must both be on disk before the restore, which reads them from the
    // account's directory under this case's own root.
    write_file(dir / "lan-suspended", "login-required");
    write_file(dir / "lan-identity.json", identity_with_fingerprint(c.stored_fingerprint));
    // Saved again for each case, because the first one ends with the login deleted.
    save_login();
    auto app = make_runtime(root);

    Restored restored = restore(*app);

    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->has_value(), c.resumes);
    EXPECT_EQ(store_->peek("active-session").has_value(), c.resumes);
    // A resumed session lifts the suspension of another session's identity.
    EXPECT_EQ(fs::exists(dir / "lan-suspended"), !c.resumes);
    stop(*app);
  }
}

TEST_F(RestoreTest, AFailedStartIsTriedAgainByTheNextRestore) {
  save_login();
  fs::create_directories(sandbox_ / "data");
  // A text that isn't a valid installation id makes the start fail after the saved login has been
  // read.
  write_file(sandbox_ / "data" / "installation-id", "abc");
  auto app = make_runtime();

  Restored failed = restore(*app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), lan::kTextInstallationIdInvalid);
  EXPECT_TRUE(store_->peek("active-session"));
  // The failed start leaves no runtime in the slot; one left there would keep the next restore
  // from trying again.
  EXPECT_EQ(live(*app), nullptr);

  fs::remove(sandbox_ / "data" / "installation-id");
  Restored retried = restore(*app);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(*retried);
}

TEST_F(RestoreTest, TheSettingsFileIsTakenWholeOrNotAtAll) {
  // Differs from the defaults in all three fields (they are on, off, off), so that settings left
  // alone, settings read and defaults can be told apart.
  app::Settings marker;
  marker.notifications = false;
  marker.shortcut_enabled = true;
  marker.autostart = true;
  // A file that reads replaces everything: {"autostart": true} puts the two missing fields back to
  // their defaults and doesn't keep the marker's values.
  app::Settings autostart_only;
  autostart_only.autostart = true;
  struct Case {
    std::string name;
    std::optional<std::string> file;
    app::Settings expected;  // starting from `marker`
  };
  const Case cases[] = {
      {"no file", std::nullopt, marker},
      {"only autostart", R"({"autostart": true})", autostart_only},
      {"a repeated key", R"({"autostart": true, "autostart": false})", marker},
      {"a text for a boolean", R"({"notifications": "yes"})", marker},
      {"malformed", R"({"notifications": true)", marker},
      {"unknown keys", R"({"theme": "dark", "shortcut_enabled": true})",
       [] {
         // The unknown "theme" is passed over while the known key beside it still counts.
         app::Settings s;
         s.shortcut_enabled = true;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sandbox_ / c.name;
    fs::create_directories(root / "config");
    if (c.file) write_file(root / "config" / "settings.json", *c.file);
    auto app = make_runtime(root);
    // Set before the restore, so a file that is missing or refused shows as the marker being still
    // there.
    run(app->replace_settings(marker));

    Restored restored = restore(*app);

    ASSERT_TRUE(restored);
    // No login was saved, so the settings are read even when there is no session to restore.
    EXPECT_FALSE(*restored);
    EXPECT_EQ(run(app->settings()), c.expected);
  }
}

TEST_F(RestoreTest, WithoutSettingsFileANewRuntimeHoldsTheDefaults) {
  auto app = make_runtime();
  ASSERT_TRUE(restore(*app));
  const app::Settings settings = run(app->settings());
  EXPECT_TRUE(settings.notifications);
  EXPECT_FALSE(settings.shortcut_enabled);
  EXPECT_FALSE(settings.autostart);
}

TEST_F(RestoreTest, WithoutAConfigurationDirectoryRestoreFailsWithTheResolversText) {
  save_login();
  // The lookup finds no variable at all, so no directory can be worked out.
  auto app = make_runtime_with(app::AppPaths::from_environment(
      [](std::string_view) { return std::optional<std::string>(); }));

  Restored restored = restore(*app);

  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), app::kTextNoHomeDirectory);
  // The failure comes before the store is asked, although a login is saved there.
  EXPECT_EQ(store_->calls().reads, 0u);
}

TEST_F(RestoreTest, EveryRestoreSweepsExpiredPreviewsAndKeepsThoseStillValid) {
  save_login();
  auto app = make_runtime();
  const fs::path preview = sandbox_ / "cache" / "preview";
  fs::create_directories(preview);
  ASSERT_TRUE(restore(*app));
  // Both files are written after the first restore, so only the second one can have swept them.
  // Their contents are equal; the number before the dash is what tells expired from valid.
  write_file(preview / "1-expired.png", "x");
  write_file(preview / "9999999999-valid.png", "x");

  // Also while signed in, before the session lock.
  ASSERT_TRUE(restore(*app));

  EXPECT_FALSE(fs::exists(preview / "1-expired.png"));
  EXPECT_TRUE(fs::exists(preview / "9999999999-valid.png"));
}

}  // namespace
}  // namespace vessly::test

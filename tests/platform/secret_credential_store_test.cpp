// The Secret Service backend against real services. Each test re-runs this test binary, with
// only that test selected, in a child process that has its own session: a private D-Bus
// session bus with its own keyring daemon, or a bus that never answers. HOME and the XDG
// directories of the child point into a temporary folder, so the user's own keyring is
// never touched. The parent bounds the child's time and ends its whole process group.

#include "src/platform/linux/secret_credential_store.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#ifdef VESSLY_HAVE_SECRET_SERVICE_BACKEND

#include <fmt/format.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vessly::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set in the child to the part it plays; the parent leaves it unset.
constexpr const char* kChildModeVariable = "VESSLY_SECRET_SERVICE_CHILD";
constexpr std::string_view kModeSession = "session";
constexpr std::string_view kModeStalledBus = "stalled-bus";
constexpr const char* kKeyringDaemonVariable = "VESSLY_KEYRING_DAEMON";
constexpr std::string_view kKeyringPassword = "vessly-test-keyring";
constexpr auto kChildLimit = 60s;

const std::string kAccountKey = "3f1c9a0b7d2e4c6f8a1b3d5e7f9a0c2e4b6d8f0a1c3e5a7b9d1f3a5c7e9b0d2f";
constexpr std::string_view kLogin =
    R"({"server":"https://inbox.example","token":"tok-7Yq2","user":{"id":"u1","username":"李雷"}})";
constexpr std::string_view kLoginAfterSignIn =
    R"({"server":"https://inbox.example","token":"tok-9Bz4","user":{"id":"u1"}})";
constexpr std::string_view kDeviceKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg0m1cXh8fN7qJ3uY5\n"
    "-----END PRIVATE KEY-----\n";

std::optional<std::string> child_mode() {
  const char* mode = std::getenv(kChildModeVariable);
  if (mode == nullptr) return std::nullopt;
  return std::string(mode);
}

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// This process's environment less whatever ties a child to the user's desktop session or to
// the test runner's sharding, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  static const std::vector<std::string_view> kDropped = {
      "DBUS_",           "XDG_",     "HOME=",
      "GNOME_KEYRING",   "DISPLAY=", "WAYLAND_DISPLAY=",
      "SSH_AUTH_SOCK=",  "GTEST_",   "VESSLY_SECRET_SERVICE_",
      "VESSLY_KEYRING_",
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool drop = false;
    for (const auto prefix : kDropped) drop = drop || text.starts_with(prefix);
    if (!drop) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct ChildRun {
  bool finished = false;
  int status = 0;
  std::string output;
};

// Runs `argv` in a process group of its own with its output in `log`, and kills the whole
// group when the child has ended or when `limit` has passed, whichever comes first.
ChildRun run_bounded(std::vector<std::string> argv, std::vector<std::string> env,
                     const fs::path& log, std::chrono::seconds limit) {
  ChildRun run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    run.output = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return run;
  }

  // Until the child is reaped its id stays taken, so the group can be killed without any
  // risk of reaching an unrelated process that got the id again.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid) {
      run.finished = true;
      break;
    }
    if (waited < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  // Whatever the child left running in its group (a bus or keyring daemon) ends with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = status;
  std::error_code ec;
  if (fs::exists(log, ec)) run.output += test::read_file(log);
  return run;
}

void expect_child_passed(const ChildRun& run) {
  ASSERT_TRUE(run.finished) << "the child did not end in time:\n" << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  // An exit status of 0 alone would also pass a child that selected no test or skipped it.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// The child's home: HOME and every XDG directory inside the sandbox.
std::vector<std::string> private_home(const test::Sandbox& sandbox) {
  const std::vector<std::pair<std::string, std::string>> dirs = {{"HOME", "home"},
                                                                 {"XDG_DATA_HOME", "data"},
                                                                 {"XDG_CONFIG_HOME", "config"},
                                                                 {"XDG_CACHE_HOME", "cache"},
                                                                 {"XDG_STATE_HOME", "state"},
                                                                 {"XDG_RUNTIME_DIR", "runtime"}};
  std::vector<std::string> env;
  for (const auto& [variable, name] : dirs) {
    const fs::path dir = sandbox / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    env.push_back(variable + "=" + dir.string());
  }
  return env;
}

// A keyring daemon serving the Secret Service on the child's session bus, unlocked with a
// fixed password read from its standard input (it creates the login keyring on first start).
class KeyringDaemon {
 public:
  KeyringDaemon() = default;
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;
  ~KeyringDaemon() { stop(); }

  bool start(const fs::path& program) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    std::vector<std::string> argv = {program.string(), "--foreground", "--unlock",
                                     "--components=secrets"};
    auto args = c_strings(argv);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(input[1]);
      return false;
    }
    const bool written = ::write(input[1], kKeyringPassword.data(), kKeyringPassword.size()) ==
                         static_cast<ssize_t>(kKeyringPassword.size());
    ::close(input[1]);
    return written;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!test::wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether the Secret Service name is owned on the session bus. Asking the service before
// then would make the bus start another daemon, a locked one, on its own.
bool secret_service_owned(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool wait_for_secret_service(bool owned) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const bool reached = test::wait_for([&] { return secret_service_owned(bus) == owned; }, 20s);
  g_object_unref(bus);
  return reached;
}

// Locks the default collection, as the desktop does when the screen locks or the session
// starts without the keyring's password.
bool lock_default_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool locked = false;
  GVariant* alias = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (alias != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const gchar* paths[] = {path};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      locked = true;
      g_variant_unref(reply);
    }
    g_variant_unref(alias);
  }
  g_object_unref(bus);
  return locked;
}

void expect_found(CredentialStore& store, std::string_view account, std::string_view secret) {
  const auto read = store.read(account);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, std::optional<std::string>(secret)) << account;
}

void expect_absent(CredentialStore& store, std::string_view account) {
  const auto read = store.read(account);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, std::nullopt) << account;
}

// Inside the child's private session.
void exercise_real_secret_service() {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const char* program = std::getenv(kKeyringDaemonVariable);
  ASSERT_NE(program, nullptr);
  KeyringDaemon keyring;
  ASSERT_TRUE(keyring.start(program));
  ASSERT_TRUE(wait_for_secret_service(true)) << "the keyring daemon did not come up";

  const std::string device_account = lan_key_account(kAccountKey);
  SecretCredentialStore store(10s);
  expect_absent(store, kSavedLoginAccount);
  EXPECT_TRUE(store.remove(kSavedLoginAccount));

  const fs::path keyring_file =
      fs::path(std::getenv("XDG_DATA_HOME")) / "keyrings" / "login.keyring";
  const std::string keyring_before = test::read_file(keyring_file);

  ASSERT_TRUE(store.write(kSavedLoginAccount, kLogin));
  ASSERT_TRUE(store.write(device_account, kDeviceKey));
  expect_found(store, kSavedLoginAccount, kLogin);
  expect_found(store, device_account, kDeviceKey);
  expect_absent(store, lan_key_account(std::string(64, '0')));

  // Written to the default collection, which the daemon keeps on disk, encrypted.
  EXPECT_TRUE(test::wait_for([&] { return test::read_file(keyring_file) != keyring_before; }, 5s));
  const std::string keyring_after = test::read_file(keyring_file);
  EXPECT_EQ(keyring_after.find("tok-7Yq2"), std::string::npos);
  EXPECT_EQ(keyring_after.find("BEGIN PRIVATE KEY"), std::string::npos);

  ASSERT_TRUE(store.write(kSavedLoginAccount, kLoginAfterSignIn));
  expect_found(store, kSavedLoginAccount, kLoginAfterSignIn);
  expect_found(store, device_account, kDeviceKey);

  ASSERT_TRUE(store.remove(kSavedLoginAccount));
  expect_absent(store, kSavedLoginAccount);
  EXPECT_TRUE(store.remove(kSavedLoginAccount));
  expect_found(store, device_account, kDeviceKey);

  // Calls from several threads at once, as from the blocking pool, each see their own entry.
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string account = lan_key_account(std::string(64, static_cast<char>('1' + t)));
      for (int round = 0; round < 5; ++round) {
        const std::string secret = fmt::format("key {} round {}", t, round);
        EXPECT_TRUE(store.write(account, secret));
        expect_found(store, account, secret);
      }
      EXPECT_TRUE(store.remove(account));
    });
  }
  for (auto& thread : threads) thread.join();

  // A locked keyring that cannot be unlocked here (no one answers the prompt) is a failure,
  // never an absent entry, and a removal through it does not claim success.
  ASSERT_TRUE(lock_default_collection());
  SecretCredentialStore impatient(2s);
  const auto is_locked_failure = [](const auto& result) {
    return !result && (result.error().text() == "the credential store is locked" ||
                       result.error().text() == "the credential store did not answer in time");
  };
  const auto locked_read = impatient.read(device_account);
  EXPECT_TRUE(is_locked_failure(locked_read))
      << (locked_read ? (*locked_read ? "read as found" : "read as absent")
                      : locked_read.error().text());
  const auto locked_remove = impatient.remove(device_account);
  EXPECT_TRUE(is_locked_failure(locked_remove))
      << (locked_remove ? "removed" : locked_remove.error().text());

  // The device key outlives the daemon: a new one, unlocked again, gives it back.
  keyring.stop();
  ASSERT_TRUE(wait_for_secret_service(false));
  ASSERT_TRUE(keyring.start(program));
  ASSERT_TRUE(wait_for_secret_service(true)) << "the keyring daemon did not come back";
  SecretCredentialStore after_restart(10s);
  expect_found(after_restart, device_account, kDeviceKey);
  ASSERT_TRUE(after_restart.remove(device_account));
  expect_absent(after_restart, device_account);
}

// Inside a child whose session bus accepts the connection and never says a word.
void exercise_stalled_bus() {
  constexpr auto kDeadline = 300ms;
  constexpr auto kBound = 5s;
  SecretCredentialStore store(kDeadline);
  const auto timed = [&](const auto& call) {
    const auto started = std::chrono::steady_clock::now();
    auto result = call();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
    return result;
  };

  const auto read = timed([&] { return store.read(kSavedLoginAccount); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "the credential store did not answer in time");
  const auto write = timed([&] { return store.write(kSavedLoginAccount, kLogin); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "the credential store did not answer in time");
  const auto remove = timed([&] { return store.remove(kSavedLoginAccount); });
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text(), "the credential store did not answer in time");
  EXPECT_EQ(write.error().text().find("tok-7Yq2"), std::string::npos);
}

fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

TEST(SecretCredentialStore, KeepsEntriesInARealSecretService) {
  if (const auto mode = child_mode()) {
    if (*mode == kModeSession) exercise_real_secret_service();
    return;
  }
  const auto dbus_run_session = find_program("dbus-run-session");
  const auto keyring_daemon = find_program("gnome-keyring-daemon");
  if (!dbus_run_session || !keyring_daemon) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
  }
  test::Sandbox sandbox;
  auto env = private_home(sandbox);
  env.push_back(std::string(kChildModeVariable) + "=" + std::string(kModeSession));
  env.push_back(std::string(kKeyringDaemonVariable) + "=" + keyring_daemon->string());

  const auto run = run_bounded({dbus_run_session->string(), "--", this_program().string(),
                                "--gtest_filter=" + current_test_name(), "--gtest_color=no"},
                               child_environment(env), sandbox / "child.log", kChildLimit);
  expect_child_passed(run);
}

TEST(SecretCredentialStore, FailsWithinItsDeadlineWhenTheBusNeverAnswers) {
  if (const auto mode = child_mode()) {
    if (*mode == kModeStalledBus) exercise_stalled_bus();
    return;
  }
  test::Sandbox sandbox;
  // A listening socket that nobody accepts from: connecting works, the greeting never comes.
  const fs::path socket_path = sandbox / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  auto env = private_home(sandbox);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path.string());
  env.push_back(std::string(kChildModeVariable) + "=" + std::string(kModeStalledBus));
  const auto run = run_bounded(
      {this_program().string(), "--gtest_filter=" + current_test_name(), "--gtest_color=no"},
      child_environment(env), sandbox / "child.log", kChildLimit);
  ::close(listener);
  expect_child_passed(run);
}

}  // namespace
}  // namespace vessly::platform

#else

TEST(SecretCredentialStore, KeepsEntriesInARealSecretService) {
  GTEST_SKIP() << "built without the Secret Service backend";
}

#endif

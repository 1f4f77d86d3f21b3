#pragma once

// What the session suites share: a shell that records what it was told, LAN tasks that record
// how they were started, a runtime thread with a blocking pool, and `Runtime`s made over a
// sandbox with an in-memory credential store. Also counters of the process's open files and
// threads.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "src/app/events.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/lan/lan_tasks.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

// The shell as a test sees it: every event and notification, in order.
class FakeShell final : public app::ShellEvents {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (on_emit) on_emit(event);
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), payload});
  }
  // Runs on the emitting thread before an event is recorded; set before the runtime starts.
  std::function<void(std::string_view)> on_emit;
  void show_notification(const app::DesktopNotification& notification) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::vector<Event> found;
    for (auto& event : events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  std::vector<app::DesktopNotification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<app::DesktopNotification> notifications_;
};

// What the LAN runtime task was handed, and what it saw once the start signal fired.
struct LanTaskRecord {
  std::string device_id;
  std::string device_key;
  lan::LanKeyState key_state = lan::LanKeyState::store_failed;
  bool force_enrollment = false;
  bool suspension_lifted = false;
  std::optional<lan::PublicIdentity> identity;
  std::string session_fingerprint;
  // Whether, once started, the task found its own runtime published in the session slot.
  bool published_when_started = false;
};

// LAN tasks that record their inputs and then run no LAN services.
// Made with std::make_shared: the tasks hold it.
// The LAN tasks of a runtime whose test is about something else: a LAN runtime that asks the
// server nothing and runs no services, and the item notifier.
inline std::shared_ptr<const lan::LanTaskSeams> quiet_lan_tasks() {
  return std::make_shared<const lan::LanTaskSeams>(lan::idle_lan_tasks());
}

class RecordingLanTasks : public std::enable_shared_from_this<RecordingLanTasks> {
 public:
  std::shared_ptr<const lan::LanTaskSeams> seams() {
    lan::LanTaskSeams seams;
    seams.run_lan_runtime = [self = shared_from_this()](lan::LanRuntimeInputs inputs,
                                                        CancellationToken task) {
      return run(self, std::move(inputs), std::move(task));
    };
    seams.notify_lan_item_received = &lan::notify_lan_item_received;
    return std::make_shared<const lan::LanTaskSeams>(std::move(seams));
  }

  std::vector<LanTaskRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t spawned() const { return spawned_.load(); }
  std::size_t started() const { return started_.load(); }

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<RecordingLanTasks> self,
                                          lan::LanRuntimeInputs inputs,
                                          CancellationToken task) {
    self->spawned_ += 1;
    LanTaskRecord record;
    record.device_id = inputs.device_id;
    record.device_key = inputs.device_key;
    record.key_state = inputs.key_state;
    record.force_enrollment = inputs.force_enrollment;
    record.suspension_lifted = inputs.suspension_lifted;
    record.identity = inputs.identity;
    record.session_fingerprint = inputs.session_fingerprint;
    Result<void> started = co_await lan::wait_for_start_signal(inputs.start_signal, task);
    if (started) {
      std::shared_ptr<session::LiveRuntime> live = co_await inputs.app->session_runtime();
      record.published_when_started = live && live->lan.start_signal == inputs.start_signal;
      self->started_ += 1;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->records_.push_back(record);
    }
    if (!started) co_return;
    co_await lan::idle_lan_runtime(std::move(inputs), std::move(task));
  }

  mutable std::mutex mutex_;
  std::vector<LanTaskRecord> records_;
  std::atomic<std::size_t> spawned_{0};
  std::atomic<std::size_t> started_{0};
};

// The account value the server would describe.
inline nlohmann::json account_value(const std::string& id, const std::string& username = "alice") {
  nlohmann::json user = nlohmann::json::object();
  user["id"] = id;
  user["username"] = username;
  user["admin"] = false;
  return user;
}

// Entries of a directory ("." and ".." left out); -1 when it cannot be read.
inline int count_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// Open file descriptors and threads of this process.
inline int open_file_count() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// A runtime thread, a blocking pool, a sandbox and runtimes over them. Each runtime made here
// is stopped at the end of the test, before the thread goes.
class SessionFixture : public ::testing::Test {
 protected:
  // Where a runtime keeps its files: "data", "config" and "cache" below `root`. Without
  // `lan_tasks` the runtime's LAN side stays quiet.
  std::shared_ptr<app::Runtime> make_runtime(
      const std::filesystem::path& root,
      std::shared_ptr<platform::FakeCredentialStore> store = nullptr,
      std::shared_ptr<const lan::LanTaskSeams> lan_tasks = nullptr) {
    return make_runtime_with(app::AppPaths::under(root), std::move(store), std::move(lan_tasks));
  }

  std::shared_ptr<app::Runtime> make_runtime_with(
      app::AppPaths paths, std::shared_ptr<platform::FakeCredentialStore> store = nullptr,
      std::shared_ptr<const lan::LanTaskSeams> lan_tasks = nullptr) {
    app::RuntimeEnvironment env;
    env.paths = std::move(paths);
    env.credentials = store ? std::move(store) : store_;
    env.shell = shell_;
    env.blocking = blocking_;
    env.interfaces = std::make_shared<lan::NoInterfaceProvider>();
    env.lan_tasks = lan_tasks ? std::move(lan_tasks) : quiet_lan_tasks();
    if (customize_environment) customize_environment(env);
    auto runtime = app::Runtime::create(std::move(env));
    runtimes_.push_back(runtime);
    return runtime;
  }

  std::shared_ptr<app::Runtime> make_runtime() { return make_runtime(sandbox_.path()); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return thread_.block_on(std::move(task));
  }

  // Signs `user` in on `server` without an account server: the start does not talk to it.
  Result<session::SessionInfo> start(app::Runtime& app, const std::string& server,
                                     const std::string& token, const nlohmann::json& user,
                                     bool remembered = true, bool new_sign_in = true) {
    return run(session::start_runtime(app, server, token, user, remembered, new_sign_in));
  }

  std::shared_ptr<session::LiveRuntime> live(app::Runtime& app) {
    return run(app.session_runtime());
  }

  void stop(app::Runtime& app) { run(session::stop_session_runtime(app)); }

  void TearDown() override {
    for (auto& runtime : runtimes_) stop(*runtime);
    runtimes_.clear();
  }

  // Declared first: it goes last, after every runtime and the pool.
  RuntimeThread thread_;
  Sandbox sandbox_;
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(4);
  std::shared_ptr<platform::FakeCredentialStore> store_ =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::vector<std::shared_ptr<app::Runtime>> runtimes_;
  // Applied to every environment made here before its runtime is created.
  std::function<void(app::RuntimeEnvironment&)> customize_environment;
  // A server address that nothing needs to answer.
  const std::string server_ = "http://127.0.0.1:9";
  const std::string user_id_ = new_uuid_v4();
};

}  // namespace vessly::test

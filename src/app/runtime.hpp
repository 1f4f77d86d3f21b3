#pragma once

// `Runtime`: the application state, one per process (the shell makes it before any command or
// task runs). It holds the session slot with the signed-in runtime, the settings, the session
// lock that keeps restore, sign-in and sign-out apart, and the two texts that the shell keeps
// for the interface (the item of a clicked notification and the notice of a failed send). It
// also carries what the process gives the signed-in runtime to work with: the directories,
// the credential store, the shell's events, the blocking pool, the clock and the network
// interfaces the LAN side may use. Because all of that is injected, two runtimes can run side
// by side in one test process.
//
// Locks nest in this order: the session lock, then the session slot's lock (held only to
// exchange or copy the handle, never across other waiting). The slot and the settings are
// used on the runtime thread only; the two pending texts may be set from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/api/http_client.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/rwlock.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/semaphore.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "src/app/events.hpp"
#include "src/app/paths.hpp"
#include "src/app/settings.hpp"
#include "src/platform/clipboard.hpp"
#include "src/platform/credential_store.hpp"
#include "src/platform/ui_thread.hpp"

namespace vessly::session {
struct LiveRuntime;
}  // namespace vessly::session

namespace vessly::lan {
struct LanTaskSeams;
}  // namespace vessly::lan

namespace vessly::app {

// What the process hands its `Runtime`.
struct RuntimeEnvironment {
  AppPaths paths = AppPaths::from_process_environment();
  std::shared_ptr<platform::CredentialStore> credentials;
  // The shell's events and notifications; a silent shell when none is given.
  std::shared_ptr<ShellEvents> shell;
  // Threads for blocking calls (file syncs, credential-store calls, key generation). Must
  // outlive every signed-in runtime, which the pool's stores use too.
  std::shared_ptr<BlockingPool> blocking;
  // The clock of the temporary store, the coordinator, the pools and the preview sweep.
  Clock* clock = &real_clock();
  // The account-server client's limits (the product keeps the defaults).
  http::ClientSettings http;
  // Where the LAN side learns of the network interfaces it may use. None: the program's own,
  // as its environment settings narrow them. Tests that do not run in network namespaces of
  // their own hand in one that lists nothing.
  std::shared_ptr<const lan::InterfaceProvider> interfaces;
  // The two LAN tasks that the runtime start spawns; none: the program's own LAN runtime.
  std::shared_ptr<const lan::LanTaskSeams> lan_tasks;

  // The desktop's clipboard and the UI thread it belongs to. Without both, every clipboard
  // operation answers that this system's clipboard is not supported.
  std::shared_ptr<platform::UiThread> ui;
  std::shared_ptr<platform::Clipboard> clipboard;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // A runtime with an empty session slot, default settings and no pending texts. Missing
  // parts of `environment` get their defaults (a silent shell, a new blocking pool, the
  // interfaces the process environment allows); a missing credential store is a programmer
  // error.
  static std::shared_ptr<Runtime> create(RuntimeEnvironment environment);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  const AppPaths& paths() const noexcept { return env_.paths; }
  platform::CredentialStore& credentials() const noexcept { return *env_.credentials; }
  const std::shared_ptr<platform::CredentialStore>& credentials_handle() const noexcept {
    return env_.credentials;
  }
  ShellEvents& shell() const noexcept { return *env_.shell; }
  BlockingPool& blocking() const noexcept { return *env_.blocking; }
  Clock& clock() const noexcept { return *env_.clock; }
  const http::ClientSettings& http_settings() const noexcept { return env_.http; }
  const std::shared_ptr<const lan::InterfaceProvider>& interfaces() const noexcept {
    return env_.interfaces;
  }
  // The LAN tasks given, or null for the program's own.
  const lan::LanTaskSeams* lan_tasks() const noexcept { return env_.lan_tasks.get(); }

  // --- The session slot ---

  // A copy of the handle in the slot (empty when nobody is signed in), taken under the read
  // lock.
  boost::asio::awaitable<std::shared_ptr<session::LiveRuntime>> session_runtime();
  // The slot's read lock with the handle in it, for work that must finish before the slot can
  // change (a sign-out or sign-in waits for the guard to go).
  struct SlotReading {
    AsyncRwLock::ReadGuard guard;
    std::shared_ptr<session::LiveRuntime> runtime;
  };
  boost::asio::awaitable<SlotReading> read_session_slot();
  // Puts `next` into the slot under the write lock and returns what was there.
  boost::asio::awaitable<std::shared_ptr<session::LiveRuntime>> exchange_session_runtime(
      std::shared_ptr<session::LiveRuntime> next);

  // --- Settings ---

  boost::asio::awaitable<Settings> settings();
  boost::asio::awaitable<void> replace_settings(Settings settings);

  // --- The session lock: guards nothing, held by restore, sign-in and sign-out ---

  AsyncMutex& session_lock() noexcept { return session_lock_; }

  // --- Texts kept for the interface ---

  // The item id of a clicked desktop notification.
  void set_pending_item_id(std::string item_id);
  std::optional<std::string> take_pending_item_id();
  // The text of a failed send started outside the window; a newer one replaces an older one.
  void set_pending_notice(std::string notice);
  std::optional<std::string> take_pending_notice();
  // Clears both (the stop of a signed-in runtime does).
  void clear_pending_texts();

  // --- Desktop integrations (runtime thread) ---

  // The UI thread and the clipboard; both null when none was given.
  platform::UiThread* ui() const noexcept { return env_.clipboard ? env_.ui.get() : nullptr; }
  std::shared_ptr<platform::Clipboard> clipboard() const noexcept {
    return env_.ui ? env_.clipboard : nullptr;
  }
  // Held by each clipboard operation for as long as it reads or writes the clipboard, so that
  // no two of them overlap.
  AsyncMutex& clipboard_lock() noexcept { return clipboard_lock_; }
  // One permit, held by the batch of dropped files being queued.
  Semaphore& drop_batch_gate() noexcept { return drop_batch_gate_; }
  // A copy of the handle in the slot without waiting: nothing while the slot is held for
  // writing (a sign-in or sign-out exchanging it), an empty handle when nobody is signed in.
  std::optional<std::shared_ptr<session::LiveRuntime>> try_session_runtime();

 private:
  explicit Runtime(RuntimeEnvironment environment);

  RuntimeEnvironment env_;

  AsyncRwLock slot_lock_;
  std::shared_ptr<session::LiveRuntime> slot_;  // guarded by slot_lock_

  AsyncRwLock settings_lock_;
  Settings settings_;  // guarded by settings_lock_

  AsyncMutex session_lock_;

  std::mutex pending_item_mutex_;
  std::optional<std::string> pending_item_id_;
  std::mutex pending_notice_mutex_;
  std::optional<std::string> pending_notice_;

  AsyncMutex clipboard_lock_;
  Semaphore drop_batch_gate_{1};
};

}  // namespace vessly::app

#pragma once

// The two LAN tasks that every runtime start spawns, and what each is handed. Both wait for
// the start signal before they do anything, which the start fires only once the new runtime
// is published, so that nothing of the LAN side ever runs for a start that failed.
//
// - The LAN runtime task keeps the device's part in the local network alive for the session.
//   It is handed the device key together with how the start came by it, so that it can force
//   a new enrollment when the key is new while an enrollment exists, or when the stored key
//   does not belong to the stored certificate; with no key at all (the store could not be
//   read) it runs no LAN services this session.
// - The LAN item notifier tells the interface about transfers that arrived over the LAN.
//
// The tasks are injected through `LanTaskSeams`, so that tests can replace or watch them;
// `program_lan_tasks` gives the program's own (lan_runtime.hpp).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/outbox/outbox.hpp"
#include "src/lan/identity_files.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::app {
class Runtime;
}

namespace vessly::lan {

// The desktop notification of a transfer received over the LAN.
inline constexpr char kLanNotificationTitle[] = "Vessly";
inline constexpr char kLanNotificationBody[] = "收到一条局域网内容，点击查看";

struct LanRuntimeInputs {
  LanRuntimeInputs(std::shared_ptr<app::Runtime> app_, outbox::Outbox outbox_,
                   std::shared_ptr<Coordinator> coordinator_)
      : app(std::move(app_)), outbox(std::move(outbox_)), coordinator(std::move(coordinator_)) {}

  std::shared_ptr<app::Runtime> app;
  outbox::Outbox outbox;
  // This installation's id, the device's id on the account.
  std::string device_id;
  // The device key as PKCS#8 PEM text; empty when the store could not be read (`key_state`
  // store_failed).
  std::string device_key;
  LanKeyState key_state = LanKeyState::store_failed;
  // The stored enrollment cannot serve this key: enroll again before using the identity.
  bool force_enrollment = false;
  // `lan-identity.json` of the account data directory, and what it held at start.
  std::filesystem::path identity_path;
  std::optional<PublicIdentity> identity;
  // Lower-case hexadecimal SHA-256 of the session token.
  std::string session_fingerprint;
  // `lan-suspended` of the account data directory.
  std::filesystem::path suspension_marker;
  // Whether the start lifted the LAN suspension (a new sign-in, or another session's identity).
  bool suspension_lifted = false;
  CancellationToken start_signal;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<LanServicesSlot> services;
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<Coordinator> coordinator;
  // Whether the runtime in the application's session slot is still this session's (same
  // server address and token).
  std::function<boost::asio::awaitable<bool>()> session_is_current;
};

struct LanNotifierInputs {
  LanNotifierInputs(std::shared_ptr<app::Runtime> app_, outbox::Outbox outbox_,
                    std::shared_ptr<Coordinator> coordinator_)
      : app(std::move(app_)), outbox(std::move(outbox_)), coordinator(std::move(coordinator_)) {}

  std::shared_ptr<app::Runtime> app;
  outbox::Outbox outbox;
  CancellationToken start_signal;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<Coordinator> coordinator;
  // The LAN transfers already received when the runtime started: never announced.
  std::set<std::string> announced;
};

// Each task gets its inputs and its own token, which the stop of the runtime's tasks cancels.
// A seam is a plain function that returns the task's coroutine (never a coroutine lambda with
// captures); the coroutine must own what it uses.
struct LanTaskSeams {
  std::function<boost::asio::awaitable<void>(LanRuntimeInputs, CancellationToken)> run_lan_runtime;
  std::function<boost::asio::awaitable<void>(LanNotifierInputs, CancellationToken)>
      notify_lan_item_received;
};

// The program's LAN tasks: the LAN runtime with its services, and the item notifier.
LanTaskSeams program_lan_tasks();

// A LAN side that stays off: the LAN runtime task below and the item notifier, for runtimes
// whose LAN links are set up by hand.
LanTaskSeams idle_lan_tasks();

// A LAN runtime task that runs no LAN services: waits for the start signal, then for the
// end of the session (the stop flag with its task's cancellation, or the session token).
boost::asio::awaitable<void> idle_lan_runtime(LanRuntimeInputs inputs, CancellationToken task);

// The LAN item notifier: after the start signal, each time the coordinator's LAN-received
// notifier wakes it, emits "content-changed" with {} and shows one desktop notification per
// newly received LAN transfer while notifications are switched on (a transfer received while
// they are off is counted as announced all the same). A wake given while it is busy starts
// its next round at once. Ends when it is woken after the stop flag was set, or when the
// session token or its task's token is cancelled.
boost::asio::awaitable<void> notify_lan_item_received(LanNotifierInputs inputs,
                                                      CancellationToken task);

// Waits until `start_signal` fires; "CANCELLED" when `task` is cancelled first (looked at
// first).
boost::asio::awaitable<Result<void>> wait_for_start_signal(CancellationToken start_signal,
                                                           CancellationToken task);

}  // namespace vessly::lan

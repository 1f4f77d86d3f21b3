#pragma once

// Start and stop of the signed-in runtime, and the one gate through which every command, loop
// and integration reaches it.
//
// `start_runtime` builds the runtime of one account in a fixed order: the account data
// directory, the server session, the coordinator with the temporary store, the outbox, the
// repair of temporary sends that the last exit cut off, the sync state, then the LAN side;
// only after all of that succeeded does it publish the runtime and let the LAN tasks begin.
// A failed start publishes nothing and leaves no task running (directories and files it
// created stay). Sign-in and restore are its only callers, and they stop a previous runtime
// first; sign-in and sign-out are the only callers of `stop_session_runtime`. All three hold
// the session lock, so no two starts or stops overlap.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/runtime.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_info.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::session {

// The start refuses an account value without a text `id`.
inline constexpr char kTextAccountInvalid[] = "账号信息无效";
// The gate's answers: nobody signed in, and a session that has ended.
inline constexpr char kTextSignInFirst[] = "请先登录";
inline constexpr char kTextSessionEnded[] = "登录已失效，请重新登录";

// Starts the runtime of `user` on `server` with `token` and publishes it in the session slot.
// `remembered` says whether the saved login is in the credential store; `new_sign_in` is true
// right after a sign-in (it lifts the LAN suspension whatever the identity file says). Fails
// with "账号信息无效", the path resolver's, the address check's, the UUID check's, the file
// system's or database's, the installation id's, or the key generator's text.
boost::asio::awaitable<Result<SessionInfo>> start_runtime(app::Runtime& app, std::string server,
                                                          std::string token, nlohmann::json user,
                                                          bool remembered, bool new_sign_in);

// Takes the runtime out of the slot, deletes every preview copy, stops the runtime's LAN tasks
// and its outbox (waiting for running passes and enqueues), and clears the pending item id and
// notice. With nobody signed in only the sweep and the clearing happen. Never fails.
boost::asio::awaitable<void> stop_session_runtime(app::Runtime& app);

// The live runtime, or kTextSignInFirst when the slot is empty, or kTextSessionEnded when its
// session has ended (it stays in the slot, stopped, until a sign-out or a new sign-in).
boost::asio::awaitable<Result<std::shared_ptr<LiveRuntime>>> current_runtime(app::Runtime& app);

// Finishes temporary sends that were delivered before the last exit but not yet marked sent:
// attaches `coordinator` to the outbox, then for every open temporary task whose transfer has
// a delivery record retires the local transfer by that delivery, marks the task sent and
// settles the delivery. A task without a record is left to the outbox. The first error ends
// it; tasks already handled stay handled.
boost::asio::awaitable<Result<void>> reconcile_temporary_tasks(
    outbox::Outbox outbox, std::shared_ptr<Coordinator> coordinator);

// What the LAN step of the start gives back.
struct LanLaunch {
  lan::LanServiceHandles handles;
  // The LAN warning when the device key is not in the credential store.
  std::optional<std::string> warning;
};

// The LAN step of the start: the installation id, the stored identity, the lifting of the
// suspension, the device key, then the two LAN tasks spawned (both waiting for the start
// signal in `handles`). `account_dir` is the account data directory, `key_name` the account
// fingerprint.
boost::asio::awaitable<Result<LanLaunch>> launch_lan_runtime(
    app::Runtime& app, outbox::Outbox outbox, std::shared_ptr<Coordinator> coordinator,
    std::filesystem::path account_dir, std::string key_name, bool new_sign_in);

}  // namespace vessly::session

#include "src/session/session_runtime.hpp"

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/runtime.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/account_databases.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "src/app/paths.hpp"
#include "src/app/preview_cache.hpp"
#include "src/lan/identity_files.hpp"
#include "src/lan/lan_tasks.hpp"
#include "src/session/saved_login.hpp"
#include "src/session/session_expiry.hpp"

namespace vessly::session {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOpenTemporaryTasksSql =
    "SELECT id,transfer_id FROM tasks WHERE temporary=1 AND state NOT IN ('sent','cancelled')";

// The clock of the temporary store and the coordinator: whole Unix seconds of the system time,
// 0 before 1970.
UnixSecondsClock system_seconds(Clock& clock) {
  return [clock = &clock] { return clock->unix_seconds_or_zero(); };
}

struct OpenTemporaryTask {
  std::string id;
  std::optional<std::string> transfer_id;
};

auto open_temporary_tasks_job() {
  return [](db::Connection& conn) -> Result<std::vector<OpenTemporaryTask>> {
    std::vector<OpenTemporaryTask> rows;
    auto read = conn.query(kOpenTemporaryTasksSql, {}, [&rows](db::Statement& row) {
      rows.push_back(OpenTemporaryTask{row.column_text(0), row.column_optional_text(1)});
    });
    if (!read) return read.error();
    return rows;
  };
}

// What the LAN step reads of the identity files, and whether it lifted the suspension.
struct IdentityAtStart {
  std::optional<lan::PublicIdentity> identity;
  bool suspension_lifted = false;
};

// Reads `lan-identity.json` (missing, unreadable or invalid: no identity) and, when the
// suspension is lifted, deletes `lan-suspended`, ignoring every failure of the deletion.
auto identity_at_start_job(std::filesystem::path account_dir, std::string fingerprint,
                           bool new_sign_in) {
  return [account_dir = std::move(account_dir), fingerprint = std::move(fingerprint), new_sign_in] {
    IdentityAtStart result;
    result.identity = lan::read_public_identity(lan::lan_identity_path(account_dir));
    result.suspension_lifted =
        lan::lan_suspension_lifted(new_sign_in, result.identity, fingerprint);
    if (result.suspension_lifted) {
      lan::remove_lan_suspended_marker(lan::lan_suspended_path(account_dir));
    }
    return result;
  };
}

// The LAN tasks the runtime was given, or the program's.
lan::LanTaskSeams lan_tasks_of(const app::Runtime& app) {
  if (const lan::LanTaskSeams* given = app.lan_tasks()) return *given;
  return lan::program_lan_tasks();
}

boost::asio::awaitable<bool> session_still_current(std::shared_ptr<app::Runtime> app,
                                                   api::ServerSession session) {
  co_return co_await session_is_current(*app, std::move(session));
}

// Spawns the LAN runtime task with its inputs; it waits for the start signal in `handles`.
TaskHandle spawn_lan_runtime_task(app::Runtime& app, const asio::any_io_executor& ex,
                                  const outbox::Outbox& outbox,
                                  const std::shared_ptr<Coordinator>& coordinator,
                                  std::string device_id, const lan::DeviceKey& key,
                                  const std::filesystem::path& account_dir,
                                  const IdentityAtStart& at_start, const std::string& fingerprint,
                                  const lan::LanServiceHandles& handles) {
  lan::LanRuntimeInputs inputs(app.shared_from_this(), outbox, coordinator);
  inputs.device_id = std::move(device_id);
  inputs.device_key = key.pem;
  inputs.key_state = key.state;
  inputs.force_enrollment = key.force_enrollment;
  inputs.identity_path = lan::lan_identity_path(account_dir);
  inputs.identity = at_start.identity;
  inputs.session_fingerprint = fingerprint;
  inputs.suspension_marker = handles.suspension_marker;
  inputs.suspension_lifted = at_start.suspension_lifted;
  inputs.start_signal = handles.start_signal;
  inputs.stop_flag = handles.stop_flag;
  inputs.services = handles.services;
  inputs.ready = handles.ready;
  inputs.session_is_current =
      std::bind_front(&session_still_current, app.shared_from_this(), outbox.session());
  auto make = [seam = lan_tasks_of(app).run_lan_runtime,
               inputs = std::move(inputs)](CancellationToken task) mutable {
    return seam(std::move(inputs), std::move(task));
  };
  return TaskHandle::spawn(ex, CancellationToken(), std::move(make));
}

// Spawns the LAN item notifier; it waits for the start signal in `handles`.
TaskHandle spawn_lan_notifier_task(app::Runtime& app, const asio::any_io_executor& ex,
                                   const outbox::Outbox& outbox,
                                   const std::shared_ptr<Coordinator>& coordinator,
                                   const lan::LanServiceHandles& handles,
                                   std::set<std::string> announced) {
  lan::LanNotifierInputs inputs(app.shared_from_this(), outbox, coordinator);
  inputs.start_signal = handles.start_signal;
  inputs.stop_flag = handles.stop_flag;
  inputs.announced = std::move(announced);
  auto make = [seam = lan_tasks_of(app).notify_lan_item_received,
               inputs = std::move(inputs)](CancellationToken task) mutable {
    return seam(std::move(inputs), std::move(task));
  };
  return TaskHandle::spawn(ex, CancellationToken(), std::move(make));
}

SessionInfo build_session_info(std::string server, nlohmann::json user, bool remembered,
                               const std::optional<std::string>& lan_warning) {
  SessionInfo info;
  info.server = std::move(server);
  info.user = std::move(user);
  info.remembered = remembered;
  // A login that was not saved outweighs the LAN warning: it is the one the user must act on.
  if (remembered) {
    info.warning = lan_warning;
  } else {
    info.warning = std::string(kTextLoginNotSaved);
  }
  return info;
}

}  // namespace

boost::asio::awaitable<Result<void>> reconcile_temporary_tasks(
    outbox::Outbox outbox, std::shared_ptr<Coordinator> coordinator) {
  co_await outbox.coordinator().attach(coordinator);

  auto job = open_temporary_tasks_job();
  Result<std::vector<OpenTemporaryTask>> rows = co_await outbox.pool().run(std::move(job));
  if (!rows) co_return rows.error();

  for (const OpenTemporaryTask& row : *rows) {
    if (!row.transfer_id) continue;
    const std::string& transfer_id = *row.transfer_id;
    Result<std::optional<DeliveryRoute>> route = co_await coordinator->delivery_route(transfer_id);
    if (!route) co_return route.error();
    // Not delivered yet: the outbox works the task again.
    if (!*route) continue;

    Result<void> retired = co_await coordinator->retire_outgoing_transfer(
        (*route)->expires_at, transfer_id, (*route)->route);
    if (!retired) co_return retired.error();
    Result<void> sent = co_await outbox::mark_task_sent(outbox, row.id);
    if (!sent) co_return sent.error();
    Result<void> settled = co_await coordinator->settle_delivery(transfer_id);
    if (!settled) co_return settled.error();
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<LanLaunch>> launch_lan_runtime(
    app::Runtime& app, outbox::Outbox outbox, std::shared_ptr<Coordinator> coordinator,
    std::filesystem::path account_dir, std::string key_name, bool new_sign_in) {
  // The device id: this installation's id, shared by every account.
  Result<std::filesystem::path> data_dir = app.paths().data_dir();
  if (!data_dir) co_return data_dir.error();
  Result<std::string> device_id = co_await lan::load_installation_id(app.blocking(), *data_dir);
  if (!device_id) co_return device_id.error();

  const std::string fingerprint = lan::session_fingerprint(outbox.session().token);
  auto identity_job = identity_at_start_job(account_dir, fingerprint, new_sign_in);
  Result<IdentityAtStart> at_start = co_await blocking(app.blocking(), std::move(identity_job));
  if (!at_start) co_return at_start.error();

  // A key store that cannot be read gives no key (a new one could orphan the stored one); only
  // a missing entry makes a new key.
  Result<lan::DeviceKey> key = co_await lan::prepare_device_key(
      app.blocking(), app.credentials_handle(), key_name, at_start->identity);
  if (!key) co_return key.error();

  LanLaunch launch;
  if (const auto warning = lan::lan_key_warning(*key)) launch.warning = std::string(*warning);
  lan::LanServiceHandles& handles = launch.handles;
  handles.suspension_marker = lan::lan_suspended_path(account_dir);
  handles.coordinator = coordinator;

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  handles.runtime_task = spawn_lan_runtime_task(app, ex, outbox, coordinator, std::move(*device_id),
                                                *key, account_dir, *at_start, fingerprint, handles);

  // The LAN transfers already received are never announced again; a failure gives none.
  std::set<std::string> announced;
  Result<std::vector<std::string>> received =
      co_await coordinator->temporary().received_lan_transfer_ids();
  if (received) announced.insert(received->begin(), received->end());

  handles.notifier_task =
      spawn_lan_notifier_task(app, ex, outbox, coordinator, handles, std::move(announced));

  co_return launch;
}

boost::asio::awaitable<Result<SessionInfo>> start_runtime(app::Runtime& app, std::string server,
                                                          std::string token, nlohmann::json user,
                                                          bool remembered, bool new_sign_in) {
  const std::optional<std::string> user_id = user_id_text(user);
  if (!user_id) co_return Error(kTextAccountInvalid);

  // Nothing is created yet: the coordinator checks the id before it makes the directory.
  Result<std::filesystem::path> account_dir = app.paths().account_data_dir(server, *user_id);
  if (!account_dir) co_return account_dir.error();
  const std::string account_key = app::account_fingerprint(server, *user_id);

  Result<api::ServerSession> session = api::validate_server_url(server, token, app.http_settings());
  if (!session) co_return session.error();

  UnixSecondsClock seconds = system_seconds(app.clock());
  Result<std::shared_ptr<Coordinator>> coordinator = co_await open_coordinator(
      *account_dir, *user_id, *session, std::move(seconds), app.blocking(), app.clock());
  if (!coordinator) co_return coordinator.error();

  Result<outbox::Outbox> outbox =
      co_await outbox::open_outbox(*account_dir, *session, app.clock(), app.blocking());
  if (!outbox) co_return outbox.error();

  Result<void> reconciled = co_await reconcile_temporary_tasks(*outbox, *coordinator);
  if (!reconciled) co_return reconciled.error();

  Result<db::SyncState> sync = co_await db::open_sync_state(*account_dir, app.clock());
  if (!sync) co_return sync.error();

  Result<LanLaunch> lan = co_await launch_lan_runtime(app, *outbox, *coordinator, *account_dir,
                                                      account_key, new_sign_in);
  if (!lan) co_return lan.error();

  SessionInfo info =
      build_session_info(std::move(server), std::move(user), remembered, lan->warning);
  auto live =
      std::make_shared<LiveRuntime>(std::move(*outbox), info, lan->handles, std::move(*sync),
                                    std::move(*coordinator), std::move(*account_dir));
  // A runtime that was in the slot is only let go here: the callers stop it first.
  std::shared_ptr<LiveRuntime> previous = co_await app.exchange_session_runtime(live);
  previous.reset();

  // From now on the LAN tasks run.
  live->lan.start_signal.cancel();
  co_return info;
}

boost::asio::awaitable<void> stop_session_runtime(app::Runtime& app) {
  std::shared_ptr<LiveRuntime> live = co_await app.exchange_session_runtime(nullptr);

  co_await app::sweep_preview_cache(app.blocking(), app.paths(), true, app.clock());

  if (live) {
    co_await stop_runtime_tasks(live->lan);
    co_await outbox::stop_outbox(live->outbox);
    live.reset();
  }
  app.clear_pending_texts();
}

boost::asio::awaitable<Result<std::shared_ptr<LiveRuntime>>> current_runtime(app::Runtime& app) {
  std::shared_ptr<LiveRuntime> live = co_await app.session_runtime();
  if (!live) co_return Error(kTextSignInFirst);
  if (live->session_ended()) co_return Error(kTextSessionEnded);
  co_return live;
}

}  // namespace vessly::session

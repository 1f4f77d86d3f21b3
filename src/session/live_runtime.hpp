#pragma once

// `LiveRuntime`: everything of one signed-in account on this device, as the session slot of
// `app::Runtime` holds it. It is shared: a command or loop that took a copy keeps the runtime,
// its pools and its files open until it lets go, and sees the session as ended through the
// outbox's token `cancel`.

#include <filesystem>
#include <memory>
#include <utility>

#include "core/api/server_session.hpp"
#include "core/db/account_databases.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/outbox/outbox.hpp"
#include "src/session/session_info.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::session {

struct LiveRuntime {
  LiveRuntime(outbox::Outbox outbox_, SessionInfo session_info_, lan::LanServiceHandles lan_,
              db::SyncState sync_, std::shared_ptr<Coordinator> coordinator_,
              std::filesystem::path account_dir_)
      : outbox(std::move(outbox_)),
        session_info(std::move(session_info_)),
        lan(std::move(lan_)),
        sync(std::move(sync_)),
        coordinator(std::move(coordinator_)),
        account_dir(std::move(account_dir_)) {}

  // Holds the server session and the session token `cancel`.
  outbox::Outbox outbox;
  // What the start returned.
  SessionInfo session_info;
  // The LAN side.
  lan::LanServiceHandles lan;
  // `cache.db` and the sync lock.
  db::SyncState sync;
  // The delivery coordinator with the temporary store.
  std::shared_ptr<Coordinator> coordinator;
  // The account data directory.
  std::filesystem::path account_dir;

  const api::ServerSession& session() const noexcept { return outbox.session(); }
  // Whether the session has ended (signed out, expired, or the device suspended).
  bool session_ended() const noexcept { return outbox.cancel().is_cancelled(); }
};

}  // namespace vessly::session

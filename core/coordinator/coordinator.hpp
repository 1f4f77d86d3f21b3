#pragma once

// `Coordinator`: the delivery coordinator of one signed-in runtime. It keeps the delivery
// records of outgoing temporary transfers in `transfer-control.db` (which route delivered a
// transfer first, which LAN devices took it, which failed), the cache of temporary items that
// other devices relayed through the account server, and the permanent form of saved items; it
// finishes the local copy of a transfer once its delivery is known, and holds the LAN link
// while the LAN side runs.
//
// Locks. The coordinator's own lock is taken before the temporary store's lock, never while
// the store lock is held. No operation here holds the store lock while it waits on
// `transfer-control.db`: local transfers are reached only through the store's own operations.
// The LAN slot is a read-write lock: readers copy the link and let go at once, and
// `cancel_coordinator` holds it for writing through the whole shutdown of the pool, so that a
// reader that comes meanwhile finds the slot empty.
//
// Threads. Every operation is a coroutine of the runtime thread; statements run on the
// connections of `transfer-control.db` (two, so statements of different tasks overlap and
// SQLite serialises the writes). The coordinator must outlive each operation awaited on it;
// tasks share it by `std::shared_ptr`.
//
// Errors. The failing step's error is returned unchanged: a database error carries the
// database's message, a store error its code word ("NOT_FOUND", "INVALID_INPUT" ...).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/rwlock.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/db/pool.hpp"
#include "core/lan/lan_service_handles.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/records/item.hpp"
#include "core/temporary/temporary_store.hpp"

namespace vessly {

// The routes by which a delivery is acknowledged.
inline constexpr std::string_view kRouteLan = "lan";
inline constexpr std::string_view kRouteServer = "server";

// The coordinator stopped before the work began (a sign-out is under way).
inline constexpr char kTextAccountSignedOut[] = "账号已退出";
// The text of the error for a user id that does not read as a UUID.
inline constexpr std::string_view kTextUserIdNotUuid = "user id is not a valid UUID";
// `store_saved_result` with an item that still expires.
inline constexpr std::string_view kTextTemporaryItemNotSaved = "temporary item is not saved";

// The route and expiry of a transfer's first acknowledgement. No expiry: the delivered item
// is kept permanently.
struct DeliveryRoute {
  std::string route;
  std::optional<std::int64_t> expires_at;

  bool operator==(const DeliveryRoute&) const = default;
};

// How many LAN devices acknowledged a transfer, and the devices that a fan-out could not
// serve and that have not acknowledged since, in ascending byte order.
struct DeliveryCounts {
  std::int64_t received = 0;
  std::vector<std::string> failed;

  bool operator==(const DeliveryCounts&) const = default;
};

class Coordinator {
 public:
  // One holding of the coordinator's lock, with the set of transfer ids it guards. Move-only;
  // the lock is released when it goes.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    std::set<std::string>& transfer_ids() const noexcept { return *ids_; }
    // Releases the lock before the holding goes.
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class Coordinator;
    Held(AsyncMutex::Guard guard, std::set<std::string>* ids) noexcept
        : guard_(std::move(guard)), ids_(ids) {}
    AsyncMutex::Guard guard_;
    std::set<std::string>* ids_;
  };

  // Use `open_coordinator`. `clock` gives whole Unix seconds and is read afresh wherever the
  // current time is needed; it may be called from any thread. `account_id` is the user id as
  // the runtime start was given it.
  Coordinator(std::shared_ptr<TemporaryStore> temporary, api::ServerSession session,
              std::shared_ptr<db::Pool> pool, UnixSecondsClock clock, std::string account_id);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  // The temporary store that the runtime holds.
  TemporaryStore& temporary() const noexcept { return *temporary_; }
  const std::shared_ptr<TemporaryStore>& temporary_handle() const noexcept { return temporary_; }
  // The account server session through which work done on the coordinator reaches the server.
  const api::ServerSession& session() const noexcept { return session_; }
  // The pool of `transfer-control.db`.
  db::Pool& pool() const noexcept { return *pool_; }
  const std::shared_ptr<db::Pool>& pool_handle() const noexcept { return pool_; }
  const UnixSecondsClock& clock() const noexcept { return clock_; }
  std::int64_t now() const { return clock_(); }
  // The user id of the account, as given.
  const std::string& account_id() const noexcept { return account_id_; }

  // Fired when the records change in a way the interface shows; wakes the tasks waiting now.
  const Notifier& changed() const noexcept { return changed_; }
  // The coordinator's own token; the outbox's stop cancels it. Deliveries made while no LAN
  // link is installed run under it.
  const CancellationToken& token() const noexcept { return token_; }
  // Signalled by the LAN side when a transfer has arrived over the LAN; wakes the tasks
  // waiting now.
  const Notifier& lan_received() const noexcept { return lan_received_; }

  // Waits for the coordinator's lock (in the order asked); "CANCELLED" when `token` is
  // cancelled first. Whoever holds it takes the store lock only inside it.
  boost::asio::awaitable<Result<Held>> lock(CancellationToken token = CancellationToken::never());

  // --- The LAN link ---

  // A copy of the installed link, or none; the slot's read lock is held only for the copy.
  boost::asio::awaitable<std::optional<lan::LanLink>> lan_link();
  // Installs `link`. A link already installed is first taken down as `cancel_coordinator`
  // does, under the same holding of the write lock.
  boost::asio::awaitable<void> install_lan_link(lan::LanLink link);
  // Empties the LAN slot: under its write lock, takes the link out, cancels its token, waits
  // for the shutdown of its pool and drops it. An empty slot makes it a no-op. Reports
  // nothing. The coordinator's own token is left as it is.
  boost::asio::awaitable<void> cancel_coordinator();

  // --- Delivery records ---

  // Records an acknowledgement of `transfer_id`, all or nothing in one transaction: the
  // delivery row of the first acknowledgement (route, now, expiry; a later one keeps it),
  // and with a device, that device's acknowledgement (kept from its first) and the removal of
  // its failed-delivery row.
  boost::asio::awaitable<Result<void>> record_peer_delivery(std::string transfer_id,
                                                            std::string route,
                                                            std::optional<std::string> device_id,
                                                            std::optional<std::int64_t> expires_at);
  // The route and expiry of the first acknowledgement, or none when nobody took it yet.
  boost::asio::awaitable<Result<std::optional<DeliveryRoute>>> delivery_route(
      std::string transfer_id);
  // Marks the delivery settled (its outbox task ended); a transfer without a row is no error.
  boost::asio::awaitable<Result<void>> settle_delivery(std::string transfer_id);
  // The acknowledging devices counted and the failed ones listed (two statements).
  boost::asio::awaitable<Result<DeliveryCounts>> delivery_counts(std::string transfer_id);

  // `retire_transfer_unless_saved` with the change notification.
  boost::asio::awaitable<Result<void>> retire_outgoing_transfer(
      std::optional<std::int64_t> expires_at, std::string transfer_id, std::string route);
  // Finishes the local copy of a delivered transfer by the expiry of its delivery: none (the
  // item is permanent) retires it as saved; a later expiry than now completes it with `route`
  // and that expiry ("INVALID_INPUT" for a route other than "lan" or "server"); an expiry at
  // or before now retires it as deleted. On success, fires `changed` when `notify` is set.
  boost::asio::awaitable<Result<void>> retire_transfer_unless_saved(
      std::optional<std::int64_t> expires_at, std::string transfer_id, std::string route,
      bool notify);

  // --- Server item cache ---

  // The cached item of `id` while it has not expired, or none; a stored text that does not
  // read as an item is the reader's error.
  boost::asio::awaitable<Result<std::optional<Item>>> cached_server_item(std::string id);
  // Caches relayed items one after the other; the first error ends the walk (the items before
  // it stay handled). A permanent item only stores its saved result; an expired one is
  // skipped; an item of this device's own open send records the server's delivery and
  // finishes the local copy; a relayed text gets a local completed copy by the route
  // "server". Does not fire `changed`.
  boost::asio::awaitable<Result<void>> cache_server_item(std::vector<Item> items);
  // Forgets a server item (deleted or expired on the server, or by the user): a local copy
  // that came by the server goes with it. Fires `changed`.
  boost::asio::awaitable<Result<void>> delete_server_item(std::string id);
  // The items that may still be shown, in the input order: an expired one, and one whose local
  // transfer was saved, expired or deleted, are dropped; the others keep the earlier of their
  // own and the local transfer's expiry. Never fails.
  boost::asio::awaitable<std::vector<Item>> drop_retired_items(std::vector<Item> items);

  // --- Saved results ---

  // Stores the permanent form of a saved item (an item with an expiry fails with
  // kTextTemporaryItemNotSaved; one without a transfer id changes nothing and gives false):
  // under the coordinator's lock, its JSON text in `saved_results` (an unchanged text leaves
  // the row as it is), the local copy retired as saved, the cached relayed copy deleted.
  // Returns whether anything changed; fires `changed` when it did and `notify` is set.
  boost::asio::awaitable<Result<bool>> store_saved_result(Item item, bool notify);

 private:
  std::shared_ptr<TemporaryStore> temporary_;
  api::ServerSession session_;
  std::shared_ptr<db::Pool> pool_;
  UnixSecondsClock clock_;
  std::string account_id_;
  Notifier changed_;
  CancellationToken token_;
  Notifier lan_received_;
  AsyncMutex lock_;
  std::set<std::string> locked_ids_;  // guarded by lock_
  AsyncRwLock lan_lock_;
  std::optional<lan::LanLink> lan_;  // guarded by lan_lock_
};

// Opens the coordinator of one account: checks that `user_id` reads as a UUID (in any of its
// textual forms) before anything is created, creates `account_dir`, opens the temporary store
// in its `temporary` directory (with the store's first sweep), then `transfer-control.db` with
// its tables. `clock` serves the store and the coordinator. `blocking` and `monotonic` (the
// pools' clock for idle and lifetime limits) must outlive the coordinator.
boost::asio::awaitable<Result<std::shared_ptr<Coordinator>>> open_coordinator(
    std::filesystem::path account_dir, std::string user_id, api::ServerSession session,
    UnixSecondsClock clock, BlockingPool& blocking, Clock& monotonic = real_clock());

// Takes the LAN side of a runtime down, in order: sets the stop flag, requests the
// cancellation of the LAN runtime task and then of the LAN item notifier (without waiting
// for them), empties the running LAN services slot (dropping what it held), and waits for
// `cancel_coordinator` on the coordinator. Repeatable.
boost::asio::awaitable<void> stop_runtime_tasks(lan::LanServiceHandles handles);

}  // namespace vessly

#pragma once

// `Outbox`: the durable queue of everything this device sends. Every send is a task, one row
// of `tasks` in `outbox.db`, stored before any network work starts and kept after it ends; a
// file task sends its copy in `pending/` of the account data directory, never the chosen file.
// This header holds the outbox object of one signed-in runtime and the operations that queue,
// read, list, finish, cancel and retry tasks and stop the outbox; the passes that send tasks
// work on the same object through its lane locks, send tokens and coordinator slot.
//
// Handles. `Outbox` is a cheap handle: copies share one outbox, and a copy keeps it (and its
// database pool) alive, so a task that still holds one after sign-out can store its outcome.
// Operations take the handle by value for that reason.
//
// Locks, in the order they nest: `file_lane`, then `text_lane`, then `enqueue_lock` (only
// `stop_outbox` takes more than one of them); the coordinator slot's read lock is taken inside
// whichever of them the caller holds. Each lane lock is held by one pass of that lane for its
// whole run and taken by try-lock, so a busy lane is skipped; `enqueue_lock` makes enqueues of
// one outbox run one at a time. `send_state` is a short blocking lock never held across a wait.
//
// Cancellation. `cancel` is the runtime's session token: once it is cancelled the session has
// ended, new enqueues fail with "账号已退出", passes stop at their next check and sends in
// progress end. Each send runs under a child token of it, kept in `send_state` while it runs.
//
// Threads. Everything here runs on the runtime thread; statements run on the pool's workers and
// the file work (metadata, copies, flushes, removals) on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
#include "core/outbox/task_records.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::outbox {

// The tokens of the sends in progress, by task id. Cancelling a task cancels its entry's token;
// the pass that owns an entry removes it.
class SendState {
 public:
  // Maps `task_id` to `token`, replacing (and dropping) an earlier entry of that id.
  void insert(const std::string& task_id, CancellationToken token);
  void remove(const std::string& task_id);
  // Cancels the token of the send of `task_id` when one is in progress; the entry stays.
  // Returns whether there was one.
  bool cancel(const std::string& task_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancellationToken> sends_;
};

// The runtime's coordinator, behind an asynchronous read-write lock. Empty when the outbox is
// built; the runtime start attaches its coordinator once, under the write lock.
class CoordinatorSlot {
 public:
  // The read lock and a copy of the handle (null while nothing is attached).
  struct ReadAccess {
    AsyncRwLock::ReadGuard guard;
    std::shared_ptr<Coordinator> coordinator;
  };

  CoordinatorSlot() = default;
  CoordinatorSlot(const CoordinatorSlot&) = delete;
  CoordinatorSlot& operator=(const CoordinatorSlot&) = delete;

  // Waits for the read lock and holds it in the returned access.
  boost::asio::awaitable<ReadAccess> read();
  // Puts `coordinator` in the slot under the write lock and releases it at once.
  boost::asio::awaitable<void> attach(std::shared_ptr<Coordinator> coordinator);

 private:
  AsyncRwLock lock_;
  std::shared_ptr<Coordinator> coordinator_;  // guarded by lock_
};

class Outbox {
 public:
  // The outbox of one runtime: `root` is the account data directory (holding `pending`),
  // `pool` the pool of its `outbox.db`. A new `cancel` token is made; the coordinator slot is
  // empty. `blocking` and `clock` must outlive every copy of the handle.
  Outbox(std::filesystem::path root, api::ServerSession session, std::shared_ptr<db::Pool> pool,
         BlockingPool& blocking, Clock& clock);
  // No outbox (a handle to be assigned later); nothing but assignment and `bool` may be used.
  Outbox() = default;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  const std::filesystem::path& root() const noexcept;
  const api::ServerSession& session() const noexcept;
  db::Pool& pool() const noexcept;
  const std::shared_ptr<db::Pool>& pool_handle() const noexcept;
  BlockingPool& blocking() const noexcept;
  Clock& clock() const noexcept;

  // Held for the whole of a pass of the file lane, and of the text lane.
  AsyncMutex& file_lane() const noexcept;
  AsyncMutex& text_lane() const noexcept;
  // Held for the whole of every enqueue.
  AsyncMutex& enqueue_lock() const noexcept;
  CoordinatorSlot& coordinator() const noexcept;
  // The runtime's session token.
  const CancellationToken& cancel() const noexcept;
  SendState& send_state() const noexcept;
  // Notified each time a task row is inserted; it wakes the tasks waiting at that moment and
  // remembers nothing.
  const Notifier& wake() const noexcept;

  // Whether both handles refer to the same outbox.
  friend bool operator==(const Outbox& a, const Outbox& b) noexcept { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Creates `pending` in `account_dir`, opens `outbox.db` there (schema, migrations, tasks that
// waited for a sign-in made pending again) and builds the outbox on it. The first failing
// step's error is the result. `clock` and `blocking` must outlive the outbox.
boost::asio::awaitable<Result<Outbox>> open_outbox(std::filesystem::path account_dir,
                                                   api::ServerSession session, Clock& clock,
                                                   BlockingPool& blocking);

// Queues a new temporary send: a new version 4 task id, used as its transfer id too. Returns
// what `enqueue_task` returns.
boost::asio::awaitable<Result<std::string>> new_outbox_task(Outbox outbox, TaskContent content);

// Stores `task` as a new "pending" row and returns its id, one enqueue at a time. Fails with
// kTextSignedOut once the outbox is stopped; with kTextIdInUse when the id exists with another
// transfer id or temporary flag (the same ones succeed at once, writing nothing); with
// "INVALID_INPUT" for an id that is not a canonical UUID; with kTextTextSize for a text of 0
// or more than 1,000,000 UTF-8 bytes; with kTextChooseFile for anything but a regular file of
// at most 200,000,000 bytes; with kTextBadFileName when the path's last component is missing
// or not UTF-8; with kTextFileGrew when the file grew past the limit while it was copied; with
// the system clock's text before 1970; or with the file system's or database's text. A file
// is copied to `pending/<id>` and flushed first; when the task is not stored, the copy is
// removed again.
boost::asio::awaitable<Result<std::string>> enqueue_task(Outbox outbox, NewTask task);

// The summary of one task, or none.
boost::asio::awaitable<Result<std::optional<OutboxTask>>> get_task(Outbox outbox, std::string id);

// Every unfinished task and the 100 most recently inserted sent or cancelled ones, newest
// first (by creation time, then insertion).
boost::asio::awaitable<Result<std::vector<OutboxTask>>> list_tasks(Outbox outbox);

// Marks a task sent unless it was cancelled (a temporary task's content and title are cleared),
// then removes its pending copy in either case: the removal runs on the blocking pool while the
// caller goes on (freeing a large file can take the file system a tenth of a second, which the
// next task of the lane need not wait for). A database error leaves the copy.
boost::asio::awaitable<Result<void>> mark_task_sent(Outbox outbox, std::string id);

// Cancels a task that is not sent or cancelled: its row is marked cancelled with its content
// cleared, a send in progress is cancelled, the coordinator unpins its save request (a
// permanent task) or deletes its local transfer and settles its delivery (a temporary task),
// and its pending copy is removed. A task already finished, or an unknown id, changes nothing
// and succeeds. The first error is the result, and the copy then stays.
boost::asio::awaitable<Result<void>> cancel_outbox_task(Outbox outbox, std::string id);

// Puts a task that failed, waits for the network or needs a sign-in back to "pending" with no
// error; returns whether it did (the caller then starts one pass).
boost::asio::awaitable<Result<bool>> retry_outbox_task(Outbox outbox, std::string id);

// Ends the outbox's work: cancels `cancel`, cancels the attached coordinator's token and waits
// for `cancel_coordinator`, then waits for the file lane, the text lane and the enqueue lock in
// that order and lets them go. When it returns, every pass and enqueue that was running has
// ended; later ones end at once. The database pool stays open. Never fails; repeatable.
boost::asio::awaitable<void> stop_outbox(Outbox outbox);

// Completes once `cancel` is cancelled (at once when it already is).
boost::asio::awaitable<void> wait_outbox_cancelled(Outbox outbox);

}  // namespace vessly::outbox

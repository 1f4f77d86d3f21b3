/*
 * Stores queued sends as rows of `tasks` and moves them between pending, sent, cancelled and
 * retried with single conditional UPDATE statements. Each operation builds a job that owns its
 * inputs, awaits it on the database or blocking pool, then acts on the outcome. An enqueue checks
 * for an existing row, stages a file copy, inserts the row and only then wakes waiters; finishing
 * or cancelling updates the row before touching the copy. Copies of the handle share one `State`,
 * whose cancel token, locks and send tokens let `stop_outbox` and cancellations reach work in
 * progress.
 */
#include "core/outbox/outbox.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/account_databases.hpp"
#include "core/outbox/pending_copy.hpp"

namespace vessly::outbox {

// ---- The outbox object ----

struct Outbox::State {
  State(std::filesystem::path root_in, api::ServerSession session_in,
        std::shared_ptr<db::Pool> pool_in, BlockingPool& blocking_in, Clock& clock_in)
      : root(std::move(root_in)),
        session(std::move(session_in)),
        pool(std::move(pool_in)),
        blocking(blocking_in),
        clock(clock_in) {}

  std::filesystem::path root;
  api::ServerSession session;
  std::shared_ptr<db::Pool> pool;
  BlockingPool& blocking;
  Clock& clock;
  AsyncMutex file_lane;
  AsyncMutex text_lane;
  AsyncMutex enqueue_lock;
  CoordinatorSlot coordinator;
  CancellationToken cancel;
  SendState send_state;
  Notifier wake;
};

// Copies of the handle share this one `State` through the shared pointer, so a const handle still
// gives mutable access: the accessors below return references into the shared object, valid while
// some copy of the handle lives.
Outbox::Outbox(std::filesystem::path root, api::ServerSession session,
               std::shared_ptr<db::Pool> pool, BlockingPool& blocking, Clock& clock)
    : state_(std::make_shared<State>(std::move(root), std::move(session), std::move(pool), blocking,
                                     clock)) {}

const std::filesystem::path& Outbox::root() const noexcept { return state_->root; }
const api::ServerSession& Outbox::session() const noexcept { return state_->session; }
db::Pool& Outbox::pool() const noexcept { return *state_->pool; }
const std::shared_ptr<db::Pool>& Outbox::pool_handle() const noexcept { return state_->pool; }
BlockingPool& Outbox::blocking() const noexcept { return state_->blocking; }
Clock& Outbox::clock() const noexcept { return state_->clock; }
AsyncMutex& Outbox::file_lane() const noexcept { return state_->file_lane; }
AsyncMutex& Outbox::text_lane() const noexcept { return state_->text_lane; }
AsyncMutex& Outbox::enqueue_lock() const noexcept { return state_->enqueue_lock; }
CoordinatorSlot& Outbox::coordinator() const noexcept { return state_->coordinator; }
const CancellationToken& Outbox::cancel() const noexcept { return state_->cancel; }
SendState& Outbox::send_state() const noexcept { return state_->send_state; }
const Notifier& Outbox::wake() const noexcept { return state_->wake; }

// An earlier token of the same id is replaced without being cancelled, so a send still running
// under it can no longer be reached through `cancel`.
void SendState::insert(const std::string& task_id, CancellationToken token) {
  std::lock_guard lock(mutex_);
  sends_.insert_or_assign(task_id, std::move(token));
}

// Erases whatever token the id has at that moment; an unknown id is a no-op.
void SendState::remove(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  sends_.erase(task_id);
}

bool SendState::cancel(const std::string& task_id) {
  // Filled with a copy of the entry's token, so the entry may be removed by its pass between the
  // unlock and the cancel below without invalidating what is cancelled.
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    auto it = sends_.find(task_id);
    if (it != sends_.end()) token = it->second;
  }
  // Cancelled after the lock is let go: the token's callbacks never run under it.
  if (!token) return false;
  token->cancel();
  return true;
}

std::size_t SendState::size() const {
  std::lock_guard lock(mutex_);
  return sends_.size();
}

boost::asio::awaitable<CoordinatorSlot::ReadAccess> CoordinatorSlot::read() {
  // A wait without a token cannot fail.
  auto guard = co_await lock_.read();
  // The guard moves into the result, so the read lock lasts as long as the caller keeps the access
  // object, not just until this coroutine returns. `attach` therefore cannot swap the coordinator
  // while a reader is still using it.
  ReadAccess access;
  if (guard) access.guard = std::move(*guard);
  access.coordinator = coordinator_;
  co_return access;
}

boost::asio::awaitable<void> CoordinatorSlot::attach(std::shared_ptr<Coordinator> coordinator) {
  // Waits until current readers let go; `cancel_outbox_task`, for one, keeps its read access
  // across several coordinator calls.
  auto guard = co_await lock_.write();
  coordinator_ = std::move(coordinator);
  if (guard) guard->unlock();
}

namespace {

using db::Connection;
using db::Statement;
using db::Value;

// Statements, as they are sent.
constexpr const char* kSelectExisting = "SELECT transfer_id,temporary FROM tasks WHERE id=?";
// The column order must match the order in which `insert_params` appends its ten values. `state`
// is not listed, so a new row starts in the state the table gives by default.
constexpr const char* kInsertTask =
    "INSERT INTO tasks(id,kind,text,filename,mime,size_bytes,title,created_at,transfer_id,"
    "temporary) VALUES(?,?,?,?,?,?,?,?,?,?)";
// Selects the same columns in the same order as the list statement below, since
// `read_task_summary_row` reads the rows of both; a change to one must be made to the other and to
// that reader.
constexpr const char* kSelectTask =
    "SELECT id,state,error,title,size_bytes,transfer_id,temporary FROM tasks WHERE id=?";
// The limit applies to finished rows alone: with 3 unfinished tasks and 150 sent or cancelled
// ones, 103 rows come back. Which finished rows are kept goes by rowid, while the final order goes
// by created_at first, so a clock set back changes the order but not the choice.
constexpr const char* kSelectTaskList =
    "SELECT id,state,error,title,size_bytes,transfer_id,temporary FROM tasks "
    "WHERE state NOT IN ('sent','cancelled') OR rowid IN (SELECT rowid FROM tasks WHERE state IN "
    "('sent','cancelled') ORDER BY rowid DESC LIMIT 100) "
    "ORDER BY created_at DESC,rowid DESC";
// Only a temporary row loses its text, filename, mime and title; a permanent one keeps them. The
// state condition makes a cancellation that was stored first win over a send that completes later.
constexpr const char* kMarkSent =
    "UPDATE tasks SET state='sent',error=NULL,sha256=NULL,text=CASE WHEN temporary=1 THEN NULL "
    "ELSE text END,filename=CASE WHEN temporary=1 THEN NULL ELSE filename END,mime=CASE WHEN "
    "temporary=1 THEN NULL ELSE mime END,title=CASE WHEN temporary=1 THEN '已发送' ELSE title END "
    "WHERE id=? AND state!='cancelled'";
// Clears the content of permanent rows too, unlike the statement above. transfer_id and temporary
// are left alone because `cancel_outbox_task` reads them after this update.
constexpr const char* kCancel =
    "UPDATE tasks SET state='cancelled',error=NULL,sha256=NULL,text=NULL,filename=NULL,mime=NULL,"
    "title='已取消' WHERE id=? AND state NOT IN ('sent','cancelled')";
constexpr const char* kRetry =
    "UPDATE tasks SET state='pending',error=NULL WHERE id=? AND state IN "
    "('failed','waiting_network','needs_login')";

// The code word of an id that may not become a path.
constexpr const char* kInvalidInput = "INVALID_INPUT";

// What an existing row of the same id holds.
struct ExistingTask {
  std::optional<std::string> transfer_id;
  std::int64_t temporary = 0;
};

// The columns of a new row that come from its content (and manifest).
struct PreparedTask {
  // A view, so it must point at text that outlives the struct, as the kind constants do;
  // `insert_params` copies it into an owned string.
  std::string_view kind;
  std::optional<std::string> text;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  // Stays 0 for a text task; only the file branch of `enqueue_task` sets it.
  std::int64_t size_bytes = 0;
  std::string title;
};

// Keeps an absent value distinct from an empty string in the row.
Value optional_value(const std::optional<std::string>& text) {
  if (!text) return Value();
  return Value(*text);
}

// ---- Jobs, made outside the coroutines: g++ 12 miscompiles a capturing lambda or a braced
// list beside a co_await ----

auto existing_task_job(std::string id) {
  // The result has two layers: an error when the query failed, and an empty optional when it
  // succeeded but no row has this id. The job owns the id because it runs on a pool worker.
  return [id = std::move(id)](Connection& c) -> Result<std::optional<ExistingTask>> {
    std::optional<ExistingTask> found;
    auto r = c.query(kSelectExisting, {Value(id)}, [&](Statement& row) {
      ExistingTask task;
      task.transfer_id = row.column_optional_text(0);
      task.temporary = row.column_int64(1);
      found = std::move(task);
    });
    if (!r) return r.error();
    return found;
  };
}

// Values are bound by position, so this sequence follows the column list of `kInsertTask`;
// swapping two text values here would store them in each other's column without an error.
std::vector<Value> insert_params(const NewTask& task, const PreparedTask& prepared,
                                 std::int64_t created_at) {
  std::vector<Value> params;
  params.emplace_back(task.id);
  params.emplace_back(std::string(prepared.kind));
  params.push_back(optional_value(prepared.text));
  params.push_back(optional_value(prepared.filename));
  params.push_back(optional_value(prepared.mime));
  params.emplace_back(prepared.size_bytes);
  params.emplace_back(prepared.title);
  params.emplace_back(created_at);
  params.push_back(optional_value(task.transfer_id));
  params.emplace_back(static_cast<std::int64_t>(task.temporary ? 1 : 0));
  return params;
}

auto insert_job(std::vector<Value> params) {
  return [params = std::move(params)](Connection& c) { return c.execute(kInsertTask, params); };
}

// One statement with the task id as its only parameter; gives the number of changed rows.
auto update_job(const char* sql, std::string id) {
  // Only the pointer to the SQL is captured, not its text, so callers pass the constants above,
  // which live for the whole program.
  return [sql, id = std::move(id)](Connection& c) { return c.execute(sql, {Value(id)}); };
}

auto summary_job(std::string id) {
  return [id = std::move(id)](Connection& c) -> Result<std::optional<OutboxTask>> {
    std::optional<OutboxTask> found;
    auto r = c.query(kSelectTask, {Value(id)},
                     [&](Statement& row) { found = read_task_summary_row(row); });
    if (!r) return r.error();
    return found;
  };
}

auto list_job() {
  return [](Connection& c) -> Result<std::vector<OutboxTask>> {
    std::vector<OutboxTask> tasks;
    auto r = c.query(kSelectTaskList, {},
                     [&](Statement& row) { tasks.push_back(read_task_summary_row(row)); });
    if (!r) return r.error();
    return tasks;
  };
}

auto chosen_file_job(std::filesystem::path path) {
  return [path = std::move(path)] { return read_chosen_file(path); };
}

// The size limit goes into the copying step as well, since the source can grow after
// `chosen_file_job` looked at it.
auto stage_job(std::filesystem::path source, std::filesystem::path copy) {
  return [source = std::move(source), copy = std::move(copy)] {
    return stage_pending_copy(source, copy, kMaxFileBytes);
  };
}

auto remove_job(std::filesystem::path copy) {
  return [copy = std::move(copy)] { remove_pending_copy(copy); };
}

// Turns an exception of the generator into an error result, so that `new_outbox_task` reports it
// like its other failures.
Result<std::string> make_task_id() {
  try {
    return new_uuid_v4();
  } catch (const std::exception& e) {
    return Error::msg(e.what());
  }
}

// Compares identity, not content: a repeated enqueue with other text under the same id still
// counts as the same task and leaves the stored row as it is. Two absent transfer ids are equal.
bool same_task(const ExistingTask& existing, const NewTask& task) {
  return existing.transfer_id == task.transfer_id && existing.temporary == (task.temporary ? 1 : 0);
}

Result<PreparedTask> prepare_text(const std::string& text) {
  // `size()` counts UTF-8 bytes, not characters: 400,000 Chinese characters of three bytes each
  // make 1,200,000 bytes and are refused, though 400,000 ASCII letters fit.
  if (text.empty() || text.size() > kMaxTextBytes) return Error(kTextTextSize);
  PreparedTask prepared;
  prepared.kind = kKindText;
  prepared.text = text;
  prepared.title = title_of_text(text);
  return prepared;
}

// Removes the pending copy of `id`, whatever becomes of the removal.
boost::asio::awaitable<void> discard_pending_copy(Outbox outbox, std::string id) {
  // An id that gives no valid path has no copy, so nothing is handed to the blocking pool.
  auto copy = pending_copy_path(outbox.root(), id);
  if (!copy) co_return;
  auto job = remove_job(std::move(*copy));
  (void)co_await outbox.blocking().run(std::move(job));
}

}  // namespace

// ---- Operations ----

boost::asio::awaitable<Result<Outbox>> open_outbox(std::filesystem::path account_dir,
                                                   api::ServerSession session, Clock& clock,
                                                   BlockingPool& blocking) {
  auto pool = co_await db::open_outbox_db(account_dir, clock);
  if (!pool) co_return pool.error();
  // `account_dir` is moved only now, after the awaited open that uses it has finished.
  Outbox outbox(std::move(account_dir), std::move(session), std::move(*pool), blocking, clock);
  co_return outbox;
}

boost::asio::awaitable<Result<std::string>> new_outbox_task(Outbox outbox, TaskContent content) {
  auto id = make_task_id();
  if (!id) co_return id.error();
  NewTask task;
  task.id = *id;
  task.content = std::move(content);
  task.transfer_id = *id;
  // Decides what happens at the end: a sent row has its content cleared, and a cancellation
  // deletes the transfer instead of unpinning a save.
  task.temporary = true;
  co_return co_await enqueue_task(std::move(outbox), std::move(task));
}

boost::asio::awaitable<Result<std::string>> enqueue_task(Outbox outbox, NewTask task) {
  // Held to the end, whatever the outcome: the check for an existing row and the insert are
  // never interleaved with another enqueue.
  auto held = co_await outbox.enqueue_lock().lock();
  if (!held) co_return held.error();
  // Checked after the lock is obtained, not before: an enqueue that waited while `stop_outbox`
  // cancelled the token ends here without writing a row.
  if (outbox.cancel().is_cancelled()) co_return Error(kTextSignedOut);

  // The id names the pending copy; only a canonical UUID may.
  auto copy_path = pending_copy_path(outbox.root(), task.id);
  if (!copy_path) co_return Error::code(kInvalidInput);

  // Looked up before the content is examined, so queuing a stored task again succeeds even if its
  // source file is gone, and never overwrites a pending copy that may be in use.
  auto lookup = existing_task_job(task.id);
  auto existing = co_await outbox.pool().run(std::move(lookup));
  if (!existing) co_return existing.error();
  if (*existing) {
    // Queuing the same task again is a no-op (saves are queued again on every resume).
    if (same_task(**existing, task)) co_return task.id;
    co_return Error(kTextIdInUse);
  }

  PreparedTask prepared;
  bool copied = false;
  if (const auto* text = std::get_if<TaskContent::Text>(&task.content.value)) {
    auto checked = prepare_text(text->text);
    if (!checked) co_return checked.error();
    prepared = std::move(*checked);
  } else {
    // Refers into `task`, which the coroutine owns, so it stays valid across the waits below.
    // `std::get` would throw for a third kind of content, which needs its own branch.
    const auto& file = std::get<TaskContent::File>(task.content.value);
    auto inspect = chosen_file_job(file.path);
    auto chosen = co_await outbox.blocking().run(std::move(inspect));
    if (!chosen) co_return chosen.error();
    // Refuses before copying anything: a file of exactly 200,000,000 bytes passes, one byte more
    // does not.
    if (!chosen->regular || chosen->size > kMaxFileBytes) co_return Error(kTextChooseFile);
    auto name = chosen_file_name(file.path);
    if (!name) co_return Error(kTextBadFileName);
    // Copied and flushed, or removed again on any failure of those steps.
    auto stage = stage_job(file.path, *copy_path);
    auto staged = co_await outbox.blocking().run(std::move(stage));
    if (!staged) co_return staged.error();
    copied = true;
    prepared.kind = kKindFile;
    // Taken from the staging step rather than from the earlier inspection, because the source may
    // have changed in between.
    prepared.size_bytes = *staged;
    prepared.title = *name;
    prepared.filename = *name;
    prepared.mime = file.mime;
  }
  // Applied after both branches, so a manifest's title and filename replace the derived ones for
  // text and file tasks alike; kind, size and mime stay as prepared.
  if (task.manifest) {
    prepared.title = task.manifest->title;
    prepared.filename = task.manifest->filename;
  }

  // Read after the copy is made, so created_at is the time of storing and not the time at which a
  // long copy began.
  auto now = outbox.clock().unix_seconds();
  if (!now) {
    // No row will name the copy.
    if (copied) co_await discard_pending_copy(outbox, task.id);
    co_return now.error();
  }
  auto params = insert_params(task, prepared, *now);
  auto insert = insert_job(std::move(params));
  // The copy is complete before its row exists, so a pass that finds the row also finds the file.
  auto inserted = co_await outbox.pool().run(std::move(insert));
  if (!inserted) {
    co_await discard_pending_copy(outbox, task.id);
    co_return inserted.error();
  }
  // Must follow the insert: the notifier remembers nothing, so a pass woken earlier could look,
  // find no row and miss this task.
  outbox.wake().notify();
  co_return task.id;
}

boost::asio::awaitable<Result<std::optional<OutboxTask>>> get_task(Outbox outbox, std::string id) {
  auto job = summary_job(std::move(id));
  co_return co_await outbox.pool().run(std::move(job));
}

boost::asio::awaitable<Result<std::vector<OutboxTask>>> list_tasks(Outbox outbox) {
  auto job = list_job();
  co_return co_await outbox.pool().run(std::move(job));
}

boost::asio::awaitable<Result<void>> mark_task_sent(Outbox outbox, std::string id) {
  // Whether a row changed is not looked at: a cancelled task stays cancelled.
  auto job = update_job(kMarkSent, id);
  auto updated = co_await outbox.pool().run(std::move(job));
  // Returning here keeps the copy, so a row that is not marked sent still has its file.
  if (!updated) co_return updated.error();
  // Started, not awaited: nothing depends on the removal's outcome.
  auto copy = pending_copy_path(outbox.root(), id);
  if (!copy) co_return Result<void>();
  auto removal = remove_job(std::move(*copy));
  (void)co_await outbox.blocking().start(std::move(removal));
  co_return Result<void>();
}

// The conditional update settles a race with `mark_task_sent`. If the sent mark is stored first,
// no row changes here and the call ends; if the cancellation is first, the later sent mark changes
// nothing.
boost::asio::awaitable<Result<void>> cancel_outbox_task(Outbox outbox, std::string id) {
  auto job = update_job(kCancel, id);
  auto changed = co_await outbox.pool().run(std::move(job));
  if (!changed) co_return changed.error();
  // Unknown, sent or already cancelled: nothing else to do.
  if (*changed == 0) co_return Result<void>();

  // The send in progress ends; its pass removes the entry.
  (void)outbox.send_state().cancel(id);

  // Read back to learn which kind of task it was; the update has cleared the content but not the
  // transfer id or the temporary flag.
  auto task = co_await get_task(outbox, id);
  if (!task) co_return task.error();

  {
    auto access = co_await outbox.coordinator().read();
    // With no coordinator attached there is no transfer to release, and the call goes on to remove
    // the copy.
    if (access.coordinator && *task) {
      const OutboxTask& found = **task;
      if (!found.temporary) {
        // The upload of a saved item: its transfer is no longer held for the save.
        auto unpinned = co_await access.coordinator->temporary().unpin_save_request(id);
        if (!unpinned) co_return unpinned.error();
      } else if (found.transfer_id) {
        auto deleted =
            co_await access.coordinator->temporary().mark_transfer_deleted(*found.transfer_id);
        if (!deleted) co_return deleted.error();
        auto settled = co_await access.coordinator->settle_delivery(*found.transfer_id);
        if (!settled) co_return settled.error();
      }
    }
  }
  co_await discard_pending_copy(outbox, std::move(id));
  co_return Result<void>();
}

boost::asio::awaitable<Result<bool>> retry_outbox_task(Outbox outbox, std::string id) {
  // The state condition makes this a no-op for a task that is pending, sent, cancelled or unknown,
  // and the changed row count then gives false.
  auto job = update_job(kRetry, std::move(id));
  auto changed = co_await outbox.pool().run(std::move(job));
  if (!changed) co_return changed.error();
  co_return *changed > 0;
}

boost::asio::awaitable<void> stop_outbox(Outbox outbox) {
  // Cancelled before any wait, so that running passes wind down and an enqueue queued on the lock
  // sees it; waiting first could mean sitting through a whole pass.
  outbox.cancel().cancel();
  {
    // The inner scope lets go of the read lock before the lane waits, so a slow pass does not also
    // hold up `attach`.
    auto access = co_await outbox.coordinator().read();
    if (access.coordinator) {
      // Deliveries that start from now on fail; the LAN link is taken down.
      access.coordinator->token().cancel();
      co_await access.coordinator->cancel_coordinator();
    }
  }
  // Each wait ends when the current holder is done; later holders see `cancel` and end at
  // once. Waits without a token cannot fail.
  auto file_lane = co_await outbox.file_lane().lock();
  auto text_lane = co_await outbox.text_lane().lock();
  auto enqueue = co_await outbox.enqueue_lock().lock();
  // Obtaining each lock once is enough, as later holders meet the cancelled token; they are
  // released in the reverse of the order they were taken.
  if (enqueue) enqueue->unlock();
  if (text_lane) text_lane->unlock();
  if (file_lane) file_lane->unlock();
}

boost::asio::awaitable<void> wait_outbox_cancelled(Outbox outbox) {
  // The handle taken by value keeps the shared state, and so the token being waited on, alive
  // until the wait ends.
  co_await outbox.cancel().cancelled();
}

}  // namespace vessly::outbox

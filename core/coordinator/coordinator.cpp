#include "core/coordinator/coordinator.hpp"

#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/uuid.hpp"
#include "core/db/account_databases.hpp"

namespace vessly {

Coordinator::Coordinator(std::shared_ptr<TemporaryStore> temporary, api::ServerSession session,
                         std::shared_ptr<db::Pool> pool, UnixSecondsClock clock,
                         std::string account_id)
    : temporary_(std::move(temporary)),
      session_(std::move(session)),
      pool_(std::move(pool)),
      clock_(std::move(clock)),
      account_id_(std::move(account_id)) {}

Coordinator::~Coordinator() = default;

boost::asio::awaitable<Result<Coordinator::Held>> Coordinator::lock(CancellationToken token) {
  auto guard = co_await lock_.lock(std::move(token));
  if (!guard) co_return guard.error();
  Held held(std::move(*guard), &locked_ids_);
  co_return held;
}

boost::asio::awaitable<std::optional<lan::LanLink>> Coordinator::lan_link() {
  // A wait without a token cannot fail.
  auto guard = co_await lan_lock_.read();
  std::optional<lan::LanLink> copy = lan_;
  if (guard) guard->unlock();
  co_return copy;
}

namespace {

// Cancels a link that has been taken out of the slot and waits for its pool to shut down.
boost::asio::awaitable<void> take_down(lan::LanLink link) {
  link.token.cancel();
  if (link.pool) co_await lan::shutdown_lan_pool(*link.pool);
}

}  // namespace

boost::asio::awaitable<void> Coordinator::install_lan_link(lan::LanLink link) {
  auto guard = co_await lan_lock_.write();
  std::optional<lan::LanLink> previous = std::exchange(lan_, std::nullopt);
  if (previous) co_await take_down(std::move(*previous));
  lan_ = std::move(link);
}

boost::asio::awaitable<void> Coordinator::cancel_coordinator() {
  auto guard = co_await lan_lock_.write();
  std::optional<lan::LanLink> link = std::exchange(lan_, std::nullopt);
  // The write lock stays held through the shutdown: readers that come meanwhile wait and then
  // find the slot empty.
  if (link) co_await take_down(std::move(*link));
}

boost::asio::awaitable<Result<std::shared_ptr<Coordinator>>> open_coordinator(
    std::filesystem::path account_dir, std::string user_id, api::ServerSession session,
    UnixSecondsClock clock, BlockingPool& blocking, Clock& monotonic) {
  // The id is only checked; nothing of the account is created for one that does not read.
  if (!parse_uuid(user_id)) co_return Error::msg(std::string(kTextUserIdNotUuid));
  if (auto made = create_dir_all(account_dir); !made) co_return made.error();
  auto store =
      co_await open_temporary_store(account_dir / db::kTemporaryDir, clock, blocking, monotonic);
  if (!store) co_return store.error();
  auto pool = co_await db::open_transfer_control_db(account_dir, monotonic);
  if (!pool) co_return pool.error();
  co_return std::make_shared<Coordinator>(std::move(*store), std::move(session), std::move(*pool),
                                          std::move(clock), std::move(user_id));
}

boost::asio::awaitable<void> stop_runtime_tasks(lan::LanServiceHandles handles) {
  if (handles.stop_flag) handles.stop_flag->store(true);
  // Neither task is waited for; one that has already ended is not affected.
  handles.runtime_task.abort();
  handles.notifier_task.abort();
  if (handles.services) {
    auto guard = co_await handles.services->mutex.lock();
    // Dropping the record requests the cancellation of each of its tasks.
    std::unique_ptr<lan::RunningLanServices> dropped = std::move(handles.services->services);
    dropped.reset();
  }
  if (handles.coordinator) co_await handles.coordinator->cancel_coordinator();
}

}  // namespace vessly

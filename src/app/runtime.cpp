/*
 * Owns the process-wide state and hands out its shared parts by copy or by exchange. Coroutines
 * reach the session slot and the settings through asynchronous locks, so a waiting caller suspends
 * and leaves the runtime thread free. The pending texts sit behind ordinary mutexes held for a
 * single assignment; a setter overwrites and a taker empties, so a text is delivered at most once.
 */
#include "src/app/runtime.hpp"

#include <stdexcept>
#include <utility>


namespace vessly::app {

std::shared_ptr<Runtime> Runtime::create(RuntimeEnvironment environment) {
  if (!environment.credentials) throw std::invalid_argument("Runtime needs a credential store");
  // Defaults go in before construction because the accessors dereference these pointers unchecked.
  // The UI thread, the clipboard and the LAN tasks stay as given, since null has a meaning for
  // them.
  if (!environment.shell) environment.shell = std::make_shared<SilentShell>();
  if (!environment.blocking) environment.blocking = std::make_shared<BlockingPool>();
  if (environment.clock == nullptr) environment.clock = &real_clock();
  if (!environment.interfaces) environment.interfaces = lan::interface_provider_from_environment();
  return std::shared_ptr<Runtime>(new Runtime(std::move(environment)));
}

Runtime::Runtime(RuntimeEnvironment environment) : env_(std::move(environment)) {}

Runtime::~Runtime() = default;

boost::asio::awaitable<std::shared_ptr<session::LiveRuntime>> Runtime::session_runtime() {
  // Waiting without a token never fails.
  Result<AsyncRwLock::ReadGuard> guard = co_await slot_lock_.read();
  // The copy keeps the runtime alive after the lock is gone, even if the slot is exchanged next.
  std::shared_ptr<session::LiveRuntime> copy = slot_;
  co_return copy;
}

boost::asio::awaitable<Runtime::SlotReading> Runtime::read_session_slot() {
  // Waiting without a token never fails.
  Result<AsyncRwLock::ReadGuard> guard = co_await slot_lock_.read();
  // The guard leaves with the handle, so exchange_session_runtime waits until the caller drops the
  // reading.
  SlotReading reading{std::move(*guard), slot_};
  co_return reading;
}

boost::asio::awaitable<std::shared_ptr<session::LiveRuntime>> Runtime::exchange_session_runtime(
    std::shared_ptr<session::LiveRuntime> next) {
  Result<AsyncRwLock::WriteGuard> guard = co_await slot_lock_.write();
  std::shared_ptr<session::LiveRuntime> previous = std::exchange(slot_, std::move(next));
  // Unlocked before returning, so the last reference to the old runtime is never dropped under the
  // write lock.
  guard->unlock();
  co_return previous;
}

std::optional<std::shared_ptr<session::LiveRuntime>> Runtime::try_session_runtime() {
  std::optional<AsyncRwLock::ReadGuard> guard = slot_lock_.try_read();
  if (!guard) return std::nullopt;
  return slot_;
}

boost::asio::awaitable<Settings> Runtime::settings() {
  Result<AsyncRwLock::ReadGuard> guard = co_await settings_lock_.read();
  Settings copy = settings_;
  co_return copy;
}

boost::asio::awaitable<void> Runtime::replace_settings(Settings settings) {
  Result<AsyncRwLock::WriteGuard> guard = co_await settings_lock_.write();
  settings_ = settings;
}

void Runtime::set_pending_item_id(std::string item_id) {
  std::lock_guard lock(pending_item_mutex_);
  pending_item_id_ = std::move(item_id);
}

std::optional<std::string> Runtime::take_pending_item_id() {
  std::lock_guard lock(pending_item_mutex_);
  // A plain move would leave the optional engaged with a moved-from string; the exchange really
  // empties it.
  return std::exchange(pending_item_id_, std::nullopt);
}

void Runtime::set_pending_notice(std::string notice) {
  std::lock_guard lock(pending_notice_mutex_);
  pending_notice_ = std::move(notice);
}

std::optional<std::string> Runtime::take_pending_notice() {
  std::lock_guard lock(pending_notice_mutex_);
  return std::exchange(pending_notice_, std::nullopt);
}

void Runtime::clear_pending_texts() {
  {
    // The two mutexes are taken one after the other, never together, so they need no nesting
    // order.
    std::lock_guard lock(pending_item_mutex_);
    pending_item_id_.reset();
  }
  std::lock_guard lock(pending_notice_mutex_);
  pending_notice_.reset();
}

}  // namespace vessly::app

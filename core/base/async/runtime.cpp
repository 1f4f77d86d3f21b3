/*
 * Runs an io_context on its own thread and starts coroutines on an executor, either bare or
 * tracked. A tracked task shares a state with its handle: the task marks it finished and notifies,
 * `join` waits on that notifier, and `abort` cancels the state's token.
 */
#include "core/base/async/runtime.hpp"

namespace vessly {

RuntimeThread::RuntimeThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

RuntimeThread::~RuntimeThread() { stop_and_join(); }

// `stop()` makes `run()` return without draining the queue. A repeated call skips the join; call
// it from another thread, as a thread cannot join itself.
void RuntimeThread::stop_and_join() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  // A task's exception leaves through `run()`; on a `RuntimeThread` nothing catches it, so the
  // process terminates.
  boost::asio::co_spawn(ex, std::move(task), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
}

namespace {

boost::asio::awaitable<void> run_task(std::shared_ptr<async_detail::TaskState> state,
                                      boost::asio::awaitable<void> task) {
  // Mark the end however the task leaves (return, exception, or its frame destroyed).
  struct Finish {
    async_detail::TaskState& state;
    ~Finish() {
      state.finished = true;
      state.done.notify();
    }
  } finish{*state};
  co_await std::move(task);
}

boost::asio::awaitable<void> join_task(std::shared_ptr<async_detail::TaskState> state) {
  // The flag is looked at before waiting because the notifier remembers nothing: joining a
  // finished task would otherwise hang.
  while (state && !state->finished) {
    auto woken = co_await state->done.wait();
    if (!woken) co_return;
  }
}

}  // namespace

void TaskHandle::start(const boost::asio::any_io_executor& ex,
                       std::shared_ptr<async_detail::TaskState> state,
                       boost::asio::awaitable<void> task) {
  vessly::spawn(ex, run_task(std::move(state), std::move(task)));
}

void TaskHandle::abort() const {
  if (state_) state_->token.cancel();
}

bool TaskHandle::finished() const noexcept { return state_ && state_->finished; }

boost::asio::awaitable<void> TaskHandle::join() const { return join_task(state_); }

}  // namespace vessly

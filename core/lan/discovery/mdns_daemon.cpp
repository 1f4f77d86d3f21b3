/*
 * Hands browse events from any thread to one coroutine on the runtime thread. Writers change the
 * queue or the closed flag under the mutex and then post a wake-up; the coroutine takes one event
 * per call or parks in a wait slot. The state is shared by the channel, the coroutine and the
 * posted wake-ups, so it outlives a dropped channel.
 */
#include "core/lan/discovery/mdns_daemon.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/waiter.hpp"

namespace vessly::lan {

std::string ServiceDescription::fullname() const { return instance_name + "." + service_type; }

struct BrowseChannel::State {
  State(boost::asio::any_io_executor ex)
      : reader(std::move(ex)), gate(async_detail::runtime_gate(reader)) {}

  boost::asio::any_io_executor reader;
  std::shared_ptr<async_detail::RuntimeGate> gate;
  // Guards `queue` and `closed`, which any thread may touch.
  mutable std::mutex mutex;
  std::deque<BrowseEvent> queue;
  bool closed = false;
  // Runtime thread only.
  async_detail::WaitSlot* waiter = nullptr;

  // Wakes the reader on its own thread, if it waits by then.
  static void wake_reader(const std::shared_ptr<State>& state) {
    state->gate->post(state->reader, [state] {
      if (state->waiter != nullptr) state->waiter->wake();
    });
  }
};

namespace {

boost::asio::awaitable<Result<std::optional<BrowseEvent>>> next_event(
    std::shared_ptr<BrowseChannel::State> state, CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (token.is_cancelled()) co_return cancelled_error();
    {
      std::lock_guard lock(state->mutex);
      // The queue is looked at before `closed`, so events pushed before `close` still reach the
      // reader: two queued, then closed, gives two events and then nothing.
      if (!state->queue.empty()) {
        BrowseEvent event = std::move(state->queue.front());
        state->queue.pop_front();
        co_return std::optional<BrowseEvent>(std::move(event));
      }
      if (state->closed) co_return std::optional<BrowseEvent>();
    }
    // A push from now on posts a wake-up that runs after this coroutine is parked.
    async_detail::WaitSlot slot(ex);
    // There is one slot, so one `next` at a time: a second would overwrite the first's pointer and
    // leave it without wake-ups from `push`.
    state->waiter = &slot;
    // Declared after the slot, so it runs first and no later wake-up finds a pointer to a
    // destroyed slot.
    async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
    auto reg = token.on_cancel([&slot] { slot.wake(); });
    co_await slot.wait();
  }
}

}  // namespace

BrowseChannel::BrowseChannel(boost::asio::any_io_executor reader)
    : state_(std::make_shared<State>(std::move(reader))) {}

BrowseChannel::~BrowseChannel() = default;

void BrowseChannel::push(BrowseEvent event) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->queue.push_back(std::move(event));
  }
  State::wake_reader(state_);
}

void BrowseChannel::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  State::wake_reader(state_);
}

bool BrowseChannel::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

boost::asio::awaitable<Result<std::optional<BrowseEvent>>> BrowseChannel::next(
    CancellationToken token) {
  return next_event(state_, std::move(token));
}

}  // namespace vessly::lan

#pragma once

// The two retry workers of the outbox: background tasks that live as long as the process,
// started before any sign-in, each working on whatever runtime is current at its round. The
// worker of the text-then-file lane runs a whole outbox pass each round; the text-only worker
// keeps texts moving while the other is held by a long file upload. A worker sleeps 2, 5, 15 or
// 30 seconds before each round, the wait growing with the number of consecutive rounds after
// which some task was waiting for the network, and falling back to 2 seconds after a round in
// which none was. Nothing else wakes a worker.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/clock.hpp"
#include "src/app/runtime.hpp"

namespace vessly::session {

// Which lanes a worker runs.
enum class WorkerLane : int {
  // The text lane, then the file lane (`process_outbox`).
  text_then_file = 0,
  // The text lane only (`run_text_lane`).
  text_only = 1,
};

// The wait before a round, by the count of consecutive waiting rounds (capped at the last).
inline constexpr std::array<std::chrono::seconds, 4> kWorkerBackoff = {
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};

// The wait before the next round after `waiting_rounds` consecutive rounds that ended with a
// task "waiting_network".
Clock::Duration worker_backoff(std::uint64_t waiting_rounds) noexcept;

// Runs rounds forever: sleep on `clock` for the back-off, then, when a runtime is signed in and
// its session has not ended, one pass of `lane`'s lanes (its error dropped) and a look at the
// task list to set the count (any task "waiting_network" of either lane counts the round; a
// failed list, no runtime or an ended session starts the count again). The runtime is let go
// before the next sleep. The worker ends only when `app` is gone (the process is ending) or
// its io_context goes away; `clock` must outlive it.
boost::asio::awaitable<void> run_outbox_worker(std::weak_ptr<app::Runtime> app, WorkerLane lane,
                                               Clock& clock);

}  // namespace vessly::session

#pragma once

// The background tasks that live as long as the process: started once, before anybody signs
// in, each finding whatever runtime is current at its own pace. They are the two outbox
// workers (the text-then-file lane and the text-only lane), the server sync loop and the
// housekeeping loop.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/async/clock.hpp"
#include "src/app/runtime.hpp"

namespace vessly::shell {

// Spawns the four tasks detached on `executor` (the runtime thread's). Each holds only a weak
// reference to `app`, so none keeps the process state alive: a task ends at its next wake-up
// once `app` is gone, or with the io_context. `clock` paces them and must outlive them.
void start_background_tasks(std::shared_ptr<app::Runtime> app, boost::asio::any_io_executor executor,
                            Clock& clock);

}  // namespace vessly::shell

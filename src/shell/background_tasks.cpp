/*
 * Starts the long-running loops on one executor, handing each the shared clock and a weak
 * reference to the runtime.
 */
#include "src/shell/background_tasks.hpp"

#include <utility>

#include "core/base/async/runtime.hpp"
#include "src/session/housekeeping.hpp"
#include "src/session/outbox_worker.hpp"
#include "src/session/server_sync.hpp"

namespace vessly::shell {

void start_background_tasks(std::shared_ptr<app::Runtime> app, boost::asio::any_io_executor executor,
                            Clock& clock) {
  const std::weak_ptr<app::Runtime> weak = app;
  // Gives up this function's own strong reference before the first spawn; from here on only `weak`
  // is passed along.
  app.reset();
  spawn(executor, session::run_outbox_worker(weak, session::WorkerLane::text_then_file, clock));
  spawn(executor, session::run_outbox_worker(weak, session::WorkerLane::text_only, clock));
  spawn(executor, session::run_server_sync(weak, clock));
  spawn(executor, session::run_housekeeping(weak, clock));
}

}  // namespace vessly::shell

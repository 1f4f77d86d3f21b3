#pragma once

// The one-shot task that moves permanent saves on right after a save command: resumes the
// saves, then runs one outbox pass (also when the resume failed), and drops both outcomes.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "src/session/live_runtime.hpp"

namespace vessly::commands {

// Spawns the task detached on `executor`; it holds `runtime` until it ends.
void start_resume_saves_task(boost::asio::any_io_executor executor,
                             std::shared_ptr<session::LiveRuntime> runtime);

}  // namespace vessly::commands

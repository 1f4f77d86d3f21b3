#pragma once

// One-shot tasks that move the outbox on right after a command or a desktop integration queued
// or re-queued work, so that a new task does not wait for the next round of the two outbox
// workers. Each is started and never awaited: its outcome is dropped, and a task that a pass
// could not deliver keeps its state for the workers and the user. Each holds what it works on
// (a copy of the outbox handle, or the signed-in runtime) until it ends, also past a sign-out;
// a pass of an outbox whose session has ended stops at once.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/outbox/outbox.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::session {

// One outbox pass (the text lane, then the file lane) on `outbox`, as a task on `executor`.
void wake_outbox(const boost::asio::any_io_executor& executor, outbox::Outbox outbox);

// The saves' resumption for `live`'s account, then one outbox pass on its outbox whatever the
// resumption gave, as a task on `executor`.
void resume_saves_task(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<LiveRuntime> live);

}  // namespace vessly::session

/*
 * Starts detached coroutines that own what they work on, so the caller can return at once and need
 * keep nothing alive for them.
 */
#include "src/session/outbox_wake.hpp"

#include <utility>

#include "core/base/async/runtime.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/saves/permanent_saves.hpp"

namespace vessly::session {
namespace {

boost::asio::awaitable<void> run_pass(outbox::Outbox outbox) {
  (void)co_await outbox::process_outbox(std::move(outbox));
}

// `live` is taken by value so that the coroutine frame keeps the coordinator alive while
// `resume_saves` works on `*live->coordinator`.
boost::asio::awaitable<void> run_resume_saves(std::shared_ptr<LiveRuntime> live) {
  (void)co_await resume_saves(*live->coordinator, live->outbox);
  (void)co_await outbox::process_outbox(live->outbox);
}

}  // namespace

void wake_outbox(const boost::asio::any_io_executor& executor, outbox::Outbox outbox) {
  spawn(executor, run_pass(std::move(outbox)));
}

void resume_saves_task(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<LiveRuntime> live) {
  spawn(executor, run_resume_saves(std::move(live)));
}

}  // namespace vessly::session

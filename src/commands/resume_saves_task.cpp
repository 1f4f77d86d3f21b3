#include "src/commands/resume_saves_task.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/coordinator/coordinator.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/saves/permanent_saves.hpp"

namespace vessly::commands {
namespace {

boost::asio::awaitable<void> resume_saves_task(std::shared_ptr<session::LiveRuntime> runtime) {
  (void)co_await resume_saves(*runtime->coordinator, runtime->outbox);
  (void)co_await outbox::process_outbox(runtime->outbox);
}

}  // namespace

void start_resume_saves_task(boost::asio::any_io_executor executor,
                             std::shared_ptr<session::LiveRuntime> runtime) {
  boost::asio::co_spawn(std::move(executor), resume_saves_task(std::move(runtime)),
                        boost::asio::detached);
}

}  // namespace vessly::commands

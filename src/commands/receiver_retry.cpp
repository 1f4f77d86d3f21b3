#include "src/commands/receiver_retry.hpp"

#include <memory>
#include <utility>

#include "core/coordinator/receiver_retry.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {

boost::asio::awaitable<Result<nlohmann::json>> retry_receivers(app::Runtime& app,
                                                               std::string item_id) {
  auto current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  std::shared_ptr<session::LiveRuntime> live = std::move(*current);
  auto counts =
      co_await vessly::retry_receivers(live->coordinator, std::move(item_id), app.clock());
  if (!counts) co_return counts.error();
  co_return retry_reply_json(*counts);
}

}  // namespace vessly::commands

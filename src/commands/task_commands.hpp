#pragma once

// The commands on one entry of the interface's task list, which holds outbox tasks (by their
// id) and unconfirmed permanent saves (by "control:" and the save's request id; the prefix is
// compared byte for byte, case-sensitively). Both need a signed-in runtime and pass the
// session gate's text on unchanged; an entry that no longer exists, or is in a state the
// command does not touch, stays as it is and the command still succeeds.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "src/app/runtime.hpp"

namespace vessly::commands {

// An unconfirmed save becomes "cancelled" (and the tasks waiting on the coordinator's change
// notifier are woken); an outbox task is cancelled by the outbox. Null, or the database's or
// the outbox's text.
boost::asio::awaitable<Result<nlohmann::json>> cancel_task(app::Runtime& app, std::string id);

// For "control:" ids, the saves of the whole account are resumed and awaited (whatever follows
// the prefix); for an outbox task that failed, waits for the network or needs a sign-in, the
// task goes back to "pending" with no error, and one outbox pass starts. Null, or the
// database's or the saves' text.
boost::asio::awaitable<Result<nlohmann::json>> retry_task(app::Runtime& app, std::string id);

}  // namespace vessly::commands

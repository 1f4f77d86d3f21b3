#pragma once

// Whole devices side by side in one process, for the tests and benchmarks that run several:
// a runtime of the program over directories of its own, and its sign-in to an account
// server. Header only.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/base/async/blocking.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/error.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "src/app/events.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/lan/lan_tasks.hpp"
#include "src/platform/credential_store.hpp"
#include "src/session/session_info.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"

namespace vessly::test {

// A runtime over the directories below `root`. Its LAN side stays off (no interface, a LAN
// runtime that runs nothing): these devices get their LAN links from the test.
inline std::shared_ptr<app::Runtime> make_device_runtime(
    const std::filesystem::path& root, std::shared_ptr<platform::CredentialStore> credentials,
    std::shared_ptr<app::ShellEvents> shell, std::shared_ptr<BlockingPool> blocking,
    Clock* clock = &real_clock()) {
  app::RuntimeEnvironment env;
  env.paths = app::AppPaths::under(root);
  env.credentials = std::move(credentials);
  env.shell = std::move(shell);
  env.blocking = std::move(blocking);
  env.clock = clock;
  env.interfaces = std::make_shared<lan::NoInterfaceProvider>();
  env.lan_tasks = std::make_shared<const lan::LanTaskSeams>(lan::idle_lan_tasks());
  return app::Runtime::create(std::move(env));
}

// Signs `app` in with a password, on `rt`.
inline Result<session::SessionInfo> sign_in_device(RuntimeThread& rt, app::Runtime& app,
                                                   std::string server, std::string user,
                                                   std::string password) {
  session::ConnectRequest request;
  request.server = std::move(server);
  request.username = std::move(user);
  request.password = std::move(password);
  request.mode = session::kModeLogin;
  return rt.block_on(session::connect(app, std::move(request)));
}

// Queues a task on the signed-in runtime's outbox; its id.
inline boost::asio::awaitable<Result<std::string>> queue_task(std::shared_ptr<app::Runtime> app,
                                                              outbox::TaskContent content) {
  auto live = co_await session::current_runtime(*app);
  if (!live) co_return live.error();
  co_return co_await outbox::new_outbox_task((*live)->outbox, std::move(content));
}

// One outbox pass of the signed-in runtime, as the send commands start it.
inline boost::asio::awaitable<Result<void>> outbox_pass(std::shared_ptr<app::Runtime> app) {
  auto live = co_await session::current_runtime(*app);
  if (!live) co_return live.error();
  co_return co_await outbox::process_outbox((*live)->outbox);
}

// Queues a task and runs one pass at once, as the send commands do; the task's id.
inline boost::asio::awaitable<Result<std::string>> send_task(std::shared_ptr<app::Runtime> app,
                                                             outbox::TaskContent content) {
  auto id = co_await queue_task(app, std::move(content));
  if (!id) co_return id.error();
  auto passed = co_await outbox_pass(std::move(app));
  if (!passed) co_return passed.error();
  co_return *id;
}

}  // namespace vessly::test

#pragma once

// A second device of the same account for the interface suites: a signed-in runtime in the
// test's own process, with its directories in the test's sandbox, an in-memory credential
// store and the program's four background tasks, on the same local account server as the
// program under test. It sends as the program would (a temporary task, then one outbox pass
// at once), and lists what it received.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/shell/background_tasks.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/support/device_runtime.hpp"
#include "src/session/sign_in.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test::desktop {

class OtherDevice {
 public:
  // Signs in to `server` as `user` under `root` and starts the background tasks; `clock` is
  // the device's clock (the real one unless a test moves time).
  OtherDevice(const std::filesystem::path& root, const std::string& server, const std::string& user,
              const std::string& password, Clock& clock = real_clock())
      : clock_(clock) {
    app::RuntimeEnvironment env;
    env.paths = app::AppPaths::under(root);
    env.credentials = store_;
    env.shell = shell_;
    env.blocking = blocking_;
    env.clock = &clock_;
    env.interfaces = std::make_shared<lan::NoInterfaceProvider>();
    app_ = app::Runtime::create(std::move(env));
    session::ConnectRequest request;
    request.server = server;
    request.username = user;
    request.password = password;
    request.mode = session::kModeLogin;
    auto info = thread_.block_on(session::connect(*app_, std::move(request)));
    signed_in_ = static_cast<bool>(info);
    EXPECT_TRUE(info) << info.error().text();
    if (signed_in_) shell::start_background_tasks(app_, thread_.executor(), clock_);
  }

  ~OtherDevice() {
    if (app_) thread_.block_on(session::stop_session_runtime(*app_));
    app_.reset();
    thread_.stop_and_join();
  }

  OtherDevice(const OtherDevice&) = delete;
  OtherDevice& operator=(const OtherDevice&) = delete;

  bool signed_in() const { return signed_in_; }

  // Sends a text or a file as a temporary item; the task's id, or an empty text (the failure
  // recorded).
  std::string send_text(std::string text) {
    return send(outbox::TaskContent::text(std::move(text)));
  }
  std::string send_file(const std::filesystem::path& path, std::string mime) {
    return send(outbox::TaskContent::file(path, std::move(mime)));
  }

  // Whether the device's sync loop has stored a cursor within `limit`: past its first pass, so
  // that from then on it hears of every new item (the first pass starts after what was there).
  bool listening(std::chrono::milliseconds limit) {
    return wait_for([&] { return thread_.block_on(has_cursor(app_)); }, limit);
  }

  // The temporary items this device holds or knows from the server.
  std::vector<TemporaryItem> received() {
    auto items = thread_.block_on(list(app_));
    EXPECT_TRUE(items) << items.error().text();
    return items ? *items : std::vector<TemporaryItem>();
  }

 private:
  std::string send(outbox::TaskContent content) {
    auto id = thread_.block_on(send_task(app_, std::move(content)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  static boost::asio::awaitable<bool> has_cursor(std::shared_ptr<app::Runtime> app) {
    auto live = co_await app->session_runtime();
    if (!live) co_return false;
    auto cursor = co_await sync::stored_cursor(live->sync);
    co_return cursor && cursor->has_value();
  }

  static boost::asio::awaitable<Result<std::vector<TemporaryItem>>> list(
      std::shared_ptr<app::Runtime> app) {
    auto live = co_await session::current_runtime(*app);
    if (!live) co_return live.error();
    co_return co_await list_temporary_items(*(*live)->coordinator);
  }

  Clock& clock_;
  RuntimeThread thread_;
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(2);
  std::shared_ptr<platform::FakeCredentialStore> store_ =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<app::Runtime> app_;
  bool signed_in_ = false;
};

}  // namespace vessly::test::desktop

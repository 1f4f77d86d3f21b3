#pragma once

// A runtime signed in on the local account server with a desktop of fakes: a shell whose main
// window the test shows and hides, a clipboard the test fills, a file dialog the test answers,
// and a manual clock that starts at the real time (the account server keeps the real one). No
// outbox worker runs, so only the passes that the code under test starts deliver anything.

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/async/clock.hpp"
#include "core/outbox/outbox.hpp"
#include "src/platform/fake_clipboard.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/fake_file_dialogs.hpp"
#include "src/session/live_runtime.hpp"
#include "tests/commands_lists/lists_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

namespace fs = std::filesystem;

// A manual clock at the real time that lives as long as the process: the tasks suspended on it
// are destroyed only with the runtime thread, after every member of the fixture.
inline ManualClock& lasting_manual_clock() {
  static std::mutex mutex;
  static std::list<ManualClock> clocks;
  std::lock_guard lock(mutex);
  return clocks.emplace_back(std::chrono::system_clock::now());
}

class SendFixture : public SignedInFixture {
 protected:
  void SetUp() override {
    customize_environment = [this](app::RuntimeEnvironment& env) {
      env.ui = desktop_.ui_handle();
      env.clipboard = clipboard_;
      env.clock = &clock_;
    };
    SignedInFixture::SetUp();
  }

  // A file with `content` in the sandbox's "files" folder.
  fs::path make_file(const std::string& name, const std::string& content) {
    const fs::path path = sandbox_.path() / "files" / name;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }

  outbox::Outbox outbox() { return live(*app_)->outbox; }

  // The outbox's summary of task `id`.
  std::optional<outbox::OutboxTask> task(const std::string& id) {
    auto found = run(outbox::get_task(outbox(), id));
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }

  // The item the account server made of transfer `id`, once it exists (at most a few seconds).
  std::optional<nlohmann::json> delivered(const std::string& transfer_id) {
    std::optional<nlohmann::json> found;
    wait_for([&] {
      for (const auto& item : accounts_->control("GET", "/items")) {
        if (item.value("transfer_id", nlohmann::json()) == transfer_id) found = item;
      }
      return found.has_value();
    });
    return found;
  }

  // The bytes of a file item the server holds.
  std::string delivered_bytes(const nlohmann::json& item) {
    const HttpReply reply =
        accounts_->api("GET", "/items/" + item.at("id").get<std::string>() + "/download", token_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  // Moves the manual clock on, on the runtime thread (where its sleepers live).
  void advance(std::chrono::seconds by) {
    run([](ManualClock& clock, std::chrono::seconds step) -> boost::asio::awaitable<void> {
      clock.advance(step);
      co_return;
    }(clock_, by));
  }

  platform::FakeDesktopShell desktop_;
  std::shared_ptr<platform::FakeClipboard> clipboard_ =
      std::make_shared<platform::FakeClipboard>(&desktop_.ui());
  std::shared_ptr<platform::FakeFileDialogs> dialogs_ =
      std::make_shared<platform::FakeFileDialogs>();
  ManualClock& clock_ = lasting_manual_clock();
};

}  // namespace vessly::test

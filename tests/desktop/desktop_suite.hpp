#pragma once

// The fixture of the GUI suites: one private desktop for the whole suite, a sandbox and an
// application id of its own for every test (so that single-instance names never meet across
// tests), and the steering of the programs it starts over their standard input. A test is
// skipped where Xvfb or dbus-daemon is not installed.

#include "tests/desktop/desktop_session.hpp"
#include "tests/support/sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace vessly::test::desktop {

// How long a program may take to start (and load a page), to answer one steering line, and to
// end once asked.
constexpr auto kStartLimit = 60s;
constexpr auto kAnswerLimit = 30s;
constexpr auto kExitLimit = 30s;
// What a steered program prints once its page has loaded.
constexpr std::string_view kStartPage = "@@ LOADED app://localhost/index.html";
// The test program: the shell with the test page, which also plays the desktop's services.
constexpr std::string_view kHarnessName = "vessly_desktop_harness";
// Where pictures of windows are kept, beside the suite's executable.
constexpr std::string_view kArtifactsFolder = "desktop-artifacts";

// `Suite` is the deriving fixture, so that each suite has its own desktop and its own count of
// application ids.
template <typename Suite>
class DesktopSuite : public ::testing::Test {
 protected:
  // `app_kind` names the suite inside its application ids; `program_name` is the program it
  // steers, built beside the suite; `script_prelude` stands in front of every script `js` runs.
  explicit DesktopSuite(std::string_view app_kind, std::string_view program_name,
                        std::chrono::milliseconds answer_limit = kAnswerLimit,
                        std::string_view script_prelude = {})
      : app_kind_(app_kind),
        program_(test_binary_dir() / program_name),
        harness_(test_binary_dir() / kHarnessName),
        answer_limit_(answer_limit),
        script_prelude_(script_prelude) {}

  static void SetUpTestSuite() { desktop_ = std::make_unique<PrivateDesktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    if (!desktop_->missing().empty()) {
      GTEST_SKIP() << desktop_->missing() << " is not installed";
    }
    ASSERT_TRUE(desktop_->failure().empty()) << desktop_->failure();
    ASSERT_TRUE(fs::exists(program_)) << program_ << " was not built";
    static std::atomic<int> counter{0};
    app_id_ = fmt::format("test.vessly.{}.p{}.n{}", app_kind_, ::getpid(), counter++);
  }

  // The environment of the steered program: its folders in this test's sandbox, its
  // application id this test's.
  std::vector<std::string> environment() const {
    return desktop_->environment(sandbox_.path(), {"VESSLY_TEST_APP_ID=" + app_id_});
  }

  // The steered program, started with `arguments`.
  std::unique_ptr<Child> launch(const std::vector<std::string>& arguments = {}) const {
    return std::make_unique<Child>(program_, arguments, environment());
  }

  // The steered program, started with `arguments` and past its setup step.
  std::unique_ptr<Child> start(const std::vector<std::string>& arguments = {}) {
    auto child = launch(arguments);
    EXPECT_TRUE(child->take_line("@@ START ", kStartLimit)) << child->output();
    return child;
  }

  // A command through the page's bridge: {"ok": value} or {"error": text}.
  nlohmann::json invoke(Child& child, const std::string& command,
                        const nlohmann::json& arguments = nlohmann::json::object()) {
    return js(child, fmt::format("try {{ return {{ok: await __nativeBridge.invoke({}, {})}}; }} "
                                 "catch (e) {{ return {{error: e}}; }}",
                                 nlohmann::json(command).dump(), arguments.dump()));
  }

  // The test program with `app_id`, its data under `root`.
  std::unique_ptr<Child> launch_harness(const std::vector<std::string>& arguments,
                                        const fs::path& root, const std::string& app_id) const {
    return std::make_unique<Child>(
        harness_, arguments,
        desktop_->environment(
            root, {"VESSLY_TEST_APP_ID=" + app_id, "VESSLY_TEST_ROOT=" + root.string()}));
  }

  // The stand-in notification server and tray watcher, once they own their names.
  std::unique_ptr<Child> start_services() const {
    auto services =
        std::make_unique<Child>(harness_, std::vector<std::string>{"--fake-desktop-services"},
                                desktop_->environment(sandbox_.path() / "services", {}));
    EXPECT_TRUE(services->take_line("@@ READY", kStartLimit)) << services->output();
    return services;
  }

  // Runs `body` (one line, after the prelude) as an async function in the page; its JSON
  // result, or a failure naming the script.
  nlohmann::json js(Child& child, const std::string& body) {
    const auto id = ++script_;
    child.send(fmt::format("js {} {}{}", id, script_prelude_, body));
    const auto line = child.take_line(fmt::format("@@ JS {} ", id), answer_limit_);
    if (!line) {
      ADD_FAILURE() << "no answer to: " << body << "\n" << child.output();
      return nlohmann::json();
    }
    const std::string prefix = fmt::format("@@ JS {} ok ", id);
    if (!line->starts_with(prefix)) {
      ADD_FAILURE() << *line << "\nfor: " << body << "\n" << child.output();
      return nlohmann::json();
    }
    return nlohmann::json::parse(line->substr(prefix.size()), nullptr, false);
  }

  // The window's state as the program reports it (exists, visible, views, width, height);
  // null when it does not answer.
  nlohmann::json state(Child& child) {
    const auto id = ++script_;
    const std::string prefix = fmt::format("@@ STATE {} ", id);
    child.send(fmt::format("state {}", id));
    const auto line = child.take_line(prefix, answer_limit_);
    if (!line) return nlohmann::json();
    return nlohmann::json::parse(line->substr(prefix.size()), nullptr, false);
  }

  // Waits for a load of the test page and for its script.
  void wait_page(Child& child) {
    EXPECT_TRUE(child.take_line(kStartPage, kStartLimit)) << child.output();
    EXPECT_EQ(js(child, "await window.pageReady; return true;"), nlohmann::json(true));
  }

  // Writes a picture of the newest page to `name` in the artifacts folder, replacing an older
  // one; its path, or nothing (the failure recorded) when none was written.
  std::optional<fs::path> keep_snapshot(Child& child, const std::string& name) {
    const fs::path artifacts = test_binary_dir() / kArtifactsFolder;
    fs::create_directories(artifacts);
    const fs::path picture = artifacts / name;
    fs::remove(picture);
    const auto id = ++script_;
    child.send(fmt::format("snapshot {} {}", id, picture.string()));
    const auto answer = child.take_line(fmt::format("@@ SNAPSHOT {} ", id), answer_limit_);
    if (!answer) {
      ADD_FAILURE() << "no answer to the snapshot of " << name << "\n" << child.output();
      return std::nullopt;
    }
    EXPECT_EQ(*answer, fmt::format("@@ SNAPSHOT {} ok", id));
    if (!fs::exists(picture)) {
      ADD_FAILURE() << picture << " was not written";
      return std::nullopt;
    }
    return picture;
  }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
  Sandbox sandbox_;
  std::string app_kind_;
  fs::path program_;
  fs::path harness_;
  std::chrono::milliseconds answer_limit_;
  std::string script_prelude_;
  std::string app_id_;
  int script_ = 0;
};

}  // namespace vessly::test::desktop

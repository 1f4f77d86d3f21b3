// Opening links for real: GIO looks up the default handler of http and https in a desktop of
// the test's own (its XDG data and config folders), where a small recorder program is that
// handler, and the recorder writes down the address it was started with.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/platform/linux/gio_url_launcher.hpp"
#include "src/url_open/url_open.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

class GioUrlLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto applications = box_ / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(box_ / "config");
    recorder_ = box_ / "recorder.sh";
    write_file(recorder_, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.part\" && mv \"$0.part\" \"" +
                              record_path().string() + "\"\n");
    ::chmod(recorder_.c_str(), 0755);
    write_file(applications / "vessly-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder_.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(box_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=vessly-test-recorder.desktop\n"
               "x-scheme-handler/https=vessly-test-recorder.desktop\n");
  }

  std::filesystem::path record_path() const { return box_ / "recorded-url"; }

  // Runs `url` through the command's checks and GIO in a child process whose desktop is the
  // test's (GIO reads its folders once per process); the child's answer text, empty on
  // success.
  std::string open_in_child(const std::string& url, bool checked = true) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::setenv("XDG_DATA_HOME", (box_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (box_ / "config").c_str(), 1);
      ::setenv("XDG_DATA_DIRS", (box_ / "none").c_str(), 1);
      ::setenv("XDG_CONFIG_DIRS", (box_ / "none").c_str(), 1);
      ::unsetenv("XDG_CURRENT_DESKTOP");
      platform::gtk::GioUrlLauncher launcher;
      Result<void> opened = checked ? url_open::open_url_in_browser(url, launcher)
                                    : launcher.launch_default(url);
      const std::string text = opened ? std::string() : opened.error().text();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
  }

  Sandbox box_;
  std::filesystem::path recorder_;
};

TEST_F(GioUrlLauncherTest, TheDefaultHandlerReceivesTheNormalisedAddress) {
  EXPECT_EQ(open_in_child("HTTPS://Example.COM"), "");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(record_path()); },
                       std::chrono::seconds(10)));
  EXPECT_EQ(read_file(record_path()), "https://example.com/");
}

TEST_F(GioUrlLauncherTest, ARefusedLinkStartsNothing) {
  EXPECT_EQ(open_in_child("https://user@example.com/"), url_open::kTextNotPlainWebLink);
  EXPECT_EQ(open_in_child("https://example.com/a b"), url_open::kTextNotWebLink);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(GioUrlLauncherTest, WithoutAHandlerTheDesktopsErrorNumberIsShown) {
  // No program is associated with this scheme: GIO answers G_IO_ERROR_NOT_SUPPORTED.
  const std::string answer = open_in_child("x-vessly-nothing://host/", false);
  EXPECT_EQ(answer, "无法打开浏览器，请检查默认浏览器设置（系统错误 " +
                        std::to_string(G_IO_ERROR_NOT_SUPPORTED) + "）");
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

}  // namespace
}  // namespace vessly::test

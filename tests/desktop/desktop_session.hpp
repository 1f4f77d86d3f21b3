#pragma once

// A private desktop for the suite's GUI tests: an Xvfb display and a D-Bus session bus, both
// started by the test and ended with it, and child programs started on them with a clean
// environment (HOME and the XDG folders in a sandbox). Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vessly::test::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The folder of this test program; the programs it starts are built beside it.
inline fs::path test_binary_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// This process's environment without what ties a child to the user's desktop or to the test
// runner, plus `extra`. A program started with it uses no network interface of this machine
// for its LAN side.
inline std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  static const std::vector<std::string_view> kDropped = {
      "DBUS_",  "XDG_",    "HOME=",  "DISPLAY=",         "WAYLAND_DISPLAY=",
      "GTEST_", "VESSLY_", "GNOME_", "SESSION_MANAGER=", "XAUTHORITY=",
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool drop = false;
    for (const auto prefix : kDropped) drop = drop || text.starts_with(prefix);
    if (!drop) env.emplace_back(text);
  }
  env.emplace_back("VESSLY_LAN_INTERFACES=");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A child process in a process group of its own, its standard input a pipe from the test and
// its standard output and error one pipe read line by line on a thread. Ended with its whole
// group when it goes.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, int extra_fd = -1) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, extra_fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text = environment;
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ > 0) reader_ = std::thread([this] { read_output(); });
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Asks the child to end (SIGTERM), and after a grace period forces its whole group. Its
  // helpers (the web view's processes) end with it.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (input_ >= 0) ::close(input_);
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(input_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The first line not yet taken that starts with `prefix`, waiting at most `limit`; the line
  // is taken.
  std::optional<std::string> take_line(std::string_view prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (auto& [line, taken] : lines_) {
        if (!taken && std::string_view(line).starts_with(prefix)) {
          taken = true;
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The exit status (or 128 + signal) once the child has ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const auto done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Helpers the child left in its group end with it.
        ::kill(-pid_, SIGKILL);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Everything the child wrote so far, for failure messages.
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [line, taken] : lines_) text += line + "\n";
    return text;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  }

  void read_output() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const auto n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(pending.substr(0, newline), false);
        pending.erase(0, newline + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.emplace_back(pending, false);
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> lines_;
};

// Starts `program` with an extra pipe whose write end it gets as `fd_argument_index`'s
// value ("{fd}" in `arguments`), and reads the first line it writes there.
inline std::optional<std::string> start_and_read_line(std::unique_ptr<Child>& child,
                                                      const fs::path& program,
                                                      std::vector<std::string> arguments,
                                                      std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& argument : arguments) {
    const auto at = argument.find("{fd}");
    if (at != std::string::npos) argument.replace(at, 4, std::to_string(fds[1]));
  }
  child = std::make_unique<Child>(program, arguments, clean_environment({}), fds[1]);
  ::close(fds[1]);
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{fds[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto newline = line.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  return line.substr(0, newline);
}

// An X display of its own and a session bus of its own.
class PrivateDesktop {
 public:
  // Empty `missing()` when both are running.
  PrivateDesktop() {
    const auto xvfb = find_program("Xvfb");
    const auto bus = find_program("dbus-daemon");
    if (!xvfb || !bus) {
      missing_ = !xvfb ? "Xvfb" : "dbus-daemon";
      return;
    }
    const auto display = start_and_read_line(
        xvfb_, *xvfb,
        {"-displayfd", "{fd}", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"}, 30s);
    const auto address = start_and_read_line(
        bus_, *bus, {"--session", "--nofork", "--nopidfile", "--print-address={fd}"}, 30s);
    if (!display || display->empty()) {
      failure_ = "Xvfb did not start: " + (xvfb_ ? xvfb_->output() : std::string());
      return;
    }
    if (!address || address->empty()) {
      failure_ = "dbus-daemon did not start: " + (bus_ ? bus_->output() : std::string());
      return;
    }
    display_ = ":" + *display;
    bus_address_ = *address;
  }

  const std::string& missing() const { return missing_; }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // The environment of a program on this desktop, its home and XDG folders under `root`.
  std::vector<std::string> environment(const fs::path& root,
                                       const std::vector<std::string>& extra) const {
    for (const auto* dir : {"home", "data", "config", "cache", "runtime"}) {
      fs::create_directories(root / dir);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {
        "DISPLAY=" + display_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "GSETTINGS_BACKEND=memory",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return clean_environment(env);
  }

 private:
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::string missing_;
  std::string failure_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace vessly::test::desktop

#pragma once

// The local account server serving https on 127.0.0.1 under the name "localhost", for the
// session suites' https cases. It runs on a state directory that an http `AccountServer` has
// prepared (accounts, invites and reset tokens made through its control interface, then that
// server stopped), since the control calls of the fixture speak plain http. Stopped with
// SIGTERM (then SIGKILL) when it goes, leaving no process behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vessly::test {

class TlsAccountServer {
 public:
  TlsAccountServer(const std::filesystem::path& state_dir, const std::filesystem::path& cert_file,
                   const std::filesystem::path& key_file, const std::filesystem::path& log_file) {
    std::vector<std::string> args = {
        VESSLY_PYTHON,     std::string(VESSLY_SOURCE_DIR) + "/tools/account-server/server.py",
        "--port",          "0",
        "--state-dir",     state_dir.string(),
        "--tls",           cert_file.string(),
        key_file.string(), "--url-host",
        "localhost",       "--log-level",
        "warning"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec; the server ends with this process.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    stdout_fd_ = pipe_fds[0];
    if (pid_ < 0) {
      stop();
      throw std::runtime_error("fork failed");
    }

    // The first line names the base address; the server listens before it prints it.
    const std::string prefix = "account server listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string output;
    while (output.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[1024];
      const auto n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    const auto newline = output.find('\n');
    if (newline == std::string::npos || output.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("the https account server did not start: " + output);
    }
    base_url_ = output.substr(prefix.size(), newline - prefix.size());
  }

  ~TlsAccountServer() { stop(); }
  TlsAccountServer(const TlsAccountServer&) = delete;
  TlsAccountServer& operator=(const TlsAccountServer&) = delete;

  // "https://localhost:<port>".
  const std::string& base_url() const { return base_url_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string base_url_;
};

}  // namespace vessly::test

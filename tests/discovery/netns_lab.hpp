#pragma once

// Network namespaces made by a test, joined by veth pairs, and processes started inside them.
// The test process itself stays in the host's namespace: everything that touches the test
// network runs as a child through `ip netns exec`. Names carry the process id and a counter,
// so that suites running at once never meet. Everything is removed when the lab goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace vessly::test {

// Runs a command through the shell; whether it exited 0. Its output goes to `log` when given.
inline bool run_command(const std::string& command, std::string* log = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[512];
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  if (log != nullptr) *log = out;
  return status == 0;
}

// A child process with its standard input and output on pipes; its output lines are kept.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {}) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    kill_group();
    if (reader_.joinable()) reader_.join();
  }

  void write_line(const std::string& line) {
    if (stdin_ < 0) return;
    const std::string l = line + "\n";
    (void)!write(stdin_, l.data(), l.size());
  }
  // Closes its input and waits for it to end; whether it exited 0.
  bool finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_group();
    return false;
  }

  // Waits until a line (seen so far or to come) satisfies `pred`; the last such line, or
  // nothing when none did within `limit` (or the process ended without one).
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::optional<std::string> found;
      for (const auto& l : lines_) {
        if (pred(l)) found = l;
      }
      if (found || eof_) return found;
      if (changed_.wait_until(lock, end) == std::cv_status::timeout) {
        for (const auto& l : lines_) {
          if (pred(l)) found = l;
        }
        return found;
      }
    }
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  }
  void kill_group() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// What a discovery node (tests/tools/mdns_node.cpp) says of its engine when asked.
struct NodeStats {
  long sent = 0, received = 0, own = 0, not_enabled = 0;
};

// Asks a running node for its counts and waits for its answer (zeros when none comes).
inline NodeStats node_stats(ChildProcess& node) {
  std::size_t before = 0;
  for (const auto& l : node.lines()) before += l.starts_with("stats ") ? 1 : 0;
  node.write_line("stats");
  std::size_t seen = 0;
  auto line = node.wait_line(
      [&](const std::string& l) { return l.starts_with("stats ") && ++seen > before; },
      std::chrono::seconds(5));
  NodeStats s;
  if (line) {
    std::sscanf(line->c_str(), "stats sent=%ld received=%ld own=%ld not_enabled=%ld", &s.sent,
                &s.received, &s.own, &s.not_enabled);
  }
  return s;
}

// The inode of this process's network namespace: the host's, for the nodes to refuse.
inline std::string host_netns_inode() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return "unknown";
  return std::to_string(st.st_ino);
}

class NetnsLab {
 public:
  NetnsLab() {
    static std::atomic<int> counter{0};
    prefix_ = fmt::format("vyd{}x{}", getpid(), counter++);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() {
    for (const auto& ns : namespaces_) run_command("ip netns del " + ns);
  }

  // Why namespaces cannot be made here, or nothing when they can.
  std::optional<std::string> unavailable() {
    if (geteuid() != 0) return std::string("network namespace tests need root");
    std::string log;
    const std::string probe = prefix_ + "p";
    if (!run_command("ip netns add " + probe, &log)) {
      return "cannot make a network namespace: " + log;
    }
    run_command("ip netns del " + probe);
    return std::nullopt;
  }

  // A new namespace with its loopback up; its name.
  std::string add_namespace() {
    const std::string name = fmt::format("{}n{}", prefix_, namespaces_.size());
    run_command("ip netns add " + name);
    namespaces_.push_back(name);
    run_command("ip -n " + name + " link set lo up");
    return name;
  }

  // A veth pair between two namespaces, each end named as given there, with fixed hardware
  // addresses, the given IPv4 addresses (a /24) and IPv6 link-local addresses at once.
  bool link(const std::string& ns_a, const std::string& name_a, const std::string& ipv4_a,
            const std::string& ns_b, const std::string& name_b, const std::string& ipv4_b) {
    const int n = links_++;
    const std::string mac_a = fmt::format("02:76:79:{:02x}:{:02x}:01", n & 0xFF, (n >> 8) & 0xFF);
    const std::string mac_b = fmt::format("02:76:79:{:02x}:{:02x}:02", n & 0xFF, (n >> 8) & 0xFF);
    std::string log;
    bool ok = run_command(fmt::format("ip link add {} netns {} address {} type veth peer name {} "
                                      "netns {} address {}",
                                      name_a, ns_a, mac_a, name_b, ns_b, mac_b),
                          &log);
    for (const auto& [ns, name, ipv4] :
         {std::tuple{ns_a, name_a, ipv4_a}, std::tuple{ns_b, name_b, ipv4_b}}) {
      ok = ok &&
           run_command(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.{}.accept_dad=0", ns,
                                   name)) &&
           run_command(fmt::format("ip -n {} addr add {}/24 dev {}", ns, ipv4, name)) &&
           run_command(fmt::format("ip -n {} link set {} up", ns, name));
    }
    // The kernel reports the carrier a moment later; devices must see both ends up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && !(is_up(ns_a, name_a) && is_up(ns_b, name_b))) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok;
  }

 private:
  static bool is_up(const std::string& ns, const std::string& name) {
    std::string out;
    run_command(fmt::format("ip -n {} -br link show dev {}", ns, name), &out);
    return out.find(" UP ") != std::string::npos;
  }

  std::string prefix_;
  std::vector<std::string> namespaces_;
  int links_ = 0;
};

}  // namespace vessly::test

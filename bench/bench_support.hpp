#pragma once

// What the benchmarks share: failures turned into exceptions, the median, the flags of the
// command line, the run's own directory, reproducible filler bytes and the chunks of a large
// transfer made from them, the local account server as a child process and one JSON request
// to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/api/http_client.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly::bench {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kAddressLine[] = "account server listening on ";
constexpr char kRunDirectoryPattern[] = "vessly-bench-XXXXXX";
// How long the account server may take to print its address.
constexpr auto kServerStartLimit = std::chrono::seconds(15);
// The largest reply body `call` reads unless told otherwise.
constexpr std::size_t kDefaultReplyLimit = 1u << 20;

// The value of a failed step ends the run with "what: error text".
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}
inline void must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().text()));
}

// The median of a non-empty list (the mean of the middle two for an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The command line is read as pairs "--flag value"; the value of `flag` (the last one given
// when it is repeated), or nothing. Unknown flags are passed over.
inline std::optional<std::string> flag_value(int argc, char** argv, std::string_view flag) {
  std::optional<std::string> value;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (argv[i] == flag) value = argv[i + 1];
  }
  return value;
}

// The value of `flag` as a count of at least 1, or `otherwise` when it is not given.
inline int count_flag(int argc, char** argv, std::string_view flag, int otherwise) {
  const auto value = flag_value(argc, argv, flag);
  return value ? std::max(1, std::atoi(value->c_str())) : otherwise;
}

// The folder named by "--dir", or the system's temporary directory.
inline std::filesystem::path parent_dir_flag(int argc, char** argv) {
  const auto value = flag_value(argc, argv, "--dir");
  return value ? std::filesystem::path(*value) : std::filesystem::temp_directory_path();
}

// A fresh directory under `parent` for one run's files, removed with everything in it when
// this goes away. When it cannot be made, "mkdtemp: reason" is printed to stderr and
// `created()` is false.
class RunDirectory {
 public:
  explicit RunDirectory(const std::filesystem::path& parent) {
    std::string pattern = (parent / kRunDirectoryPattern).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return;
    }
    path_ = pattern;
  }
  ~RunDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  bool created() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `size` bytes of a fixed xorshift sequence: the same on every run, and not compressible.
inline std::string pseudo_random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Chunk `i` of a large transfer: the random bytes, their first bytes stamped with the index so
// that no two chunks are alike.
inline void fill_chunk(std::string& chunk, const std::string& random_bytes, int i) {
  chunk.assign(random_bytes);
  std::memcpy(chunk.data(), &i, sizeof i);
}

// The lower-case SHA-256 of `chunks` chunks made by `fill_chunk`.
inline std::string chunks_digest(const std::string& random_bytes, int chunks) {
  Sha256 hash;
  std::string chunk;
  for (int i = 0; i < chunks; ++i) {
    fill_chunk(chunk, random_bytes, i);
    hash.update(chunk);
  }
  return hash.finish_hex();
}

// The manifest of a file transfer of `size` bytes with that digest, under a new id.
inline TransferManifest file_transfer_manifest(std::int64_t size, std::string digest) {
  TransferManifest m;
  m.transfer_id = new_uuid_v4();
  m.kind = "file";
  m.title = "bench";
  m.filename = "bench.bin";
  m.mime = "application/octet-stream";
  m.size_bytes = size;
  m.sha256 = std::move(digest);
  return m;
}

// The account server of the repository at `source` (tools/account-server) as a child process
// on a free port of 127.0.0.1, with its /_test control interface and its state in
// `state_dir`, logging only warnings (to this program's stderr). It is stopped with SIGTERM
// when this goes away, and gets SIGTERM as well should this program die first.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& source, const std::filesystem::path& state_dir) {
    const std::string script = (source / "tools" / "account-server" / "server.py").string();
    std::vector<std::string> args = {
        kPython,       script,   "--port", "0", "--test-control", "--state-dir", state_dir.string(),
        "--log-level", "warning"};
    // The child may only make async-signal-safe calls before exec (the runtime's threads are
    // already running), so its argument vector is built here.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // This program ended before the line above took effect.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      throw std::runtime_error("fork");
    }
    try {
      base_ = read_address(out[0]);
    } catch (...) {
      ::close(out[0]);
      stop();
      throw;
    }
    ::close(out[0]);
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:<port>", as the server printed it.
  const std::string& base() const { return base_; }

 private:
  // The address from the first line the server prints.
  static std::string read_address(int fd) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    while (output.find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server start");
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[512];
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the account server ended at start");
      output.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = output.substr(0, output.find('\n'));
    if (line.rfind(kAddressLine, 0) != 0) throw std::runtime_error("unexpected: " + line);
    return line.substr(std::strlen(kAddressLine));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string base_;
};

struct CallOptions {
  // The limit of the whole request; the client's default when not given.
  std::optional<Clock::Duration> timeout;
  // The largest reply body read.
  std::size_t reply_limit = kDefaultReplyLimit;
};

// One JSON request, with the bearer token unless it is empty and the body unless it is null;
// the reply's JSON value (null for an empty body). A status other than 2xx is a failure
// "url answered status: body".
inline boost::asio::awaitable<Result<nlohmann::json>> call(std::shared_ptr<http::HttpClient> client,
                                                           std::string method, std::string url,
                                                           std::string token, nlohmann::json body,
                                                           CallOptions options = {}) {
  http::HttpRequest request = client->request(std::move(method), std::string_view(url));
  if (options.timeout) request.set_timeout(*options.timeout);
  if (!token.empty()) request.add_header("Authorization", "Bearer " + token, true);
  if (!body.is_null()) {
    request.add_header("Content-Type", "application/json");
    request.set_body(body.dump());
  }
  auto sent = co_await http::send(std::move(request));
  if (!sent) co_return sent.error();
  const int status = sent->status();
  auto text = co_await sent->read_body(options.reply_limit);
  if (!text) co_return text.error();
  if (status < 200 || status > 299) {
    co_return Error::msg(fmt::format("{} answered {}: {}", url, status, *text));
  }
  if (text->empty()) co_return nlohmann::json(nullptr);
  co_return nlohmann::json::parse(*text);
}

}  // namespace vessly::bench

#pragma once

// The local account server (tools/account-server) as a child process for integration tests:
// started on a free port of 127.0.0.1 with its /_test control interface and a temporary state
// directory, stopped with SIGTERM when the fixture goes away. Also a tiny synchronous HTTP/1.1
// client for raw requests and control calls.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox.hpp"

namespace vessly::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP reply: the status, the headers as sent (names in lower case) and the whole body.
struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  // The first header of that name (lower case), or an empty text.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; a body that is not JSON gives a discarded value.
  nlohmann::json json() const;
};

// Sends one request over a fresh connection ("Connection: close") and reads the whole reply.
// `target` is the path with its query. A body is sent with Content-Length; a Content-Type
// header is added for it unless `headers` has one. Throws std::runtime_error when the
// exchange fails (no connection, time-out, a reply that is not HTTP).
HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method,
                       std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {});

class AccountServer {
 public:
  struct Options {
    // Further command-line options for the server (for instance {"--log-level", "debug"}).
    std::vector<std::string> extra_args;
  };

  // Starts the server and waits until it answers; throws std::runtime_error (with the tail of
  // the server's log) when it does not come up within a few seconds.
  AccountServer();
  explicit AccountServer(Options options);
  // Stops the server (SIGTERM, then SIGKILL if it has not ended after a few seconds) and waits
  // for it, so that no process is left behind.
  ~AccountServer();

  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& log_path() const { return log_path_; }

  // A raw request to the server, `target` being the full path ("/api/v1/auth/login?x=1").
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const HttpHeaders& headers = {}) const;
  // An account-server request under /api/v1 with the bearer token (none when empty).
  HttpReply api(std::string_view method, std::string_view path, const std::string& token,
                const nlohmann::json& body = nullptr) const;
  // A call to the control interface ("/users" means /_test/users); throws unless it answers
  // 2xx, and returns the reply's JSON.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nullptr) const;

  // Creates an account through the control interface; returns its record.
  nlohmann::json create_user(const std::string& username, const std::string& password,
                             bool admin = false) const;
  // Signs the account in without its password; returns the session's bearer token.
  std::string session_token(const std::string& username) const;

  // Stops the server now and waits for it; later calls do nothing. Returns the exit status
  // as waitpid reported it.
  int stop();

 private:
  std::string log_tail() const;

  Sandbox sandbox_;
  std::filesystem::path state_dir_;
  std::filesystem::path log_path_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  std::string base_url_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int exit_status_ = 0;
};

}  // namespace vessly::test

/*
 * Runs the account server script as a child process and talks to it through a small blocking
 * HTTP/1.1 client. The constructor forks the server with its stdout on a pipe and its stderr in a
 * log file, reads the base address from the pipe, takes the port from it, and then probes the
 * control interface. The request methods build on one another down to `http_request`, which opens
 * a socket, sends, reads until the server closes, and hands the bytes to the parser. They need the
 * port that start-up sets, and the process id decides whether `stop` still has a child to end and
 * reap.
 */
#include "tests/support/account_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vessly::test {
namespace {

constexpr std::string_view kAddressLine = "account server listening on ";
// Bounds the wait for the address line as a whole, however many reads that takes; the health call
// after it has the socket timeout instead.
constexpr std::chrono::seconds kStartTimeout{20};
constexpr std::chrono::seconds kStopTimeout{5};
// Applies to a single blocking socket call, so an exchange that keeps making progress may last
// longer in total.
constexpr int kSocketTimeoutSeconds = 30;
constexpr std::size_t kLogTailBytes = 4000;

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had since been given the number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it directly after the failed call, before anything else can change the
// value.
std::runtime_error os_failure(std::string_view what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Joins the chunks of a body. With "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data
// starts at 3, "hello" is appended, and the position moves by 5 + 2 to 10, where size 0 ends the
// body. What follows the zero size line is ignored. Input that stops before that line throws, so a
// cut connection doesn't pass for a complete reply.
std::string decode_chunked(std::string_view data) {
  std::string body;
  std::size_t pos = 0;
  while (true) {
    const auto line_end = data.find("\r\n", pos);
    if (line_end == std::string_view::npos) throw std::runtime_error("truncated chunked body");
    const std::string size_text(data.substr(pos, line_end - pos));
    std::size_t size = 0;
    try {
      // Base 16, and parsing stops at the first character that isn't a hex digit: "1a;x=y" gives
      // 26 and the extension is dropped.
      size = std::stoul(size_text, nullptr, 16);
    } catch (const std::exception&) {
      throw std::runtime_error("malformed chunk size: " + size_text);
    }
    pos = line_end + 2;
    if (size == 0) return body;
    if (pos + size + 2 > data.size()) throw std::runtime_error("truncated chunk");
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
}

HttpReply parse_reply(const std::string& raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("reply without a complete head");
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  HttpReply reply;
  // 12 is the shortest line that holds the status: nine characters of "HTTP/1.1 " and three
  // digits, which the substr(9, 3) below picks out.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
    throw std::runtime_error("not an HTTP reply: " + line);
  }
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at "\n" only, so the "\r" of the line ending is still there, and `trim`
    // wouldn't remove it from the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  const std::string_view rest = std::string_view(raw).substr(head_end + 4);
  // The body's extent comes from the chunk sizes first, then from Content-Length, and with neither
  // it is whatever arrived before the connection closed. Bytes beyond an announced length are
  // dropped.
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    reply.body = decode_chunked(rest);
  } else if (const auto length = reply.header("content-length"); !length.empty()) {
    const auto expected = std::stoull(length);
    if (rest.size() < expected) throw std::runtime_error("reply body shorter than announced");
    reply.body = std::string(rest.substr(0, expected));
  } else {
    reply.body = std::string(rest);
  }
  return reply;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // An exact comparison, which works because `parse_reply` stores the names in lower case.
    if (key == name) return value;
  }
  return {};
}

nlohmann::json HttpReply::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method,
                       std::string_view target, std::string_view body,
                       const HttpHeaders& headers) {
  // The wrapper closes the socket on the throwing paths below as well as on return.
  Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) throw os_failure("socket");
  timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Accepts dotted numbers only; no name is looked up, so "localhost" throws here.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    throw os_failure(fmt::format("connect to {}:{}", host, port));
  }

  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n",
                                    method, target, host, port);
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    has_content_type = has_content_type || lower(name) == "content-type";
    request += fmt::format("{}: {}\r\n", name, value);
  }
  if (!body.empty() && !has_content_type) request += "Content-Type: application/json\r\n";
  // These methods announce their length even without a body, so an empty POST carries
  // "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request.append(body);

  // send may take only part of the data, so the loop goes on from the count already sent.
  // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error, where SIGPIPE would
  // by default end the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(socket_fd.get(), request.data() + sent, request.size() - sent,
                          MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_failure("send");
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char buffer[16384];
  while (true) {
    const auto n = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
    // The end of the reply is the server closing the connection, which is why the request asks for
    // "Connection: close". On a connection kept open this loop would wait until the receive
    // timeout and throw.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_failure("recv");
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_reply(raw);
}

AccountServer::AccountServer() : AccountServer(Options{}) {}

AccountServer::AccountServer(Options options)
    : state_dir_(sandbox_ / "state"), log_path_(sandbox_ / "server.log") {
  std::vector<std::string> args = {VESSLY_PYTHON,
                                   std::string(VESSLY_SOURCE_DIR) + "/tools/account-server/server.py",
                                   "--port",
                                   "0",
                                   "--test-control",
                                   "--state-dir",
                                   state_dir_.string(),
                                   "--log-level",
                                   "info"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // execv wants a null-terminated array of mutable pointers. They point into the strings of
  // `args`, which must not change from here on.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw os_failure("pipe2");
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    // Built before the closes below, since they may overwrite errno.
    const auto failure = os_failure("open the server's log and /dev/null");
    for (const int fd : {pipe_fds[0], pipe_fds[1], log_fd, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    throw failure;
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // In the child only async-signal-safe calls until exec. The server gets SIGTERM if the
    // test process dies first, so that a crashed test leaves nothing running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl, in which case no death signal would come; a
    // changed parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must close its write end of the pipe, or the read below would never see end of file
  // after the server ends. The closes may change errno, so fork's value is kept for the message.
  const int fork_errno = errno;
  ::close(pipe_fds[1]);
  ::close(log_fd);
  ::close(null_fd);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    errno = fork_errno;
    throw os_failure("fork");
  }
  stdout_fd_ = pipe_fds[0];

  // The first line names the base address; the server listens before it prints it.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string output;
  std::string failure;
  while (base_url_.empty() && failure.empty()) {
    // Lines already buffered are used up before the next read, because one read can bring several
    // lines or only part of one. Lines without the address prefix are dropped.
    if (const auto newline = output.find('\n'); newline != std::string::npos) {
      const std::string line = output.substr(0, newline);
      output.erase(0, newline + 1);
      if (line.rfind(kAddressLine, 0) == 0) base_url_ = trim(line.substr(kAddressLine.size()));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "the account server did not print its address in time";
      break;
    }
    pollfd ready{stdout_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout or an interrupted wait returns to the top, where the time left is computed again
    // and the deadline decides.
    if (polled <= 0) continue;
    char buffer[4096];
    const auto n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      failure = "the account server ended before it printed its address";
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }

  const std::string prefix = "http://" + host_ + ":";
  if (failure.empty() && base_url_.rfind(prefix, 0) != 0) {
    failure = "unexpected base address: " + base_url_;
  }
  if (failure.empty()) {
    port_ = static_cast<std::uint16_t>(std::stoi(base_url_.substr(prefix.size())));
    try {
      control("GET", "/health");
    } catch (const std::exception& error) {
      failure = std::string("the account server does not answer: ") + error.what();
    }
  }
  if (!failure.empty()) {
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    // Stopping first also means that the log has the server's last output when its tail is read.
    stop();
    throw std::runtime_error(failure + "\n--- server log ---\n" + log_tail());
  }
}

AccountServer::~AccountServer() { stop(); }

// Gives the server up to `kStopTimeout` to end after SIGTERM, looking every 10 ms, then kills it.
// The result is the raw wait status, to be read with WIFEXITED, WEXITSTATUS and the like: exit
// code 1 shows as 256 on Linux.
int AccountServer::stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than an interruption means there is no such child to wait for, so it
    // counts as ended.
    if (waited == pid_ || (waited < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Marks the child as reaped. Later calls return the stored status and send no signal to a
  // process id that the system may have reused.
  pid_ = -1;
  exit_status_ = status;
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return exit_status_;
}

HttpReply AccountServer::request(std::string_view method, std::string_view target,
                                 std::string_view body, const HttpHeaders& headers) const {
  return http_request(host_, port_, method, target, body, headers);
}

HttpReply AccountServer::api(std::string_view method, std::string_view path,
                             const std::string& token, const nlohmann::json& body) const {
  HttpHeaders headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  // A null value means no body at all, while an empty object is sent as "{}".
  const std::string text = body.is_null() ? std::string() : body.dump();
  return request(method, fmt::format("/api/v1{}", path), text, headers);
}

nlohmann::json AccountServer::control(std::string_view method, std::string_view path,
                                      const nlohmann::json& body) const {
  const std::string text = body.is_null() ? std::string() : body.dump();
  const HttpReply reply = request(method, fmt::format("/_test{}", path), text);
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error(
        fmt::format("control call {} {} answered {}: {}", method, path, reply.status, reply.body));
  }
  // A 2xx reply whose body is empty or not JSON doesn't throw here but yields a discarded value;
  // `session_token` then fails at its `at("token")`.
  return reply.json();
}

nlohmann::json AccountServer::create_user(const std::string& username,
                                          const std::string& password, bool admin) const {
  return control("POST", "/users",
                 {{"username", username}, {"password", password}, {"admin", admin}});
}

std::string AccountServer::session_token(const std::string& username) const {
  return control("POST", "/sessions", {{"username", username}}).at("token").get<std::string>();
}

std::string AccountServer::log_tail() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  // Keeps the last bytes, so the text may begin in the middle of a line. A log that can't be
  // opened gives an empty text.
  return text.size() > kLogTailBytes ? text.substr(text.size() - kLogTailBytes) : text;
}

}  // namespace vessly::test

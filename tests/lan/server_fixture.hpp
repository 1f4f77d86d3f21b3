#pragma once

// A LAN server of one device on 127.0.0.1 (port 0) over a store in a sandbox, with its time on
// a manual clock, and blocking TLS clients on the test thread that speak raw HTTP to it: what a
// peer on the network can send, byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "tests/lan/router_fixture.hpp"
#include "tests/lan/test_ca.hpp"

namespace vessly::test {

// A reply as a raw client reads it.
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One TCP connection to the server from the test thread, with TLS once `handshake` succeeds.
// Every read gives up after 10 s, so that a test fails rather than hangs.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // Takes over `connected_fd`, a TCP socket connected to the server.
  explicit RawClient(int connected_fd) : fd_(connected_fd), connected_(true) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
  }

  bool connected() const { return connected_; }

  // The TLS handshake as `ctx`'s client towards device `server_device`. In TLS 1.3 a server
  // that refuses the client's certificate does so after this succeeds: see `closed()`.
  bool handshake(SSL_CTX* ctx, const std::string& server_device) {
    ssl_ = SSL_new(ctx);
    if (!lan::set_lan_peer_name(ssl_, server_device)) return false;
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(),
                      static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      } else {
        n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      }
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the server ended the connection without sending (more) application data.
  bool closed() {
    char byte = 0;
    const int n = read_some(&byte, 1);
    if (n > 0) pending_.push_back(byte);
    return n == 0;
  }

  // Whether anything (data or the end) can be read right now, without waiting.
  bool readable_now() const {
    if (!pending_.empty()) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // The next whole reply; nothing when the connection ends (or times out) first.
  std::optional<RawReply> reply(bool head_request = false) {
    std::string data = std::move(pending_);
    pending_.clear();
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(data)) return std::nullopt;
    }
    RawReply reply;
    const std::string head = data.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    data.erase(0, end + 4);
    const std::size_t length =
        head_request ? 0
                     : static_cast<std::size_t>(std::stoull("0" + reply.header("content-length")));
    while (data.size() < length) {
      if (!read_more(data)) return std::nullopt;
    }
    reply.body = data.substr(0, length);
    pending_ = data.substr(length);
    return reply;
  }

  // Sends one request and reads its reply.
  std::optional<RawReply> exchange(std::string_view request, bool head_request = false) {
    if (!send(request)) return std::nullopt;
    return reply(head_request);
  }

 private:
  int read_some(char* out, int size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, out, size);
      ERR_clear_error();
      return n < 0 ? 0 : n;
    }
    const auto n = ::recv(fd_, out, static_cast<std::size_t>(size), 0);
    return n < 0 ? -1 : static_cast<int>(n);
  }

  bool read_more(std::string& data) {
    char buffer[16384];
    const int n = read_some(buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

inline std::string get_request(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nhost: x\r\n\r\n";
}

inline std::string body_request(const std::string& method, const std::string& target,
                                const std::string& body,
                                const std::string& content_type = "application/json") {
  return method + " " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: " + content_type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LanServerTest : public RouterTest {
 public:
  void SetUp() override {
    RouterTest::SetUp();
    start_server();
    auto config = lan::lan_client_tls_config(client_.identity);
    ASSERT_TRUE(config) << config.error().text();
    client_config_ = std::move(*config);
  }

  void TearDown() override { stop_server(); }

  void start_server(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    auto started = start_on(address, port);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  Result<std::shared_ptr<lan::LanServer>> start_on(const char* address, std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint listen(boost::asio::ip::make_address(address), port);
    lan::LanServerOptions options;
    options.clock = &clock_;
    return on_runtime([this, listen, options]() -> Result<std::shared_ptr<lan::LanServer>> {
      auto made = lan::serve_lan(rt_.executor(), server_device_.identity, store_, listen, options);
      if (!made) return made.error();
      return std::make_shared<lan::LanServer>(std::move(*made));
    });
  }

  void stop_server() { drop(std::move(server_)); }

  // Lets a server go on the runtime thread.
  void drop(std::shared_ptr<lan::LanServer> server) {
    on_runtime([server = std::move(server)]() mutable {
      server.reset();
      return 0;
    });
  }

  std::uint16_t port() const { return server_->local_addr().port(); }

  void advance_clock(std::chrono::seconds by) {
    on_runtime([this, by] {
      clock_.advance(by);
      return 0;
    });
  }

  // A connection of the client device with its TLS session up.
  std::unique_ptr<RawClient> connect_client(SSL_CTX* ctx = nullptr) {
    auto client = std::make_unique<RawClient>(port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(
        client->handshake(ctx ? ctx : client_config_->native_handle(), server_device_.device_id));
    return client;
  }

  SSL_CTX* config_for(const lan::LanIdentity& identity) {
    auto config = lan::lan_client_tls_config(identity);
    EXPECT_TRUE(config) << config.error().text();
    other_configs_.push_back(*config);
    return other_configs_.back()->native_handle();
  }

  std::string identity_target() const { return "/lan/v1/identity"; }

  TestAccount account_;
  TestDevice server_device_ = account_.device();
  TestDevice client_ = account_.device();
  ManualClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<lan::LanServer> server_;
  lan::TlsConfig client_config_;
  std::vector<lan::TlsConfig> other_configs_;
};

}  // namespace vessly::test

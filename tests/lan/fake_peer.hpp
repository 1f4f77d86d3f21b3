#pragma once

// A scripted LAN peer for the client's tests: a TLS server on 127.0.0.1 on a thread of its own
// (with the device's server configuration), which reads each request (head and body by its
// Content-Length), records it, and answers with whatever bytes the script gives, then keeps
// the connection, closes it, or stays silent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessly::test {

struct PeerRequest {
  std::string head;  // up to and including the blank line
  std::string body;
};

enum class After { keep, close, silence };

struct PeerAction {
  std::string reply;
  After after = After::keep;
};

// A reply with a status and a JSON (or any) body, with its length.
inline std::string raw_reply(int status, const std::string& body, const char* extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A listening TCP socket on 127.0.0.1 with a port the system chose, written to `port`.
inline int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(fd, 16);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  port = ntohs(at.sin_port);
  return fd;
}

class FakePeer {
 public:
  using Script = std::function<PeerAction(const PeerRequest&)>;

  FakePeer(SSL_CTX* ctx, Script script) : ctx_(ctx), script_(std::move(script)) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] { serve(); });
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        active_ = fd;
      }
      serve_connection(fd);
      {
        std::lock_guard lock(mutex_);
        active_ = -1;
      }
      ::close(fd);
    }
  }

  bool read_more(SSL* ssl, std::string& data) {
    char buffer[16384];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    ERR_clear_error();
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void serve_connection(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    std::string data;
    while (!stop_) {
      std::size_t end = std::string::npos;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(ssl, data)) {
          SSL_free(ssl);
          return;
        }
      }
      PeerRequest request;
      request.head = data.substr(0, end + 4);
      data.erase(0, end + 4);
      std::size_t length = 0;
      const std::size_t at = request.head.find("content-length: ");
      if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
      while (data.size() < length) {
        if (!read_more(ssl, data)) {
          SSL_free(ssl);
          return;
        }
      }
      request.body = data.substr(0, length);
      data.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const PeerAction action = script_(request);
      if (!action.reply.empty())
        SSL_write(ssl, action.reply.data(), static_cast<int>(action.reply.size()));
      if (action.after == After::close) break;
      if (action.after == After::silence) {
        // Waits for the client to go (or the peer to be stopped), answering nothing.
        std::string ignored;
        while (!stop_ && read_more(ssl, ignored)) {
        }
        break;
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_;
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  int active_ = -1;
  std::vector<PeerRequest> requests_;
};

}  // namespace vessly::test

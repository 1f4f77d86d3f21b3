/*
 * Gives tests a throwaway certificate authority and a small blocking HTTP server whose replies
 * they script. A test may build the certificates first and hand them to the server, which loads
 * the PEM files during construction. An accept thread then gives each connection a thread that
 * parses a request, records it, calls the handler and plays back the returned reply. Connection
 * states, recorded requests and thread handles are shared under one mutex, and an event descriptor
 * wakes the waiting threads at shutdown. The reply helpers build the values that a handler
 * returns.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests, with optional TLS, and a
// small certificate authority that issues its certificates. Each connection runs on a thread
// of its own with blocking sockets; a handler decides, request by request, what goes back:
// a reply, raw bytes, a delay, silence, a closed connection. Everything the server saw is
// kept for the test to look at.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessly::test {

// ---------------------------------------------------------------------------------------------
// Certificates

// A test CA and one server certificate it issued, written as PEM files into `dir`:
// ca.pem, server.pem and server.key.
class TestCertificates {
 public:
  // Everything happens here: both keys and certificates are made in memory, the files are written,
  // and only the paths remain. Any failing step throws std::runtime_error.
  TestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses)
      : ca_file_(dir / "ca.pem"), cert_file_(dir / "server.pem"), key_file_(dir / "server.key") {
    EVP_PKEY* ca_key = new_key();
    // A null issuer makes the certificate its own issuer, so this root is self-signed: the key
    // placed in it is also the key that signs it.
    X509* ca = new_certificate(ca_key, "Test Root", nullptr, 1);
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing has to come after the last of them is added.
    sign(ca, ca_key);

    EVP_PKEY* key = new_key();
    X509* cert = new_certificate(key, "Test Server", ca, 2);
    std::string names;
    for (const auto& n : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + n);
    for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
    add_extension(ca, cert, NID_basic_constraints, "CA:FALSE");
    add_extension(ca, cert, NID_ext_key_usage, "serverAuth");
    // "keyid" is taken from the issuer's subject key identifier, so the root must already carry
    // that extension at this point.
    add_extension(ca, cert, NID_authority_key_identifier, "keyid");
    if (!names.empty()) add_extension(ca, cert, NID_subject_alt_name, names.c_str());
    sign(cert, ca_key);

    write_pem(ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca); });
    write_pem(cert_file_, [&](FILE* f) { return PEM_write_X509(f, cert); });
    write_pem(key_file_, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  // Turns a failed OpenSSL or file step into an exception that names the step.
  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
  }
  static EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key generation");
    return key;
  }
  static X509* new_certificate(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
    X509* x = X509_new();
    check(x != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Validity starts an hour in the past, which tolerates a small clock difference, and ends
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return x;
  }
  // The context lets computed values such as "hash" and "keyid" find the certificates they derive
  // from. For the root, issuer and subject are the same object.
  static void add_extension(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, and -1 appends it at the end, so the local extension is still
    // ours to free.
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // X509_sign returns the signature's size rather than 1, hence the comparison with zero.
  static void sign(X509* x, EVP_PKEY* key) { check(X509_sign(x, key, EVP_sha256()) > 0, "sign"); }
  template <class F>
  static void write_pem(const std::filesystem::path& path, F write) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open a PEM file");
    // The result is kept until the file is closed, so a failed write does not leave the file open
    // when check throws.
    const bool ok = write(f) == 1;
    std::fclose(f);
    check(ok, "write a PEM file");
  }

  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

// A port of 127.0.0.1 on which nothing listens (it was free a moment ago).
inline std::uint16_t closed_port() {
  // The address keeps port 0, so bind lets the kernel pick a free port and getsockname reads back
  // which one. The socket is closed without ever listening, so connecting there is normally
  // refused, unless another process takes the port in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// The server

struct TestRequest {
  std::string method;
  std::string target;
  // Names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Holds exactly as many bytes as Content-Length announced, and is empty when that header is
  // missing.
  std::string body;
  // The connection it came on (0 for the first accepted) and its place on that connection.
  std::size_t connection = 0;
  // Counts from 0, so the third request on a reused connection has 2 here.
  std::size_t on_connection = 0;
  // The server name the client indicated in its TLS handshake (empty for none, or plain).
  std::string server_name;

  // The comparison is exact, so pass the name in lower case. The first match wins when a header is
  // repeated. A missing header and an empty one both give an empty string; has_header tells them
  // apart.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == name; });
  }
};

// The fields apply in a fixed order: hang comes first and suppresses everything else, then the
// delay, the bytes, the filler, hang_after and finally close. With none of the last two set, the
// connection goes on to its next request.
struct TestReply {
  // Written as they are.
  std::string bytes;
  // Then this many bytes of filler ('x'), written in pieces.
  std::uint64_t filler_bytes = 0;
  // A wait before anything is written.
  std::chrono::milliseconds delay{0};
  // Never answer; the connection stays open until the server stops.
  bool hang = false;
  // Close the connection after writing.
  bool close = false;
  // After writing, keep the connection open but silent until the server stops.
  bool hang_after = false;
};

inline std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A whole reply with Content-Length (none for 204 and 1xx).
inline TestReply reply(int status, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  // For example, reply(200, "hi") yields "HTTP/1.1 200 OK", "Content-Length: 2", a blank line and
  // "hi". The given headers are written unchanged ahead of Content-Length.
  TestReply r;
  r.bytes = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const auto& [n, v] : headers) r.bytes += n + ": " + v + "\r\n";
  if (status != 204 && status >= 200) r.bytes += fmt::format("Content-Length: {}\r\n", body.size());
  r.bytes += "\r\n";
  r.bytes += body;
  return r;
}

inline TestReply json_reply(int status, const nlohmann::json& value) {
  return reply(status, value.dump(), {{"Content-Type", "application/json"}});
}

// A 200 reply whose body is `size` bytes of filler, with or without a Content-Length (without
// one the body ends when the connection closes).
inline TestReply filler_reply(std::uint64_t size, bool with_length = true) {
  TestReply r;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  if (with_length) {
    r.bytes += fmt::format("Content-Length: {}\r\n", size);
  } else {
    r.bytes += "Connection: close\r\n";
    // Without a length, closing is the only thing that tells the client where the body ends.
    r.close = true;
  }
  r.bytes += "\r\n";
  // Only the count is stored; the connection thread produces the filler while sending, so a huge
  // body costs little memory.
  r.filler_bytes = size;
  return r;
}

// The handler runs on the connection threads, possibly several at once, so state it shares needs
// its own protection. It must not let an exception escape, which would end the process, and must
// not call stop(), which joins the very thread it runs on.
class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  // Listens on a free port of 127.0.0.1; https with `certs` when given.
  explicit TestHttpServer(Handler handler, const TestCertificates* certs = nullptr)
      : handler_(std::move(handler)) {
    // OpenSSL writes to sockets with write(2): a client that went away must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Written once in stop() and never read, so it stays readable and wakes every thread that
    // polls it, including one that starts polling later.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (certs != nullptr) {
      // Certificate and key are loaded into the context here, so `certs` is not needed after the
      // constructor returns.
      tls_ = SSL_CTX_new(TLS_server_method());
      if (tls_ == nullptr ||
          SSL_CTX_use_certificate_chain_file(tls_, certs->cert_file().c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, certs->key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server: TLS set-up failed");
      }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 asks the kernel for a free port; getsockname below finds out which one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listening socket, the event descriptor and the TLS context are all in
    // place for it to use.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestHttpServer() { stop(); }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://host:port" or "https://host:port".
  std::string url(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", tls_ != nullptr ? "https" : "http", host, port_);
  }

  // Returns a copy, so the test can examine it while connections keep adding requests.
  std::vector<TestRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Counts every connection accepted so far, ended ones included, because entries are never
  // removed.
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Open connections that have served a request and wait for the next one.
  std::size_t idle_connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(),
        [](const auto& c) { return !c->ended && c->idle && c->served > 0; }));
  }
  // Connections whose client has closed them (or that the server closed).
  std::size_t closed_connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(), [](const auto& c) { return c->ended; }));
  }

  // Closes every connection that waits for its next request after serving one, as a server
  // does with idle keep-alive connections, and waits until they are closed.
  void close_idle_connections() {
    std::vector<std::shared_ptr<Conn>> idle;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) {
        if (!c->ended && c->idle && c->served > 0) {
          // Set under the same lock that serve() takes before waiting for a request. If a request
          // slipped in just before the shutdown, the connection still ends at the next turn of the
          // loop.
          c->closing = true;
          ::shutdown(c->fd, SHUT_RDWR);
          idle.push_back(c);
        }
      }
    }
    // Polls up to 500 times with 10 ms between, about five seconds, then returns without an error
    // even if some connection has not ended. The lock is released during each sleep so that the
    // connection threads can finish.
    for (int i = 0; i < 500; ++i) {
      bool all = true;
      {
        std::lock_guard lock(mutex_);
        for (auto& c : idle) all = all && c->ended;
      }
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (stopped_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // Joined before the connections are walked: from here on, no new connection or thread can be
    // added.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) {
        // Wakes a thread blocked in a read or write on this socket. Ended connections are skipped
        // because their descriptor is closed and its number may belong to something else by now.
        if (!c->ended) ::shutdown(c->fd, SHUT_RDWR);
      }
      // The handles are moved out so that the joins below run without the mutex, which each
      // connection thread needs for its last step. Joining under the lock would deadlock.
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
    // The descriptors and the context are released only after all threads that use them have been
    // joined.
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

 private:
  // Shared between the connection's thread and the server's list. The flags idle, closing and
  // ended are read and written under mutex_, while ssl, buffer and server_name are used only by
  // the connection's own thread.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t index = 0;
    std::size_t served = 0;
    bool idle = false;
    bool closing = false;
    bool ended = false;
    // Bytes received but not yet consumed; they carry over from one request to the next.
    std::string buffer;
    std::string server_name;
  };

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop signal is looked at first, so a client arriving at the same moment is not
      // accepted any more.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
      // acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      // One lock covers the index, the list entry and the thread handle, so the index matches the
      // position in the list and stop() finds a handle for every connection it sees.
      std::lock_guard lock(mutex_);
      conn->index = connections_.size();
      connections_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(conn); });
    }
  }

  // Waits until the server stops, the client closes (or sends more) or `ms` pass; true
  // unless the time passed.
  bool wait_stop(const Conn& c, int ms) const {
    // Watching the client's socket too lets a hanging or delayed reply end as soon as the client
    // gives up. With `ms` at -1 there is no time limit.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {c.fd, POLLIN, 0}};
    return ::poll(fds, 2, ms) > 0;
  }

  // End of stream and errors both come back as -1, so callers need only one test.
  long read_some(Conn& c, char* out, std::size_t size) {
    if (c.ssl != nullptr) {
      const int n = SSL_read(c.ssl, out, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    const auto n = ::recv(c.fd, out, size, 0);
    return n > 0 ? static_cast<long>(n) : -1;
  }

  bool write_all(Conn& c, std::string_view bytes) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the
    // remaining 6 and the loop continues.
    while (!bytes.empty()) {
      long n = 0;
      if (c.ssl != nullptr) {
        n = SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        n = static_cast<long>(::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request; false at the end of the connection.
  bool read_request(Conn& c, TestRequest& request) {
    char piece[65536];
    std::size_t head_end = std::string::npos;
    // The buffer is searched before reading, because the previous read may already have brought in
    // the whole next head.
    while ((head_end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = read_some(c, piece, sizeof piece);
      if (n <= 0) return false;
      {
        std::lock_guard lock(mutex_);
        // Cleared as soon as bytes arrive, so close_idle_connections() leaves a connection alone
        // while its request is still coming in.
        c.idle = false;
      }
      c.buffer.append(piece, static_cast<std::size_t>(n));
    }
    const std::string head = c.buffer.substr(0, head_end);
    // Drops the head and the four bytes of the blank line; what remains is the start of the body
    // or of the next request.
    c.buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target the 2 characters from position 4, "/a".
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    // Each turn starts two bytes past the previous line break. The last header has no break after
    // it, so line_end becomes npos, the rest of the head is taken and the loop ends.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string h = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                           : line_end - start);
      const auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part of the body may have come with the head: with a length of 5 and 3 bytes buffered, only
    // the other 2 are waited for.
    while (c.buffer.size() < length) {
      const long n = read_some(c, piece, sizeof piece);
      if (n <= 0) return false;
      c.buffer.append(piece, static_cast<std::size_t>(n));
    }
    request.body = c.buffer.substr(0, length);
    // Removes just this body, so bytes of a following request stay for the next call.
    c.buffer.erase(0, length);
    return true;
  }

  // Runs a connection from handshake to close. The shared pointer keeps the Conn alive for as long
  // as this thread needs it.
  void serve(std::shared_ptr<Conn> conn) {
    Conn& c = *conn;
    bool ok = true;
    if (tls_ != nullptr) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, c.fd);
      // A failed handshake skips the request loop but still reaches the clean-up, so the
      // connection counts as closed with no request recorded.
      ok = SSL_accept(c.ssl) == 1;
      if (ok) {
        const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
        // Copied because the returned string belongs to the SSL object, which is freed at the end.
        if (name != nullptr) c.server_name = name;
      }
    }
    while (ok) {
      {
        std::lock_guard lock(mutex_);
        c.idle = true;
        if (c.closing) break;
      }
      TestRequest request;
      if (!read_request(c, request)) break;
      request.connection = c.index;
      request.on_connection = c.served++;
      request.server_name = c.server_name;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so requests() already includes this request when the
        // handler or a waiting test looks.
        requests_.push_back(request);
      }
      // Called without the mutex held, so a handler may use the server's counters and a slow one
      // does not block other connections.
      const TestReply r = handler_(request);
      if (r.hang) {
        wait_stop(c, -1);
        break;
      }
      // If the wait ends early, because of a stop or activity from the client, the connection
      // closes without a reply.
      if (r.delay.count() > 0 && wait_stop(c, static_cast<int>(r.delay.count()))) break;
      if (!write_all(c, r.bytes)) break;
      std::string filler(64 * 1024, 'x');
      std::uint64_t left = r.filler_bytes;
      while (left > 0 && ok) {
        // Sends at most 64 KiB at a time: 150000 bytes go out as 65536, 65536 and 18928.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
        ok = write_all(c, std::string_view(filler.data(), n));
        left -= n;
      }
      if (r.hang_after) {
        wait_stop(c, -1);
        break;
      }
      if (r.close) break;
    }
    if (c.ssl != nullptr) {
      // A single call sends the TLS closing alert without waiting for the client's own.
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    // Closing and marking as ended happen under one lock. Other threads call shutdown only under
    // it and only while ended is false, so they never touch a descriptor number the system has
    // already reused.
    std::lock_guard lock(mutex_);
    ::close(c.fd);
    c.ended = true;
  }

  Handler handler_;
  // Null means plain HTTP; url() and serve() choose the protocol by this.
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  // Guards the three vectors below and the state flags in each Conn. Mutable so that the const
  // accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> connections_;
  std::vector<std::thread> threads_;
  std::vector<TestRequest> requests_;
};

}  // namespace vessly::test

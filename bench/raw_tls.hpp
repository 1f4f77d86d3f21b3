/*
 * Runs both ends of a TLS upload in one process and times it. `raw_stream` takes two contexts
 * built by `raw_context`, starts a thread that accepts on a `Listener`, and connects to that port
 * from the calling thread. Chunks go from the client through the server's buffer into the file,
 * and one byte comes back after the reread file matches the caller's digest. Failing steps throw
 * through `check`. The contexts, strings and path are used by reference from both threads until
 * the join at the end.
 */
#pragma once

// The raw baseline of the LAN benchmarks: 200 chunks of 1,000,000 bytes over one plain
// OpenSSL TLS connection on loopback (blocking sockets, a server thread), written to a file
// with one fdatasync per chunk and hashed with SHA-256 once read back. Both sides send the
// chunks of `fill_chunk`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/base/sha256.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "tests/lan/test_ca.hpp"

namespace vessly::bench {

// The server reads exactly this many bytes per chunk. No length or marker goes over the wire, so
// the sender's chunks must have the same size.
inline constexpr std::size_t kChunkBytes = 1'000'000;
inline constexpr int kChunks = 200;
inline constexpr std::int64_t kTotalBytes = static_cast<std::int64_t>(kChunkBytes) * kChunks;

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The values of a run, each scaled and formatted, separated by spaces.
inline std::string list(const std::vector<double>& v, double scale = 1,
                        const char* format = "{:.3f}") {
  std::string out;
  for (double x : v) {
    if (!out.empty()) out += ' ';
    // `fmt::runtime` is needed because the format arrives as a parameter and cannot be checked at
    // compile time. With scale 1000 and the default format, 0.5 and 0.25 give "500.000 250.000".
    out += fmt::format(fmt::runtime(format), x * scale);
  }
  return out;
}

// ---- blocking sockets ----

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    // The port in `at` is still zero here, so the kernel picks a free one. `getsockname` then
    // reads it back into `at`, and `port` keeps it in host byte order for `connect_to`.
    check(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0, "bind");
    check(::listen(fd, 64) == 0, "listen");
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  // The destructor closes `fd`, so a copy would close the same descriptor twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Turns off Nagle's algorithm, which could otherwise hold back a small segment, such as the tail
// of a chunk, until earlier data is acknowledged.
inline void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns a connected descriptor that the caller owns and must close.
inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
  no_delay(fd);
  return fd;
}

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct CtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A plain OpenSSL context with a device's certificate and key (PEM), trusting only `ca_pem`,
// with the LAN's key-exchange groups.
inline CtxPtr raw_context(bool server, const std::string& certificate_pem,
                          const std::string& key_pem, const std::string& ca_pem) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The store takes its own reference to the certificate, so the temporary may be freed at the end
  // of the statement. The same holds for the certificate and key set below.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()),
                      lan::parse_der_certificate(test::pem_to_der(ca_pem)).get());
  // Both sides verify the peer. A server asks for a client certificate but accepts its absence
  // unless the second flag is set as well.
  SSL_CTX_set_verify(ctx.get(),
                     server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  check(SSL_CTX_set1_groups_list(ctx.get(), lan::kKeyExchangeGroups) == 1, "groups");
  SSL_CTX_use_certificate(ctx.get(),
                          lan::parse_der_certificate(test::pem_to_der(certificate_pem)).get());
  SSL_CTX_use_PrivateKey(ctx.get(), test::key_from_pem(key_pem).get());
  // Fails if the key does not belong to the certificate or if either was not set, so a bad pair
  // stops here and not in the handshake.
  check(SSL_CTX_check_private_key(ctx.get()) == 1, "raw key");
  return ctx;
}

// Loops because one `SSL_read` yields at most one TLS record, 16,384 bytes of data: a chunk of
// 1,000,000 bytes takes at least 62 calls. The cap of 1,048,576 keeps the length within an `int`.
// A closed connection and an error both return false.
inline bool read_exactly(SSL* ssl, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int n =
        SSL_read(ssl, out + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Seconds from the first chunk sent to the server's one byte of answer, which it writes once
// the file is synced chunk by chunk and its digest read back matches `digest`.
inline double raw_stream(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const std::string& server_device,
                         const std::filesystem::path& file, const std::string& random_bytes,
                         const std::string& digest) {
  using Seconds = std::chrono::duration<double>;
  // Already listening before the thread starts, so the client's connect can succeed even if
  // `accept4` has not been reached yet.
  Listener listener;
  std::thread served([&] {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    no_delay(fd);
    SslPtr ssl(SSL_new(server_ctx));
    SSL_set_fd(ssl.get(), fd);
    // The handshake needs both sides at work at once: this call blocks until the client's
    // `SSL_connect` answers it, hence the separate thread.
    check(SSL_accept(ssl.get()) == 1, "raw accept");
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string buffer(kChunkBytes, '\0');
    for (int i = 0; i < kChunks; ++i) {
      check(read_exactly(ssl.get(), buffer.data(), buffer.size()), "raw read");
      check(::write(out, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size()),
            "raw write");
      // The next chunk is not read before this one is synced, so a slow disk holds the sender back
      // once the socket buffers are full.
      check(::fdatasync(out) == 0, "raw fdatasync");
    }
    ::close(out);
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Sha256 hash;
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(in);
    check(hash.finish_hex() == digest, "raw digest");
    const char byte = 'x';
    SSL_write(ssl.get(), &byte, 1);
    ::close(fd);
  });
  const int fd = connect_to(listener.port);
  SslPtr ssl(SSL_new(client_ctx));
  check(lan::set_lan_peer_name(ssl.get(), server_device).has_value(), "peer name");
  SSL_set_fd(ssl.get(), fd);
  check(SSL_connect(ssl.get()) == 1, "raw connect");
  // Started after the handshake, so connection setup is not counted, while filling the chunks is.
  const auto start = std::chrono::steady_clock::now();
  std::string chunk;
  for (int i = 0; i < kChunks; ++i) {
    fill_chunk(chunk, random_bytes, i);
    // On a blocking socket without partial writes enabled, `SSL_write` returns success only once
    // the whole chunk is written, so no loop is needed.
    check(SSL_write(ssl.get(), chunk.data(), static_cast<int>(chunk.size())) ==
              static_cast<int>(chunk.size()),
          "raw send");
  }
  char byte = 0;
  check(SSL_read(ssl.get(), &byte, 1) == 1, "raw answer");
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  // The thread captured this function's locals by reference, so it must end before they go out of
  // scope.
  served.join();
  std::filesystem::remove(file);
  return elapsed;
}

}  // namespace vessly::bench

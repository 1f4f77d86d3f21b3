// The LAN transport against raw OpenSSL in one run, over loopback, with certificates of a CA
// made for the run:
//
//   handshakes: TCP connect, TLS handshake and one byte back, N times one after the other,
//               between a server thread and a client thread over blocking sockets:
//     ours     the two LAN configurations, each side checking the other's device certificate
//              and working out the session deadline as the server and client do;
//     raw      plain OpenSSL contexts with the same certificates, CA and key-exchange groups
//              (OpenSSL's defaults for everything else);
//     default  the LAN configurations with OpenSSL's default groups on both sides;
//     raw, no tickets  the raw pair with the server sending no session tickets (as the LAN
//              configuration, which resumes no session), to show what the checks cost.
//   Also, for reference, a whole connection set-up of the LAN client against the LAN server
//   (the asynchronous path of both, certificate checks included).
//
//   chunks: 200 chunks of 1,000,000 bytes into one transfer:
//     ours     create, 200 PUTs with lan_request over one LAN connection, complete, against the
//              LAN server writing into a temporary store (each chunk written and synced and its
//              offset committed, then the size and SHA-256 check);
//     raw      the same bytes over one raw TLS stream with the same suite into a file, one
//              fdatasync per 1,000,000 bytes, then a SHA-256 of the file read back, and one
//              byte of answer.
//
//   vessly_lan_transport_bench [--rounds N] [--handshakes N] [--dir DIRECTORY]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_support.hpp"
#include "bench/raw_tls.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/hex.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/identity/lan_tls.hpp"
#include "core/lan/identity/pem.hpp"
#include "core/lan/transport/client_connection.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/temporary/temporary_store.hpp"
#include "tests/lan/test_ca.hpp"

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using vessly::Result;
using namespace vessly::bench;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

// OpenSSL 3.0's own list, for the default-groups figure.
constexpr char kDefaultGroups[] =
    "X25519:secp256r1:X448:secp521r1:secp384r1:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// The certificate checks as the LAN server (no expected device) and client (the device it
// meant to reach) make them.
void check_peer(SSL* ssl, const vessly::lan::LanIdentity& identity,
                std::optional<std::string> expected) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  check(peer != nullptr, "peer certificate");
  if (expected) {
    check(vessly::lan::verify_device_certificate(identity, peer, *expected).has_value(), "verify");
  }
  check(vessly::lan::check_session_certificates(identity, peer).has_value(), "session");
}

struct HandshakeSide {
  SSL_CTX* ctx;
  const vessly::lan::LanIdentity* checks;  // none: no certificate checks of ours
};

// Seconds per handshake of `n` handshakes in a row.
double time_handshakes(HandshakeSide server, HandshakeSide client, const std::string& server_device,
                       int n) {
  Listener listener;
  std::thread served([&] {
    for (int i = 0; i < n; ++i) {
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      no_delay(fd);
      SslPtr ssl(SSL_new(server.ctx));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        if (server.checks != nullptr) check_peer(ssl.get(), *server.checks, std::nullopt);
        const char byte = 'x';
        SSL_write(ssl.get(), &byte, 1);
      }
      ERR_clear_error();
      ::close(fd);
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int fd = connect_to(listener.port);
    SslPtr ssl(SSL_new(client.ctx));
    check(vessly::lan::set_lan_peer_name(ssl.get(), server_device).has_value(), "peer name");
    SSL_set_fd(ssl.get(), fd);
    check(SSL_connect(ssl.get()) == 1, "handshake");
    if (client.checks != nullptr) check_peer(ssl.get(), *client.checks, server_device);
    char byte = 0;
    check(SSL_read(ssl.get(), &byte, 1) == 1, "first byte");
    ::close(fd);
  }
  const double elapsed = Seconds(Clock::now() - start).count();
  served.join();
  return elapsed / n;
}

// ---- the LAN server and client on runtime threads ----

awaitable<Result<std::shared_ptr<vessly::lan::LanConnection>>> connect_lan(
    std::uint16_t port, vessly::lan::LanIdentity identity, vessly::lan::TlsConfig config,
    std::string device) {
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return vessly::Error::msg(ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  co_return co_await vessly::lan::open_lan_connection(std::move(socket), std::move(identity),
                                                      std::move(config), std::move(device),
                                                      vessly::real_clock());
}

awaitable<Result<double>> time_lan_connections(std::uint16_t port,
                                               vessly::lan::LanIdentity identity,
                                               vessly::lan::TlsConfig config, std::string device,
                                               int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto connection = co_await connect_lan(port, identity, config, device);
    if (!connection) co_return connection.error();
  }
  co_return Seconds(Clock::now() - start).count() / n;
}

awaitable<Result<double>> send_transfer(std::shared_ptr<vessly::lan::LanConnection> connection,
                                        vessly::TransferManifest manifest,
                                        const std::string& random_bytes) {
  const std::string id = manifest.transfer_id;
  const auto start = Clock::now();
  auto created = co_await vessly::lan::lan_request(connection, "POST", "/transfers",
                                                   vessly::write_transfer_manifest(manifest));
  if (!created) co_return created.error();
  std::int64_t offset = 0;
  for (int i = 0; i < kChunks; ++i) {
    std::string chunk;
    fill_chunk(chunk, random_bytes, i);
    auto ack = co_await vessly::lan::lan_request(
        connection, "PUT", fmt::format("/transfers/{}/chunks?offset={}", id, offset),
        std::move(chunk));
    if (!ack) co_return ack.error();
    offset = (*ack)["offset"].get<std::int64_t>();
  }
  auto completed = co_await vessly::lan::lan_request(
      connection, "POST", fmt::format("/transfers/{}/complete", id), std::string("{}"));
  if (!completed) co_return completed.error();
  auto receipt = vessly::lan::receipt_from_value(*completed);
  if (!receipt || receipt->status != "completed") co_return vessly::Error("not completed");
  co_return Seconds(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = count_flag(argc, argv, "--rounds", 5);
  const int handshakes = count_flag(argc, argv, "--handshakes", 200);
  const RunDirectory run(parent_dir_flag(argc, argv));
  if (!run.created()) return 1;
  const std::filesystem::path& dir = run.path();

  int status = 0;
  try {
    const vessly::test::TestAccount account;
    const vessly::test::TestDevice server = account.device();
    const vessly::test::TestDevice client = account.device();
    check(!server.identity.device_id.empty() && !client.identity.device_id.empty(), "identities");

    auto server_config = must(vessly::lan::lan_server_tls_config(server.identity), "server config");
    auto client_config = must(vessly::lan::lan_client_tls_config(client.identity), "client config");
    auto default_server =
        must(vessly::lan::lan_server_tls_config(server.identity), "server config");
    auto default_client =
        must(vessly::lan::lan_client_tls_config(client.identity), "client config");
    check(SSL_CTX_set1_groups_list(default_server->native_handle(), kDefaultGroups) == 1 &&
              SSL_CTX_set1_groups_list(default_client->native_handle(), kDefaultGroups) == 1,
          "default groups");
    const std::string& ca = account.ca.pem();
    const CtxPtr raw_server = raw_context(true, server.certificate_pem, server.key_pem, ca);
    const CtxPtr raw_client = raw_context(false, client.certificate_pem, client.key_pem, ca);
    const CtxPtr raw_server_no_tickets =
        raw_context(true, server.certificate_pem, server.key_pem, ca);
    SSL_CTX_set_num_tickets(raw_server_no_tickets.get(), 0);

    // ---- handshakes ----
    std::vector<double> ours;
    std::vector<double> raw;
    std::vector<double> defaults;
    std::vector<double> raw_no_tickets;
    for (int round = 0; round < rounds; ++round) {
      raw.push_back(time_handshakes({raw_server.get(), nullptr}, {raw_client.get(), nullptr},
                                    server.device_id, handshakes));
      ours.push_back(time_handshakes({server_config->native_handle(), &server.identity},
                                     {client_config->native_handle(), &client.identity},
                                     server.device_id, handshakes));
      defaults.push_back(time_handshakes({default_server->native_handle(), &server.identity},
                                         {default_client->native_handle(), &client.identity},
                                         server.device_id, handshakes));
      raw_no_tickets.push_back(time_handshakes({raw_server_no_tickets.get(), nullptr},
                                               {raw_client.get(), nullptr}, server.device_id,
                                               handshakes));
    }

    // ---- the LAN server with its store, and the client on another runtime thread ----
    vessly::RuntimeThread server_rt;
    vessly::RuntimeThread client_rt;
    vessly::BlockingPool blocking(4);
    auto skew = std::make_shared<std::atomic<std::int64_t>>(0);
    vessly::UnixSecondsClock store_clock = [skew] {
      return vessly::real_clock().unix_seconds_or_zero() + skew->load();
    };
    auto store = must(
        server_rt.block_on(vessly::open_temporary_store(dir / "temporary", store_clock, blocking)),
        "open store");
    auto lan_server = server_rt.block_on(
        [](vessly::lan::LanIdentity identity, std::shared_ptr<vessly::TemporaryStore> s)
            -> awaitable<std::shared_ptr<vessly::lan::LanServer>> {
          auto ex = co_await boost::asio::this_coro::executor;
          auto made = vessly::lan::serve_lan(ex, identity, std::move(s),
                                             {boost::asio::ip::make_address("127.0.0.1"), 0});
          if (!made) throw std::runtime_error(made.error().text());
          co_return std::make_shared<vessly::lan::LanServer>(std::move(*made));
        }(server.identity, store));
    const std::uint16_t port = lan_server->local_addr().port();

    std::vector<double> lan_setups;
    for (int round = 0; round < rounds; ++round) {
      lan_setups.push_back(
          must(client_rt.block_on(time_lan_connections(port, client.identity, client_config,
                                                       server.device_id, handshakes)),
               "LAN connections"));
    }

    // ---- chunks ----
    const std::string random_bytes = pseudo_random_bytes(kChunkBytes);
    const std::string digest = chunks_digest(random_bytes, kChunks);
    auto connection = must(
        client_rt.block_on(connect_lan(port, client.identity, client_config, server.device_id)),
        "LAN connection");
    std::vector<double> lan_chunks;
    std::vector<double> raw_chunks;
    for (int round = 0; round < rounds; ++round) {
      raw_chunks.push_back(raw_stream(raw_server.get(), raw_client.get(), server.device_id,
                                      dir / "raw.bin", random_bytes, digest));
      vessly::TransferManifest m = file_transfer_manifest(kTotalBytes, digest);
      const std::string id = m.transfer_id;
      lan_chunks.push_back(
          must(client_rt.block_on(send_transfer(connection, std::move(m), random_bytes)),
               "LAN transfer"));
      // Every round starts from an empty store: the transfer's tombstone is aged and swept.
      must(server_rt.block_on(store->mark_transfer_deleted(id)), "delete");
      skew->fetch_add(2 * vessly::store_limits::kRetentionSeconds);
      must(server_rt.block_on(store->sweep_temporary_store()), "sweep");
    }
    client_rt.block_on([](std::shared_ptr<vessly::lan::LanConnection> c) -> awaitable<int> {
      c.reset();
      co_return 0;
    }(std::move(connection)));
    server_rt.block_on([](std::shared_ptr<vessly::lan::LanServer> s) -> awaitable<int> {
      s.reset();
      co_return 0;
    }(std::move(lan_server)));

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    fmt::print("LAN transport benchmark, {}, {} cores, {} rounds, files in {}\n", date,
               std::thread::hardware_concurrency(), rounds, dir.string());
    fmt::print("handshakes ({} a round), microseconds each\n", handshakes);
    fmt::print("  raw OpenSSL pair     median {:.0f}  runs: {}\n", median(raw) * 1e6,
               list(raw, 1e6, "{:.0f}"));
    fmt::print("  LAN configurations   median {:.0f}  runs: {}\n", median(ours) * 1e6,
               list(ours, 1e6, "{:.0f}"));
    fmt::print("  default groups       median {:.0f}  runs: {}\n", median(defaults) * 1e6,
               list(defaults, 1e6, "{:.0f}"));
    fmt::print("  raw, no tickets      median {:.0f}  runs: {}\n", median(raw_no_tickets) * 1e6,
               list(raw_no_tickets, 1e6, "{:.0f}"));
    fmt::print("  LAN client to server median {:.0f}  runs: {}\n", median(lan_setups) * 1e6,
               list(lan_setups, 1e6, "{:.0f}"));
    std::vector<double> handshake_pairs;
    for (std::size_t i = 0; i < ours.size(); ++i) handshake_pairs.push_back(ours[i] / raw[i]);
    fmt::print(
        "  ratio ours / raw = {:.2f} (of the medians), {:.2f} (median of the pairs)  "
        "target at most 1.30; ours / raw without tickets = {:.2f}; default groups / ours = "
        "{:.2f}\n",
        median(ours) / median(raw), median(handshake_pairs), median(ours) / median(raw_no_tickets),
        median(defaults) / median(ours));
    fmt::print("chunks: 200 x 1,000,000 B into one transfer, seconds\n");
    fmt::print("  raw TLS stream to a file  median {:.3f} ({:.0f} MB/s)  runs: {}\n",
               median(raw_chunks), 200.0 / median(raw_chunks), list(raw_chunks));
    fmt::print("  lan_request to the store  median {:.3f} ({:.0f} MB/s)  runs: {}\n",
               median(lan_chunks), 200.0 / median(lan_chunks), list(lan_chunks));
    std::vector<double> chunk_pairs;
    for (std::size_t i = 0; i < lan_chunks.size(); ++i) {
      chunk_pairs.push_back(raw_chunks[i] / lan_chunks[i]);
    }
    fmt::print(
        "  throughput ours / raw = {:.2f} (of the medians), {:.2f} (median of the pairs)  "
        "target at least 0.60\n",
        median(raw_chunks) / median(lan_chunks), median(chunk_pairs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}

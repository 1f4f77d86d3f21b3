// Hostile bytes from a peer that got past TLS: each input is the byte stream of one connection,
// served by the LAN server's HTTP service through its router and handlers into a temporary
// store in a scratch folder. Nothing may crash or hang; whatever the server sends is HTTP/1.1;
// and the stored offset of a transfer being received never counts more bytes than its part
// file holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/lan/transport/handlers.hpp"
#include "core/lan/transport/http_service.hpp"
#include "core/lan/transport/router.hpp"
#include "core/temporary/temporary_store.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

// The transfers the seeds name, so that chunks and completions reach the store's checks.
constexpr char kFileId[] = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
constexpr char kTextId[] = "1e1e1e1e-1e1e-4e1e-8e1e-1e1e1e1e1e1e";
constexpr std::int64_t kFileSize = 16;
// Every so many inputs the store's clock moves a day on, so that the sweep clears what the
// inputs left behind.
constexpr std::size_t kRunsPerDay = 256;
constexpr std::int64_t kDay = 86'401;

vessly::TransferManifest file_manifest() {
  vessly::TransferManifest m;
  m.transfer_id = kFileId;
  m.kind = "file";
  m.title = "fuzz";
  m.filename = "fuzz.bin";
  m.mime = "application/octet-stream";
  m.size_bytes = kFileSize;
  m.sha256 = vessly::sha256_hex(std::string(kFileSize, 'a'));
  return m;
}

vessly::TransferManifest text_manifest() {
  vessly::TransferManifest m;
  m.transfer_id = kTextId;
  m.kind = "text";
  m.title = "fuzz";
  m.text = "hello";
  m.size_bytes = 5;
  m.sha256 = vessly::sha256_hex("hello");
  return m;
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Runs `task` on `io` until everything it started has ended.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> value;
  asio::co_spawn(io, as_optional(std::move(task)),
                 [&value](std::exception_ptr e, std::optional<T> v) {
                   if (e) std::rethrow_exception(e);
                   value = std::move(v);
                 });
  io.restart();
  io.run();
  if (!value) std::abort();
  return std::move(*value);
}

struct Harness {
  Harness() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vessly-lan-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    auto now = store_now;
    auto opened = run_to_end(io, vessly::open_temporary_store(
                                     root / "temporary", [now] { return now->load(); }, blocking));
    if (!opened) std::abort();
    store = *opened;
    router = std::make_shared<const vessly::lan::LanRouter>(
        "33333333-3333-4333-8333-333333333333", vessly::lan::make_lan_server_state(store));
    seed_transfers();
  }

  void seed_transfers() {
    run_to_end(io, store->register_transfer(file_manifest()));
    run_to_end(io, store->register_transfer(text_manifest()));
  }

  asio::io_context io;
  vessly::BlockingPool blocking{2};
  vessly::ManualClock clock;
  std::shared_ptr<std::atomic<std::int64_t>> store_now =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::filesystem::path root;
  std::shared_ptr<vessly::TemporaryStore> store;
  std::shared_ptr<const vessly::lan::LanRouter> router;
  std::size_t runs = 0;
};

// Kept for the process's whole life: its threads and files go with the process.
Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(harness().root, ignored);
    });
    return made;
  }();
  return *h;
}

asio::awaitable<void> send_all(Socket& client, std::string_view bytes) {
  error_code ec;
  co_await asio::async_write(client, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> read_all(Socket& client, std::string& out) {
  error_code ec;
  co_await asio::async_read(client, asio::dynamic_buffer(out),
                            asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve(Socket& server, std::shared_ptr<const vessly::lan::LanRouter> router,
                            vessly::Clock& clock) {
  co_await vessly::lan::http_service::serve_http_requests(server, std::move(router), clock,
                                                          vessly::CancellationToken());
  error_code ignored;
  server.close(ignored);
}

// The stored offset of the seeded file transfer and the size of its part file.
asio::awaitable<bool> offset_within_part(std::shared_ptr<vessly::TemporaryStore> store) {
  auto held = co_await store->lock();
  if (!held) co_return true;
  auto receipt = co_await held->read_transfer_receipt(kFileId);
  if (!receipt || receipt->status != "pending") co_return true;
  auto part = vessly::payload_dir(store->data_root(), kFileId, vessly::kPartExtension);
  if (!part) co_return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*part, ec);
  if (ec) co_return true;
  co_return receipt->offset <= static_cast<std::int64_t>(size) && receipt->offset <= kFileSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  if (++h.runs % kRunsPerDay == 0) {
    h.store_now->fetch_add(kDay);
    h.seed_transfers();
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Socket server(h.io);
  Socket client(h.io);
  asio::local::connect_pair(server, client);
  std::string answer;
  asio::co_spawn(h.io, send_all(client, bytes), asio::detached);
  asio::co_spawn(h.io, read_all(client, answer), asio::detached);
  asio::co_spawn(h.io, serve(server, h.router, h.clock), asio::detached);
  h.io.restart();
  h.io.run();
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  if (!run_to_end(h.io, offset_within_part(h.store))) std::abort();
  return 0;
}

// Deliveries over the LAN route between two signed-in devices of one account, on loopback,
// against raw baselines in the same run. A and B run on the local account server, each
// enrolled there with a key of its own; B's LAN server listens on 127.0.0.2 over B's
// temporary store, and A's connection pool is A's LAN link, its search naming B's address.
//
//   file: a temporary file task of 200,000,000 bytes queued on A (its pending copy made,
//         untimed), then one `process_outbox` pass timed from start to end: the staging of
//         the payload, the peer snapshot, the lease of the file connection, status and create,
//         200 chunks of 1,000,000 bytes read from A's payload on the blocking pool, each
//         written and synced by B's LAN server into B's store with its offset committed, the
//         completion with B's size and SHA-256 check, A's records and the task marked sent.
//         Baseline: the same bytes over one raw TLS stream with the same suite into a file,
//         one fdatasync per 1,000,000 bytes, then a SHA-256 read back. Rounds alternate which
//         side goes first; between rounds both copies are deleted, untimed.
//   text: a text queued on A and a pass started at once (what the send command does), timed
//         until B's LAN server signals the received transfer; the first text of the run also
//         makes the text connection, the others reuse it. Beside it, the server route in the
//         same run: A's LAN link taken out, a text from the queueing until B's sync loop
//         announces it (sent once B's loop is back in its long poll, as the receiving latency
//         bench does).
//
//   vessly_lan_pool_bench [--rounds N] [--texts N] [--gap SECONDS] [--dir DIRECTORY]
//                         [--source REPOSITORY]

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/bench_support.hpp"
#include "bench/device_runtimes.hpp"
#include "bench/raw_tls.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/runtime.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/transport/lan_server.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "src/app/runtime.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/server_sync.hpp"
#include "src/session/session_runtime.hpp"
#include "tests/support/lan_device.hpp"

namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using boost::asio::awaitable;
using nlohmann::json;
using vessly::Result;
using namespace vessly::bench;
using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";
constexpr auto kArrivalLimit = std::chrono::seconds(30);
// Time for B's long poll to go out once its pause has ended.
constexpr auto kPollGoesOut = std::chrono::milliseconds(100);
constexpr CallOptions kCall{.timeout = std::chrono::seconds(10)};

awaitable<std::shared_ptr<vessly::Coordinator>> coordinator_of(
    std::shared_ptr<vessly::app::Runtime> app) {
  auto live = co_await app->session_runtime();
  if (!live) throw std::runtime_error("no runtime");
  co_return live->coordinator;
}

awaitable<Result<std::shared_ptr<vessly::lan::LanServer>>> serve(
    vessly::lan::LanIdentity identity, std::shared_ptr<vessly::TemporaryStore> store) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto served = vessly::lan::serve_lan(ex, identity, std::move(store),
                                       ip::tcp::endpoint(ip::make_address("127.0.0.2"), 0));
  if (!served) co_return served.error();
  co_return std::make_shared<vessly::lan::LanServer>(std::move(*served));
}

// Waits for the next `received` of B's server and notes its moment.
awaitable<void> note_received(vessly::Notifier received,
                              std::shared_ptr<std::atomic<Steady::rep>> at) {
  auto woken = co_await received.wait();
  if (woken) at->store(Steady::now().time_since_epoch().count());
}

awaitable<std::size_t> waiting_on(vessly::Notifier notifier) { co_return notifier.waiting(); }

class Bench {
 public:
  Bench(const fs::path& dir, const fs::path& source)
      : dir_(dir),
        server_(source, dir / "server"),
        client_(must(vessly::http::HttpClient::create(), "client")) {
    user_id_ = create_account(rt_a_, client_, server_.base(), kUser, kPassword);
    token_ = account_token(rt_a_, client_, server_.base(), kUser);
  }

  ~Bench() {
    rt_b_.block_on(drop_server(this));
    rt_a_.block_on(drop_pool(this));
    if (a_) rt_a_.block_on(vessly::session::stop_session_runtime(*a_));
    if (b_) rt_b_.block_on(vessly::session::stop_session_runtime(*b_));
    a_.reset();
    b_.reset();
    rt_a_.stop_and_join();
    rt_b_.stop_and_join();
  }

  void start() {
    a_ = make_runtime(dir_ / "a", std::make_shared<vessly::app::SilentShell>(), blocking_);
    b_ = make_runtime(dir_ / "b", b_shell_, blocking_);
    sign_in(rt_a_, *a_, server_.base(), kUser, kPassword);
    sign_in(rt_b_, *b_, server_.base(), kUser, kPassword);
    a_lan_ = enrolled();
    b_lan_ = enrolled();
    a_coordinator_ = rt_a_.block_on(coordinator_of(a_));
    b_coordinator_ = rt_b_.block_on(coordinator_of(b_));
    b_server_ = must(rt_b_.block_on(serve(b_lan_.identity, b_coordinator_->temporary_handle())),
                     "B's LAN server");
    vessly::lan::LanRoute route;
    route.device_id = b_lan_.device_id;
    route.endpoint.address = b_server_->local_addr().address();
    route.endpoint.port = b_server_->local_addr().port();
    search_->set({route});
    pool_ = rt_a_.block_on(vessly::test::attach_lan_pool(a_coordinator_, a_lan_.identity, search_,
                                                         blocking_.get(), &vessly::real_clock()));
    vessly::spawn(rt_b_.executor(), vessly::session::run_server_sync(b_, sync_clock_));
  }

  const vessly::test::LanDevice& a_lan() const { return a_lan_; }
  const vessly::test::LanDevice& b_lan() const { return b_lan_; }
  const std::string& ca_pem() const { return b_lan_.enrollment.ca_pem; }

  // One pass of the file task queued from `file`: the seconds of the whole pass, and of its
  // part until B's server signals the completed transfer.
  std::pair<double, double> send_file(const fs::path& file) {
    const std::string id = must(rt_a_.block_on(vessly::test::queue_task(a_, vessly::outbox::TaskContent::file(
                                                             file, "application/octet-stream"))),
                                "queue the file");
    auto at = wait_for_received();
    const auto started = Steady::now();
    must(rt_a_.block_on(vessly::test::outbox_pass(a_)), "the file pass");
    const double elapsed = Seconds(Steady::now() - started).count();
    const double signalled = Seconds(received_at(*at) - started).count();
    const auto copy =
        must(rt_b_.block_on(b_coordinator_->temporary().get_temporary_transfer(id)), "B's copy");
    check(copy.route == "lan", "the file went by the server");
    check(copy.manifest.size_bytes == kTotalBytes, "B's copy has another size");
    // Both copies go, so that the next round starts with room in both stores.
    must(rt_b_.block_on(b_coordinator_->temporary().mark_transfer_deleted(id)), "B's deletion");
    must(rt_a_.block_on(a_coordinator_->temporary().mark_transfer_deleted(id)), "A's deletion");
    return {elapsed, signalled};
  }

  // One text over the LAN: milliseconds from the queueing to B's server's signal.
  double lan_text(int n) {
    auto at = wait_for_received();
    const auto started = Steady::now();
    must(rt_a_.block_on(vessly::test::queue_task(a_, vessly::outbox::TaskContent::text(fmt::format("lan {}", n)))),
         "queue the text");
    must(rt_a_.block_on(vessly::test::outbox_pass(a_)), "the text pass");
    return Millis(received_at(*at) - started).count();
  }

  // From here on A delivers through the server.
  void take_lan_link_out() {
    rt_a_.block_on(a_coordinator_->cancel_coordinator());
    last_arrival_ = Steady::now();
  }

  // One text through the server, sent no earlier than `not_before` and once B's sync loop is
  // back in its long poll: milliseconds from the queueing to B's notification, and the moment
  // it was sent.
  std::pair<double, Steady::time_point> server_text(int n, Steady::time_point not_before) {
    while (Steady::now() < not_before || sync_clock_.last_wake() <= last_arrival_ ||
           Steady::now() < sync_clock_.last_wake() + kPollGoesOut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto started = Steady::now();
    must(rt_a_.block_on(vessly::test::queue_task(a_, vessly::outbox::TaskContent::text(fmt::format("server {}", n)))),
         "queue the text");
    must(rt_a_.block_on(vessly::test::outbox_pass(a_)), "the text pass");
    const auto [item_id, arrived] = b_shell_->wait_beyond(arrivals_++, kArrivalLimit);
    last_arrival_ = arrived;
    return {Millis(arrived - started).count(), started};
  }

 private:
  static awaitable<int> drop_server(Bench* self) {
    self->b_server_.reset();
    co_return 0;
  }
  static awaitable<int> drop_pool(Bench* self) {
    self->pool_.reset();
    co_return 0;
  }

  // Starts noting the next signal of B's server; it waits when this returns.
  std::shared_ptr<std::atomic<Steady::rep>> wait_for_received() {
    auto at = std::make_shared<std::atomic<Steady::rep>>(0);
    const vessly::Notifier received = b_server_->received();
    const std::size_t before = rt_b_.block_on(waiting_on(received));
    vessly::spawn(rt_b_.executor(), note_received(received, at));
    while (rt_b_.block_on(waiting_on(received)) <= before) std::this_thread::yield();
    return at;
  }
  static Steady::time_point received_at(const std::atomic<Steady::rep>& at) {
    const auto until = Steady::now() + kArrivalLimit;
    while (at.load() == 0) {
      if (Steady::now() > until) throw std::runtime_error("B's server signalled nothing");
      std::this_thread::yield();
    }
    return Steady::time_point(Steady::duration(at.load()));
  }

  vessly::test::LanDevice enrolled() {
    vessly::test::LanDevice device = vessly::test::new_lan_device(vessly::new_uuid_v4());
    const json reply = must(
        rt_a_.block_on(call(client_, "POST", server_.base() + "/api/v1/devices/enroll", token_,
                            json::parse(vessly::test::enrollment_request_body(device)), kCall)),
        "enrollment");
    vessly::test::take_enrollment(device, user_id_, reply.dump());
    return device;
  }

  fs::path dir_;
  PauseClock sync_clock_;
  // A and B each on a runtime thread of its own, as two programs would be.
  vessly::RuntimeThread rt_a_;
  vessly::RuntimeThread rt_b_;
  std::shared_ptr<vessly::BlockingPool> blocking_ = std::make_shared<vessly::BlockingPool>(4);
  ServerProcess server_;
  std::shared_ptr<vessly::http::HttpClient> client_;
  std::string user_id_;
  std::string token_;
  std::shared_ptr<RecordingShell> b_shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<vessly::app::Runtime> a_;
  std::shared_ptr<vessly::app::Runtime> b_;
  vessly::test::LanDevice a_lan_;
  vessly::test::LanDevice b_lan_;
  std::shared_ptr<vessly::Coordinator> a_coordinator_;
  std::shared_ptr<vessly::Coordinator> b_coordinator_;
  std::shared_ptr<vessly::lan::LanServer> b_server_;
  std::shared_ptr<vessly::test::FixedPeerSearch> search_ =
      std::make_shared<vessly::test::FixedPeerSearch>();
  std::shared_ptr<vessly::lan::ConnectionPool> pool_;
  std::size_t arrivals_ = 0;
  Steady::time_point last_arrival_{};
};

// The 200 chunks of the transfer, one after the other, as the file A sends.
void write_transfer_file(const fs::path& path, const std::string& random_bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  for (int i = 0; i < kChunks; ++i) {
    fill_chunk(chunk, random_bytes, i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  check(static_cast<bool>(out), "write the file");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int texts = 20;
  double gap = 3.0;
  fs::path parent = fs::temp_directory_path();
  fs::path source = fs::path(__FILE__).parent_path().parent_path();
  if (const auto v = flag_value(argc, argv, "--rounds"))
    rounds = std::max(1, std::atoi(v->c_str()));
  if (const auto v = flag_value(argc, argv, "--texts")) texts = std::max(1, std::atoi(v->c_str()));
  if (const auto v = flag_value(argc, argv, "--gap")) gap = std::max(0.0, std::atof(v->c_str()));
  if (const auto v = flag_value(argc, argv, "--dir")) parent = *v;
  if (const auto v = flag_value(argc, argv, "--source")) source = *v;
  const RunDirectory run(parent);
  if (!run.created()) return 1;
  const fs::path& dir = run.path();
  const auto spacing =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(gap));

  int status = 0;
  try {
    Bench bench(dir, source);
    bench.start();

    // ---- file ----
    const std::string random_bytes = pseudo_random_bytes(kChunkBytes);
    const std::string digest = chunks_digest(random_bytes, kChunks);
    const fs::path file = dir / "transfer.bin";
    write_transfer_file(file, random_bytes);
    const CtxPtr raw_server = raw_context(true, bench.b_lan().enrollment.certificate_pem,
                                          bench.b_lan().key_pem, bench.ca_pem());
    const CtxPtr raw_client = raw_context(false, bench.a_lan().enrollment.certificate_pem,
                                          bench.a_lan().key_pem, bench.ca_pem());
    std::vector<double> lan_files;
    std::vector<double> lan_at_b;
    std::vector<double> raw_files;
    for (int round = 0; round < rounds; ++round) {
      const auto raw_once = [&] {
        raw_files.push_back(raw_stream(raw_server.get(), raw_client.get(), bench.b_lan().device_id,
                                       dir / "raw.bin", random_bytes, digest));
      };
      if (round % 2 == 0) raw_once();
      const auto [whole, at_b] = bench.send_file(file);
      lan_files.push_back(whole);
      lan_at_b.push_back(at_b);
      if (round % 2 == 1) raw_once();
      fmt::print("round {}: raw {:.3f} s, LAN {:.3f} s (at B after {:.3f} s)\n", round + 1,
                 raw_files.back(), lan_files.back(), lan_at_b.back());
      std::fflush(stdout);
    }

    // ---- text ----
    std::vector<double> lan_texts;
    for (int n = 0; n < texts + 1; ++n) lan_texts.push_back(bench.lan_text(n));
    const double first_lan_text = lan_texts.front();
    lan_texts.erase(lan_texts.begin());
    bench.take_lan_link_out();
    std::vector<double> server_texts;
    Steady::time_point not_before = Steady::now();
    for (int n = 0; n < texts; ++n) {
      const auto [latency, sent] = bench.server_text(n, not_before);
      server_texts.push_back(latency);
      not_before = sent + spacing;
    }

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    fmt::print("LAN pool benchmark, {}, {} cores, {} rounds, files in {}\n", date,
               std::thread::hardware_concurrency(), rounds, dir.string());
    fmt::print("file: 200,000,000 B, seconds\n");
    fmt::print("  raw TLS stream to a file   median {:.3f} ({:.0f} MB/s)  runs: {}\n",
               median(raw_files), 200.0 / median(raw_files), list(raw_files));
    fmt::print("  A's outbox to B by the LAN median {:.3f} ({:.0f} MB/s)  runs: {}\n",
               median(lan_files), 200.0 / median(lan_files), list(lan_files));
    fmt::print(
        "    of which until B's server signals the completed transfer: median {:.3f}  "
        "runs: {}\n",
        median(lan_at_b), list(lan_at_b));
    std::vector<double> pairs;
    for (std::size_t i = 0; i < lan_files.size(); ++i) pairs.push_back(raw_files[i] / lan_files[i]);
    fmt::print(
        "  throughput LAN / raw = {:.2f} (of the medians), {:.2f} (median of the pairs)  "
        "target at least 0.60\n",
        median(raw_files) / median(lan_files), median(pairs));
    fmt::print("text, milliseconds ({} each)\n", texts);
    fmt::print(
        "  LAN, until B's server signals it   median {:.1f}  min {:.1f}  max {:.1f}  "
        "(first, with its connection: {:.1f})  target under 50\n",
        median(lan_texts), *std::min_element(lan_texts.begin(), lan_texts.end()),
        *std::max_element(lan_texts.begin(), lan_texts.end()), first_lan_text);
    fmt::print("  server, until B's sync announces it median {:.1f}  min {:.1f}  max {:.1f}\n",
               median(server_texts), *std::min_element(server_texts.begin(), server_texts.end()),
               *std::max_element(server_texts.begin(), server_texts.end()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}

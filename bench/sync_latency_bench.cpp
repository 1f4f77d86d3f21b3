// How long a text sent on one device takes to show in another device's temporary items, on
// loopback, through the program's own loops, against raw exchanges with the same server:
//
//   relay:     two signed-in runtimes A and B of one account, each running the background
//              tasks of the program on the real clock. A text is queued on A and a pass
//              started at once (what the send command does); the time runs from just before
//              the queueing to the moment B's sync loop announces the item, which it does right
//              after caching it, that is once B's list shows it (checked after each text,
//              untimed). Each text is sent at least `--gap` seconds after the one before and
//              only once B's sync loop is back in its long poll (its pause after the last
//              arrival has ended and its request has had 100 ms to go out).
//   raw relay: the same road by hand with the bare HTTP client of the program: a long poll
//              for events waits at the server; a temporary text is posted with another
//              session's token; the poll answers and the item is fetched. Timed from the post
//              to the fetched item.
//   round trip: one bare GET of "/capabilities" over a kept-alive connection.
//
//   vessly_sync_latency_bench [--texts N] [--gap SECONDS] [--dir DIRECTORY] [--source REPOSITORY]

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/bench_support.hpp"
#include "bench/device_runtimes.hpp"
#include "core/api/http_client.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/shell/background_tasks.hpp"
#include "src/app/events.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/housekeeping.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/outbox_worker.hpp"
#include "src/session/server_sync.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using vessly::Result;
using namespace vessly::bench;
using Steady = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";
// Time for B's long poll to go out once its pause has ended.
constexpr auto kPollGoesOut = std::chrono::milliseconds(100);
// Time for a hand-made long poll to reach the server before the post.
constexpr auto kPollSettles = std::chrono::milliseconds(200);
constexpr auto kArrivalLimit = std::chrono::seconds(30);
// Time limits of the hand-made exchanges: a long poll, and any other request.
constexpr CallOptions kPollCall{.timeout = std::chrono::seconds(30)};
constexpr CallOptions kCall{.timeout = std::chrono::seconds(5)};

// ---- Coroutines of the runtime thread ----

// Queues the text on A and starts one pass; the instant just before the queueing.
awaitable<Result<std::pair<std::string, Steady::time_point>>> send_text(
    std::shared_ptr<vessly::app::Runtime> app, std::string text) {
  auto live = co_await vessly::session::current_runtime(*app);
  if (!live) co_return live.error();
  vessly::outbox::Outbox outbox = (*live)->outbox;
  const auto started = Steady::now();
  auto id = co_await vessly::outbox::new_outbox_task(
      outbox, vessly::outbox::TaskContent::text(std::move(text)));
  if (!id) co_return id.error();
  auto passed = co_await vessly::outbox::process_outbox(outbox);
  if (!passed) co_return passed.error();
  co_return std::make_pair(*id, started);
}

awaitable<Result<bool>> lists_transfer(std::shared_ptr<vessly::app::Runtime> app,
                                       std::string transfer_id) {
  auto live = co_await vessly::session::current_runtime(*app);
  if (!live) co_return live.error();
  auto entries = co_await vessly::list_temporary_items(*(*live)->coordinator);
  if (!entries) co_return entries.error();
  for (const auto& entry : *entries) {
    if (entry.item.transfer_id == transfer_id) co_return true;
  }
  co_return false;
}

awaitable<Result<std::optional<std::int64_t>>> stored_cursor(
    std::shared_ptr<vessly::app::Runtime> app) {
  auto live = co_await vessly::session::current_runtime(*app);
  if (!live) co_return live.error();
  co_return co_await vessly::sync::stored_cursor((*live)->sync);
}

struct Figures {
  double median = 0;
  double min = 0;
  double max = 0;
};

Figures figures(const std::vector<double>& v) {
  return Figures{median(v), *std::min_element(v.begin(), v.end()),
                 *std::max_element(v.begin(), v.end())};
}

class Bench {
 public:
  Bench(const fs::path& dir, const fs::path& source)
      : dir_(dir),
        server_(source, dir / "server"),
        client_(must(vessly::http::HttpClient::create(), "client")) {
    create_account(rt_, client_, server_.base(), kUser, kPassword);
  }

  ~Bench() {
    for (auto* app : {&a_, &b_}) {
      if (*app) rt_.block_on(vessly::session::stop_session_runtime(**app));
      app->reset();
    }
    rt_.stop_and_join();
  }

  // Signs A and B in, starts their background tasks and waits for B's first sync pass.
  void start() {
    a_ = make_runtime(dir_ / "a", std::make_shared<vessly::app::SilentShell>(), blocking_);
    b_ = make_runtime(dir_ / "b", b_shell_, blocking_);
    sign_in(rt_, *a_, server_.base(), kUser, kPassword);
    sign_in(rt_, *b_, server_.base(), kUser, kPassword);
    vessly::shell::start_background_tasks(a_, rt_.executor(), vessly::real_clock());
    // B's loops as the starter spawns them, its sync loop on the clock that notes its pauses.
    const std::weak_ptr<vessly::app::Runtime> b = b_;
    const auto ex = rt_.executor();
    vessly::spawn(ex, vessly::session::run_outbox_worker(
                          b, vessly::session::WorkerLane::text_then_file, vessly::real_clock()));
    vessly::spawn(ex, vessly::session::run_outbox_worker(b, vessly::session::WorkerLane::text_only,
                                                         vessly::real_clock()));
    vessly::spawn(ex, vessly::session::run_server_sync(b, sync_clock_));
    vessly::spawn(ex, vessly::session::run_housekeeping(b, vessly::real_clock()));
    const auto until = Steady::now() + kArrivalLimit;
    while (!must(rt_.block_on(stored_cursor(b_)), "cursor")) {
      if (Steady::now() > until) throw std::runtime_error("B did not finish its first pass");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first text waits for the end of the pause that follows this first pass.
    last_arrival_ = Steady::now();
  }

  // One text from A to B, sent no earlier than `not_before`: its latency in milliseconds and
  // the moment it was sent.
  std::pair<double, Steady::time_point> relay(int n, Steady::time_point not_before) {
    // B's sync loop must have ended the pause that followed the last arrival.
    while (Steady::now() < not_before || sync_clock_.last_wake() <= last_arrival_ ||
           Steady::now() < sync_clock_.last_wake() + kPollGoesOut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto [transfer_id, started] =
        must(rt_.block_on(send_text(a_, fmt::format("latency probe {}", n))), "send");
    const auto [item_id, arrived] = b_shell_->wait_beyond(arrivals_++, kArrivalLimit);
    last_arrival_ = arrived;
    if (!must(rt_.block_on(lists_transfer(b_, transfer_id)), "B's list")) {
      throw std::runtime_error("the announced text is not in B's list");
    }
    return {Millis(arrived - started).count(), started};
  }

  // Both runtimes stop; the raw exchanges then have the server to themselves, with two
  // sessions of their own.
  void stop_runtimes() {
    for (auto* app : {&a_, &b_}) {
      rt_.block_on(vessly::session::stop_session_runtime(**app));
      app->reset();
    }
    poll_token_ = session_token();
    post_token_ = session_token();
    cursor_ = latest_cursor();
  }

  // The hand-made relay: a long poll waits, a temporary text is posted by another session,
  // the poll answers, the item is fetched. Milliseconds from the post to the fetched item.
  double raw_relay() {
    std::optional<Result<json>> polled;
    std::thread poller([&] {
      polled = rt_.block_on(call(
          client_, "GET", fmt::format("{}/api/v1/events?after={}&wait=25", server_.base(), cursor_),
          poll_token_, json(), kPollCall));
    });
    std::this_thread::sleep_for(kPollSettles);
    json body = json::object();
    body["client_request_id"] = vessly::new_uuid_v4();
    body["temporary"] = true;
    body["text"] = "raw probe";
    body["title"] = nullptr;
    body["transfer_id"] = vessly::new_uuid_v4();
    const auto started = Steady::now();
    auto posted = rt_.block_on(
        call(client_, "POST", server_.base() + "/api/v1/items", post_token_, body, kCall));
    poller.join();
    must(std::move(posted), "raw post");
    const json batch = must(std::move(*polled), "raw poll");
    if (batch["events"].empty()) throw std::runtime_error("the raw poll brought no event");
    const std::string item_id = batch["events"][0]["item_id"].get<std::string>();
    cursor_ = batch["cursor"].get<std::int64_t>();
    must(rt_.block_on(call(client_, "GET", server_.base() + "/api/v1/items/" + item_id, poll_token_,
                           json(), kCall)),
         "raw fetch");
    const auto fetched = Steady::now();
    return Millis(fetched - started).count();
  }

  double round_trip() {
    const auto started = Steady::now();
    must(rt_.block_on(call(client_, "GET", server_.base() + "/api/v1/capabilities", poll_token_,
                           json(), kCall)),
         "round trip");
    return Millis(Steady::now() - started).count();
  }

 private:
  std::string session_token() {
    return account_token(rt_, client_, server_.base(), kUser);
  }

  std::int64_t latest_cursor() {
    std::int64_t cursor = 0;
    for (;;) {
      const json batch = must(
          rt_.block_on(call(client_, "GET",
                            fmt::format("{}/api/v1/events?after={}&wait=0", server_.base(), cursor),
                            poll_token_, json(), kCall)),
          "events");
      cursor = batch["cursor"].get<std::int64_t>();
      if (!batch["has_more"].get<bool>()) return cursor;
    }
  }

  fs::path dir_;
  PauseClock sync_clock_;
  vessly::RuntimeThread rt_;
  std::shared_ptr<vessly::BlockingPool> blocking_ = std::make_shared<vessly::BlockingPool>(4);
  ServerProcess server_;
  std::shared_ptr<vessly::http::HttpClient> client_;
  std::shared_ptr<RecordingShell> b_shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<vessly::app::Runtime> a_;
  std::shared_ptr<vessly::app::Runtime> b_;
  std::size_t arrivals_ = 0;
  Steady::time_point last_arrival_{};
  std::string poll_token_;
  std::string post_token_;
  std::int64_t cursor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int texts = 20;
  double gap = 3.0;
  fs::path parent = fs::temp_directory_path();
  fs::path source = fs::path(__FILE__).parent_path().parent_path();
  if (const auto v = flag_value(argc, argv, "--texts")) texts = std::max(1, std::atoi(v->c_str()));
  if (const auto v = flag_value(argc, argv, "--gap")) gap = std::max(0.0, std::atof(v->c_str()));
  if (const auto v = flag_value(argc, argv, "--dir")) parent = *v;
  if (const auto v = flag_value(argc, argv, "--source")) source = *v;
  const RunDirectory run(parent);
  if (!run.created()) return 1;
  const fs::path& dir = run.path();
  const auto spacing = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(gap));

  int status = 0;
  try {
    std::vector<double> relay;
    std::vector<double> raw;
    std::vector<double> trips;
    {
      Bench bench(dir, source);
      bench.start();
      Steady::time_point not_before = Steady::now();
      for (int n = 0; n < texts; ++n) {
        const auto [latency, sent] = bench.relay(n, not_before);
        relay.push_back(latency);
        not_before = sent + spacing;
        fmt::print("text {:2}: {:7.1f} ms\n", n + 1, relay.back());
        std::fflush(stdout);
      }
      bench.stop_runtimes();
      // One untimed exchange of each warms the connections.
      (void)bench.round_trip();
      (void)bench.raw_relay();
      for (int n = 0; n < texts; ++n) {
        trips.push_back(bench.round_trip());
        raw.push_back(bench.raw_relay());
      }
    }
    const Figures r = figures(relay);
    const Figures w = figures(raw);
    const Figures t = figures(trips);
    fmt::print("relay through the loops ({} texts): median {:.1f} ms, min {:.1f}, max {:.1f}; "
               "target under 300 ms\n",
               relay.size(), r.median, r.min, r.max);
    fmt::print("raw relay (post, poll answer, fetch): median {:.1f} ms, min {:.1f}, max {:.1f}\n",
               w.median, w.min, w.max);
    fmt::print("bare round trip (GET /capabilities): median {:.2f} ms, min {:.2f}, max {:.2f}\n",
               t.median, t.min, t.max);
    fmt::print("relay / raw relay: {:.2f} (ratio of medians); relay / round trip: {:.1f}\n",
               r.median / w.median, r.median / t.median);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}

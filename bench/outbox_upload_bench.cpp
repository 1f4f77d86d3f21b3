// The outbox's file upload to the local account server against one curl process sending the
// same bytes to the same chunk route, in one run, on loopback:
//
//   outbox:   a permanent file task of 200,000,000 bytes, queued (its pending copy made,
//             untimed), then one `process_outbox` pass timed from start to end: the task query,
//             the upload session, 200 chunks of 1,000,000 bytes read from the pending copy and
//             acknowledged one by one, the completion and the task marked sent;
//   curl:     an upload session opened (untimed), then one curl process timed from its start to
//             its exit, putting the same 200 chunks, pre-split into files, to
//             "/api/v1/uploads/{id}?offset=N" one after the other over one keep-alive
//             connection.
//
// Each round resets the server and runs both, in alternating order. The ratio printed is the
// outbox's throughput over curl's (curl's time over the outbox's), as the ratio of the medians
// and as the median of the per-round ratios.
//
//   vessly_outbox_upload_bench [--rounds N] [--dir DIRECTORY] [--source REPOSITORY]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/api/http_client.hpp"
#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vessly::bench;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kChunkBytes = 1'000'000;
constexpr int kChunks = 200;
constexpr std::int64_t kTotalBytes = static_cast<std::int64_t>(kChunkBytes) * kChunks;
constexpr char kCurl[] = "/usr/bin/curl";
// Replies are read up to 64 MiB.
constexpr CallOptions kCall{.timeout = std::nullopt, .reply_limit = 64u << 20};

class Bench {
 public:
  Bench(const fs::path& dir, const fs::path& source)
      : dir_(dir), server_(source, dir / "server"), client_(must(vessly::http::HttpClient::create(), "client")) {}

  void prepare() {
    fs::create_directories(dir_ / "chunks");
    std::string block = pseudo_random_bytes(kChunkBytes);
    std::ofstream whole(source_file(), std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kChunks; ++i) {
      std::memcpy(block.data(), &i, sizeof i);
      whole.write(block.data(), static_cast<std::streamsize>(block.size()));
      std::ofstream piece(chunk_file(i), std::ios::binary | std::ios::trunc);
      piece.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  // A fresh account on an emptied server; its bearer token.
  std::string fresh_account() {
    control("POST", "/reset", json::object());
    json user = json::object();
    user["username"] = "bench";
    user["password"] = "bench-password";
    control("POST", "/users", user);
    json who = json::object();
    who["username"] = "bench";
    return control("POST", "/sessions", who)["token"].get<std::string>();
  }

  double outbox_round(int round) {
    const std::string token = fresh_account();
    auto session = must(vessly::api::validate_server_url(server_.base(), token), "session");
    const fs::path account = dir_ / fmt::format("account-{}", round);
    auto outbox = must(rt_.block_on(vessly::outbox::open_outbox(account, session,
                                                                vessly::real_clock(), blocking_)),
                       "open outbox");
    vessly::outbox::NewTask task;
    task.id = vessly::new_uuid_v4();
    task.content = vessly::outbox::TaskContent::file(source_file(), "application/octet-stream");
    const std::string id = must(rt_.block_on(vessly::outbox::enqueue_task(outbox, std::move(task))),
                                "queue");

    const auto started = std::chrono::steady_clock::now();
    must(rt_.block_on(vessly::outbox::process_outbox(outbox)), "pass");
    const Seconds took = std::chrono::steady_clock::now() - started;

    auto done = must(rt_.block_on(vessly::outbox::get_task(outbox, id)), "task");
    if (!done || done->state != "sent") {
      throw std::runtime_error(fmt::format("the task ended {}: {}", done ? done->state : "gone",
                                           done && done->error ? *done->error : ""));
    }
    fs::remove_all(account);
    return took.count();
  }

  double curl_round() {
    const std::string token = fresh_account();
    json body = json::object();
    body["client_request_id"] = vessly::new_uuid_v4();
    body["filename"] = "source.bin";
    body["mime"] = "application/octet-stream";
    body["size_bytes"] = kTotalBytes;
    body["temporary"] = false;
    body["title"] = nullptr;
    body["transfer_id"] = nullptr;
    const json opened = must(
        rt_.block_on(call(client_, "POST", server_.base() + "/api/v1/uploads", token, body, kCall)),
        "upload session");
    const std::string upload_id = opened["upload_id"].get<std::string>();

    const fs::path config = dir_ / "curl.conf";
    {
      std::ofstream out(config, std::ios::trunc);
      for (int i = 0; i < kChunks; ++i) {
        if (i > 0) out << "next\n";
        out << "silent\nshow-error\nfail\n";
        out << fmt::format("url = \"{}/api/v1/uploads/{}?offset={}\"\n", server_.base(), upload_id,
                           static_cast<std::uint64_t>(i) * kChunkBytes);
        out << fmt::format("upload-file = \"{}\"\n", chunk_file(i).string());
        out << fmt::format("header = \"Authorization: Bearer {}\"\n", token);
        out << "header = \"Expect:\"\n";
        out << "output = \"/dev/null\"\n";
        // The new connections each transfer made, to check that one served them all.
        out << "write-out = \"%{num_connects}\\n\"\n";
      }
    }
    std::vector<std::string> args = {kCurl, "--config", config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string report = (dir_ / "curl.out").string();
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid, kCurl, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Seconds took = std::chrono::steady_clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    int connects = 0;
    int transfers = 0;
    std::ifstream reported(report);
    for (int n = 0; reported >> n; ++transfers) connects += n;
    if (transfers != kChunks || connects != 1) {
      throw std::runtime_error(
          fmt::format("curl made {} connections for {} transfers", connects, transfers));
    }

    // Every chunk arrived: the server holds the whole file.
    std::int64_t held = -1;
    for (const auto& upload : control("GET", "/uploads", json())) {
      if (upload["id"] == upload_id) held = upload["offset"].get<std::int64_t>();
    }
    if (held != kTotalBytes) throw std::runtime_error(fmt::format("the server holds {}", held));
    return took.count();
  }

 private:
  json control(const char* method, const char* path, json body) {
    return must(rt_.block_on(call(client_, method, server_.base() + "/_test" + path, "",
                                  std::move(body), kCall)),
                path);
  }
  fs::path source_file() const { return dir_ / "source.bin"; }
  fs::path chunk_file(int i) const { return dir_ / "chunks" / fmt::format("chunk-{:03}", i); }

  fs::path dir_;
  vessly::RuntimeThread rt_;
  vessly::BlockingPool blocking_{4};
  ServerProcess server_;
  std::shared_ptr<vessly::http::HttpClient> client_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  fs::path parent = fs::temp_directory_path();
  fs::path source = fs::path(__FILE__).parent_path().parent_path();
  if (const auto v = flag_value(argc, argv, "--rounds")) {
    rounds = std::max(1, std::atoi(v->c_str()));
  }
  if (const auto v = flag_value(argc, argv, "--dir")) parent = *v;
  if (const auto v = flag_value(argc, argv, "--source")) source = *v;
  const RunDirectory run(parent);
  if (!run.created()) return 1;
  const fs::path& dir = run.path();

  int status = 0;
  try {
    std::vector<double> outbox;
    std::vector<double> curl;
    std::vector<double> ratios;
    {
      Bench bench(dir, source);
      bench.prepare();
      // One untimed round of each warms the page cache, the server and the connection pool.
      (void)bench.curl_round();
      (void)bench.outbox_round(-1);
      for (int round = 0; round < rounds; ++round) {
        double o = 0;
        double c = 0;
        if (round % 2 == 0) {
          c = bench.curl_round();
          o = bench.outbox_round(round);
        } else {
          o = bench.outbox_round(round);
          c = bench.curl_round();
        }
        outbox.push_back(o);
        curl.push_back(c);
        ratios.push_back(c / o);
        fmt::print("round {}: curl {:.3f} s ({:.0f} MB/s), outbox {:.3f} s ({:.0f} MB/s), "
                   "ratio {:.2f}\n",
                   round + 1, c, kTotalBytes / c / 1e6, o, kTotalBytes / o / 1e6, c / o);
        std::fflush(stdout);
      }
    }
    const double mo = median(outbox);
    const double mc = median(curl);
    fmt::print("median: curl {:.3f} s ({:.0f} MB/s), outbox {:.3f} s ({:.0f} MB/s)\n", mc,
               kTotalBytes / mc / 1e6, mo, kTotalBytes / mo / 1e6);
    fmt::print(
        "outbox throughput / curl throughput: {:.2f} (ratio of medians), {:.2f} (median "
        "of per-round ratios); target at least 0.95\n",
        mc / mo, median(ratios));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}

// The temporary store's receiving path against the raw work it cannot avoid, in one run:
//
//   store:    register a 200,000,000-byte file transfer, append 200 chunks of 1,000,000 bytes
//             (each written, synced and counted in its row under the store lock), complete it
//             (size and SHA-256 check, rename, directory sync, row update);
//   baseline: 200 times (write 1,000,000 bytes + fdatasync) to a plain file, then an OpenSSL
//             SHA-256 of that file read back in 1,000,000-byte reads.
//
// Rounds alternate baseline and store; the medians and their ratio are printed. A second
// figure is the rate of registrations of small text transfers (100 per round, the most the
// quota lets be active at once; deleted and swept between rounds, untimed).
//
//   vessly_temporary_store_bench [--rounds N] [--dir DIRECTORY]

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/bench_support.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/hex.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/temporary/temporary_store.hpp"

namespace {

using boost::asio::awaitable;
using vessly::Result;
using namespace vessly::bench;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kChunkBytes = 1'000'000;
constexpr int kChunks = 200;
// The cast comes before the product, so it is computed as a signed 64-bit value, the type used for
// offsets here: 1,000,000 * 200 = 200,000,000.
constexpr std::int64_t kTotalBytes = static_cast<std::int64_t>(kChunkBytes) * kChunks;
// Both the number of texts `register_texts` creates and the numerator of the printed rate.
constexpr int kTextsPerRound = 100;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// ---- baseline ----

struct BaselineTimes {
  // Seconds. `write` covers creating the file, filling the chunks, writing and syncing; `hash`
  // covers reopening, reading and digesting.
  double write = 0;
  double hash = 0;
  double total() const { return write + hash; }
};

// Does the same disk and hashing work as the store path on the same bytes, and throws if a step
// fails or the file does not hash to `digest`. The file is removed after the clock has stopped.
BaselineTimes run_baseline(const std::filesystem::path& file, const std::string& random_bytes,
                           const std::string& digest) {
  BaselineTimes times;
  std::string chunk;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open baseline file");
  for (int i = 0; i < kChunks; ++i) {
    // Filled inside the timed part, as in `run_store_path`, so the cost of making the data falls
    // on both sides of the ratio.
    fill_chunk(chunk, random_bytes, i);
    std::size_t done = 0;
    // A write may take fewer bytes than asked. If the first call takes 600,000 of 1,000,000, the
    // next one starts at offset 600,000 and asks for the other 400,000.
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      check(n > 0, "write baseline file");
      done += static_cast<std::size_t>(n);
    }
    // Must stay inside the loop: a single sync at the end would let the kernel batch the writes,
    // and the baseline would no longer pay for durability chunk by chunk.
    check(::fdatasync(fd) == 0, "fdatasync");
  }
  ::close(fd);
  const auto written = std::chrono::steady_clock::now();

  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  check(in >= 0, "open baseline file for reading");
  std::vector<unsigned char> buffer(kChunkBytes);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1, "digest init");
  for (;;) {
    // Short reads do no harm, since just the `n` bytes received are hashed; zero marks the end of
    // the file.
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    check(n >= 0, "read baseline file");
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  ::close(in);
  const auto hashed = std::chrono::steady_clock::now();
  // The 32 digest bytes become 64 hex characters for the comparison, which lies outside the timed
  // part.
  check(vessly::to_hex(std::span<const std::uint8_t>(md, md_len)) == digest, "baseline digest");
  std::filesystem::remove(file);

  times.write = Seconds(written - start).count();
  times.hash = Seconds(hashed - written).count();
  return times;
}

// ---- store ----

struct StoreTimes {
  double chunks = 0;  // registration and every chunk
  double complete = 0;
  double total() const { return chunks + complete; }
};

// Sends one whole file through the store and returns the times, or the first error. `store` and
// `random_bytes` are references, so they must live until the coroutine ends; `main` ensures this
// by waiting in `block_on`.
awaitable<Result<StoreTimes>> run_store_path(vessly::TemporaryStore& store,
                                             vessly::TransferManifest manifest,
                                             const std::string& random_bytes) {
  StoreTimes times;
  // Copied now because the manifest is moved into `register_transfer` below, while the id is
  // needed for each later call.
  const std::string id = manifest.transfer_id;
  const auto start = std::chrono::steady_clock::now();
  auto registered = co_await store.register_transfer(std::move(manifest));
  if (!registered) co_return registered.error();
  std::int64_t offset = 0;
  for (int i = 0; i < kChunks; ++i) {
    // A new string for each chunk, because the store takes it by move. The baseline can refill one
    // buffer instead.
    std::string chunk;
    fill_chunk(chunk, random_bytes, i);
    auto stored = co_await store.append_chunk(id, offset, std::move(chunk));
    if (!stored) co_return stored.error();
    // The next offset comes from the store's own answer and is not added up here.
    offset = *stored;
  }
  const auto appended = std::chrono::steady_clock::now();
  // Completion is called on the object that `lock` yields, so the wait for the lock counts towards
  // `complete`.
  auto held = co_await store.lock();
  if (!held) co_return held.error();
  auto done = co_await held->complete_transfer(id, std::nullopt, std::nullopt);
  if (!done) co_return done.error();
  // A call that returns without an error may still report another status, and that run must not be
  // counted as a finished one.
  if (done->status != "completed") co_return vessly::Error("not completed");
  const auto completed = std::chrono::steady_clock::now();
  times.chunks = Seconds(appended - start).count();
  times.complete = Seconds(completed - appended).count();
  co_return times;
}

// Returns the seconds taken by the registrations alone. Ids, texts and digests are prepared before
// the clock starts, and the deletions come after it is read.
awaitable<Result<double>> register_texts(vessly::TemporaryStore& store, int round) {
  std::vector<vessly::TransferManifest> manifests;
  for (int i = 0; i < kTextsPerRound; ++i) {
    vessly::TransferManifest m;
    m.transfer_id = vessly::new_uuid_v4();
    m.kind = "text";
    m.title = "";
    m.text = fmt::format("a short note, round {} number {}", round, i);
    // Size and digest are derived from the text, so `text` has to be set first. The size counts
    // bytes.
    m.size_bytes = static_cast<std::int64_t>(m.text->size());
    m.sha256 = vessly::sha256_hex(*m.text);
    manifests.push_back(std::move(m));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& m : manifests) {
    // Passed without a move, because the deletion loop below still needs each `transfer_id`.
    auto r = co_await store.register_transfer(m);
    if (!r) co_return r.error();
  }
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  for (auto& m : manifests) {
    auto r = co_await store.mark_transfer_deleted(m.transfer_id);
    if (!r) co_return r.error();
  }
  co_return elapsed;
}

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.3f}", out.empty() ? "" : " ", x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = count_flag(argc, argv, "--rounds", 5);
  const RunDirectory run(parent_dir_flag(argc, argv));
  if (!run.created()) return 1;
  const std::filesystem::path& dir = run.path();

  int status = 0;
  try {
    const std::string random_bytes = pseudo_random_bytes(kChunkBytes);
    // Computed once and used by both paths: the baseline compares its file with it, and the store
    // gets it in the manifest.
    const std::string digest = chunks_digest(random_bytes, kChunks);

    vessly::RuntimeThread rt;
    vessly::BlockingPool blocking(4);
    // Real time moved on by a settable amount, so that tombstones can be aged between rounds.
    auto skew = std::make_shared<std::atomic<std::int64_t>>(0);
    // The lambda holds its own share of `skew`, so the counter lives as long as any copy of the
    // clock, and later additions are seen by the store at its next reading.
    vessly::UnixSecondsClock clock = [skew] {
      return vessly::real_clock().unix_seconds_or_zero() + skew->load();
    };
    auto store = must(rt.block_on(vessly::open_temporary_store(dir / "temporary", clock, blocking)),
                      "open store");

    std::vector<double> baseline;
    std::vector<double> baseline_write;
    std::vector<double> baseline_hash;
    std::vector<double> stored;
    std::vector<double> stored_chunks;
    std::vector<double> stored_complete;
    for (int round = 0; round < rounds; ++round) {
      // The baseline runs first in each round, so `baseline[i]` and `stored[i]` come from
      // neighbouring runs. The paired ratios below rely on these equal indexes.
      const BaselineTimes b = run_baseline(dir / "baseline.bin", random_bytes, digest);
      baseline.push_back(b.total());
      baseline_write.push_back(b.write);
      baseline_hash.push_back(b.hash);

      vessly::TransferManifest m = file_transfer_manifest(kTotalBytes, digest);
      // Taken before `m` is moved away, for the deletion after the run.
      const std::string id = m.transfer_id;
      const StoreTimes s = must(rt.block_on(run_store_path(*store, std::move(m), random_bytes)),
                                "store path");
      stored.push_back(s.total());
      stored_chunks.push_back(s.chunks);
      stored_complete.push_back(s.complete);
      // Every round starts from an empty store: the tombstone is aged past its day and swept.
      must(rt.block_on(store->mark_transfer_deleted(id)), "delete");
      // Moves the store's clock two retention periods on, well past the limit and not just up to
      // it. The skew adds up: after three rounds it stands at six periods.
      skew->fetch_add(2 * vessly::store_limits::kRetentionSeconds);
      must(rt.block_on(store->sweep_temporary_store()), "sweep");
    }

    std::vector<double> rates;
    // Text rounds are short, so twice as many are run: 5 rounds of files give 10 rates.
    for (int round = 0; round < rounds * 2; ++round) {
      const double elapsed = must(rt.block_on(register_texts(*store, round)), "register texts");
      // Texts per second: 100 registrations in 0.05 s give 2000.
      rates.push_back(kTextsPerRound / elapsed);
      skew->fetch_add(2 * vessly::store_limits::kRetentionSeconds);
      must(rt.block_on(store->sweep_temporary_store()), "sweep");
    }
    // Closes the store while the runtime thread and the blocking pool it was opened with still
    // exist.
    store.reset();

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    fmt::print("temporary store benchmark, {}, {} cores, {} rounds, files in {}\n", date,
               std::thread::hardware_concurrency(), rounds, dir.string());
    fmt::print("baseline  200 x (write 1,000,000 B + fdatasync), then SHA-256\n");
    // Each median is taken over its own list, so the write and hash medians need not add up to the
    // median of the totals.
    fmt::print("          median {:.3f} s  (write {:.3f} s, hash {:.3f} s)  runs: {}\n",
               median(baseline), median(baseline_write), median(baseline_hash), list(baseline));
    fmt::print("store     register + 200 chunks of 1,000,000 B + completion\n");
    fmt::print("          median {:.3f} s  (chunks {:.3f} s, completion {:.3f} s)  runs: {}\n",
               median(stored), median(stored_chunks), median(stored_complete), list(stored));
    // Each store run is paired with the baseline run just before it, so that a change in the
    // machine's load between rounds moves both.
    std::vector<double> pair_ratios;
    // The two ratios can differ. Baselines of 1, 2 and 4 s with stores of 1.2, 3 and 4.4 s give 3
    // / 2 = 1.50 of the medians, but pairs of 1.2, 1.5 and 1.1, whose median is 1.20.
    for (std::size_t i = 0; i < stored.size(); ++i) pair_ratios.push_back(stored[i] / baseline[i]);
    fmt::print("ratio     store / baseline = {:.2f} (of the medians), {:.2f} (median of the pairs: "
               "{})  target at most 1.50\n",
               median(stored) / median(baseline), median(pair_ratios), list(pair_ratios));
    fmt::print("texts     {:.0f} registrations per second (median of {} rounds of {})\n",
               median(rates), rates.size(), kTextsPerRound);
  } catch (const std::exception& e) {
    // A failure in any round ends the whole run: the times gathered so far are dropped and the
    // exit status is 1.
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}

// A writer process stores chunks and completes transfers until it is killed (SIGKILL) at a
// random moment; the store is then reopened and must hold to its ordering rules: a row never
// counts bytes its file does not hold, a completed row always has its whole, checked data
// file, and nothing the writer was told had been stored is lost. (A killed process leaves the
// page cache alone, so this checks the order of writes, syncs and row updates, not the syncs.)
//
// The writer is this test binary itself, started again with the disabled writer test selected
// and the store directory and the acknowledgement pipe in its environment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/temporary/temporary_store.hpp"
#include "tests/temporary/store_fixture.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vessly::test {
namespace {

constexpr const char* kRootVariable = "VESSLY_CRASH_WRITER_ROOT";
constexpr const char* kSeedVariable = "VESSLY_CRASH_WRITER_SEED";
// The writer reports on this fixed descriptor, and the parent places the pipe's write end there
// when it spawns the process.
constexpr int kAckFd = 3;
constexpr int kTransfers = 24;
constexpr int kKills = 30;

// The ids depend only on k, so a restarted writer meets the rows of the run before it. For
// example, k = 23 gives a last group of 000000000018.
std::string transfer_id(int k) { return fmt::format("00000000-0000-4000-8000-{:012x}", k + 1); }

// Sizes are also fixed by k, from 150,000 to 1,590,000 bytes: for k = 1, 7919 % 13 = 2, which
// gives 150,000 + 240,000 = 390,000.
std::size_t transfer_size(int k) {
  return 150'000 + static_cast<std::size_t>((k * 7919) % 13) * 120'000;
}

std::string transfer_content(int k) { return pattern_bytes(transfer_size(k), static_cast<unsigned>(k + 1)); }

TransferManifest transfer_manifest(int k, const std::string& content) {
  return file_manifest_for(content, transfer_id(k));
}

// Writes straight to the pipe without a buffer in the process, so a finished line survives a kill
// that follows it. The loop handles short and interrupted writes; on other errors the process
// exits with 5, which the parent treats as a failure.
void report(const std::string& line) {
  const std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(kAckFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(5);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ---- the writer ----

TEST(TemporaryStoreCrash, DISABLED_WriterUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  const char* seed = std::getenv(kSeedVariable);
  // Without the two variables this is an ordinary run with disabled tests switched on, and there
  // is no pipe to report to.
  if (root == nullptr || seed == nullptr) GTEST_SKIP() << "runs only as the crash test's writer";
  std::mt19937 random(static_cast<unsigned>(std::strtoul(seed, nullptr, 10)));
  std::uniform_int_distribution<std::size_t> chunk_size(20'000, 400'000);

  RuntimeThread rt;
  BlockingPool blocking(2);
  auto opened = rt.block_on(open_temporary_store(root, unix_seconds_clock(real_clock()), blocking));
  ASSERT_TRUE(opened) << opened.error().text();
  TemporaryStore& store = **opened;
  // Sent once the store is open, so the parent's random delay starts at the work and not at
  // process start.
  report("R");

  for (int k = 0; k < kTransfers; ++k) {
    const std::string content = transfer_content(k);
    const TransferManifest m = transfer_manifest(k, content);
    // Registering a known transfer again answers its current receipt, which is how a new run
    // resumes: completed transfers are skipped and pending ones continue at the stored offset.
    auto receipt = rt.block_on(store.register_transfer(m));
    ASSERT_TRUE(receipt) << receipt.error().text();
    if (receipt->status == "completed") continue;
    ASSERT_EQ(receipt->status, "pending");
    auto offset = static_cast<std::size_t>(receipt->offset);
    while (offset < content.size()) {
      const std::size_t n = std::min(chunk_size(random), content.size() - offset);
      auto stored = rt.block_on(store.append_chunk(m.transfer_id, static_cast<std::int64_t>(offset),
                                                   content.substr(offset, n)));
      ASSERT_TRUE(stored) << stored.error().text();
      offset = static_cast<std::size_t>(*stored);
      // Reported only after the append has returned. In the opposite order, a kill in between
      // would look like a lost chunk.
      report(fmt::format("A {} {}", k, offset));
    }
    // Also reached when an earlier run stored every byte but was killed before completing; the
    // loop above then has nothing to do.
    auto done = rt.block_on(complete_locally(store, m.transfer_id));
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(done->status, "completed");
    report(fmt::format("C {}", k));
  }
  report("D");
}

// ---- the checks ----

struct Acknowledged {
  // The highest offset reported for each transfer, gathered over all runs.
  std::map<int, std::int64_t> offsets;
  std::set<int> completed;
  bool ready = false;
  bool done = false;

  // Expects whole lines only: a line cut inside a number would be read as a smaller offset.
  void read(const std::string& lines) {
    std::istringstream in(lines);
    std::string tag;
    while (in >> tag) {
      if (tag == "R") {
        ready = true;
      } else if (tag == "D") {
        done = true;
      } else if (tag == "A") {
        int k = 0;
        std::int64_t offset = 0;
        in >> k >> offset;
        offsets[k] = std::max(offsets[k], offset);
      } else if (tag == "C") {
        int k = 0;
        in >> k;
        completed.insert(k);
      }
    }
  }
};

class Writer {
 public:
  Writer(const std::filesystem::path& root, const std::filesystem::path& log, unsigned seed) {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of the new process, apart from the copies made by the
    // dup2 actions.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Keep both ends clear of the descriptor the writer expects, so the dup2 below always
    // makes a fresh (inheritable) descriptor.
    read_fd_ = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int write_fd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_fd, kAckFd);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);

    // The strings are all collected before any pointer is taken, because a growing vector moves
    // them and would leave earlier pointers dangling.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kRootVariable) + "=" + root.string());
    env_text.push_back(std::string(kSeedVariable) + "=" + std::to_string(seed));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The link is resolved in the spawned process before it is replaced, when it still names this
    // test binary.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=TemporaryStoreCrash.DISABLED_WriterUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {exe.data(), filter.data(), disabled.data(), nullptr};

    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent then closes its own write end as well; while that stayed open, read_until would
    // never see the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(write_fd);
    ::close(log_fd);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Covers a test that returns early: the writer is killed and waited for, so neither a running
  // process nor a zombie remains.
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(read_fd_);
  }

  // Reads what has arrived until `until` holds or the pipe ends.
  template <class Pred>
  void read_until(Acknowledged& acks, Pred until) {
    char buffer[4096];
    while (!until(acks)) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending_.append(buffer, static_cast<std::size_t>(n));
      // A read can end in the middle of a line, for instance after "A 3 40" of "A 3 400000". Only
      // text up to the last newline is parsed, and the rest waits in pending_.
      const auto last_line = pending_.rfind('\n');
      if (last_line == std::string::npos) continue;
      acks.read(pending_.substr(0, last_line + 1));
      pending_.erase(0, last_line + 1);
    }
  }

  // Kills the writer (when still running) and reads the rest of what it reported.
  int kill_and_reap(Acknowledged& acks, bool kill) {
    if (kill) ::kill(pid_, SIGKILL);
    // The wait comes before the pipe is drained, so everything still unread must fit in the pipe's
    // buffer, or an unkilled writer blocks and never exits. A full run reports roughly a thousand
    // lines of at most 13 bytes.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Stops the destructor from signalling a process id that may since have been reused.
    pid_ = -1;
    // The predicate never holds, so this reads to the end of the pipe; lines written before the
    // kill are still in it.
    read_until(acks, [](const Acknowledged&) { return false; });
    return status;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string pending_;
};

// Opens the store as the next start would and checks every transfer against what was
// acknowledged. Returns whether every transfer is complete.
bool check_store(const std::filesystem::path& root, const Acknowledged& acks) {
  // Declared before the store so that it is destroyed after it. All of it is gone on return,
  // before the next writer opens the same directory.
  RuntimeThread rt;
  BlockingPool blocking(2);
  auto opened = rt.block_on(open_temporary_store(root, unix_seconds_clock(real_clock()), blocking));
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return false;
  TemporaryStore& store = **opened;
  bool all_complete = true;
  for (int k = 0; k < kTransfers; ++k) {
    SCOPED_TRACE(fmt::format("transfer {}", k));
    const std::string id = transfer_id(k);
    const std::filesystem::path part = root / "payloads" / (id + ".part");
    const std::filesystem::path data = root / "payloads" / (id + ".data");
    auto found = rt.block_on(read_row(store, id));
    EXPECT_TRUE(found);
    if (!found) return false;
    const auto acked = acks.offsets.count(k) ? acks.offsets.at(k) : 0;
    // The writer never got as far as registering this transfer, so nothing about it may have been
    // acknowledged.
    if (!*found) {
      all_complete = false;
      EXPECT_EQ(acked, 0);
      EXPECT_FALSE(acks.completed.count(k));
      continue;
    }
    const TransferRow& row = **found;
    const std::string content = transfer_content(k);
    if (row.status == "completed") {
      // Returns at once, because the size and digest checks below need the file.
      if (!std::filesystem::exists(data)) {
        ADD_FAILURE() << "a completed row without its data file";
        return false;
      }
      EXPECT_EQ(std::filesystem::file_size(data), content.size());
      EXPECT_EQ(sha256_file_hex(data).value(), sha256_hex(content));
      EXPECT_FALSE(std::filesystem::exists(part));
      EXPECT_EQ(row.offset, static_cast<std::int64_t>(content.size()));
      continue;
    }
    all_complete = false;
    EXPECT_EQ(row.status, "pending");
    EXPECT_FALSE(acks.completed.count(k)) << "an acknowledged completion was lost";
    // The row may be ahead of the report, since a kill can fall between storing a chunk and
    // reporting it, but it may never be behind.
    EXPECT_GE(row.offset, acked) << "an acknowledged chunk was lost";
    // A completion stopped after its rename leaves only the data file.
    const std::filesystem::path file = std::filesystem::exists(part) ? part : data;
    if (!std::filesystem::exists(file)) {
      ADD_FAILURE() << "a pending row without a payload file";
      return false;
    }
    const std::string held = read_file(file);
    // Extra bytes in the file are allowed, because a chunk is written before the row counts it.
    // Only the counted prefix is compared below.
    if (static_cast<std::int64_t>(held.size()) < row.offset) {
      ADD_FAILURE() << "the row counts " << row.offset << " bytes, its file holds " << held.size();
      return false;
    }
    EXPECT_EQ(held.substr(0, static_cast<std::size_t>(row.offset)),
              content.substr(0, static_cast<std::size_t>(row.offset)));
  }
  return all_complete;
}

TEST(TemporaryStoreCrash, AKilledWriterNeverLeavesARowAheadOfItsFilesOrLosesAnAcknowledgement) {
  Sandbox box;
  const std::filesystem::path root = box / "account" / "temporary";
  const std::filesystem::path log = box / "writer.log";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 60);
  const auto started = std::chrono::steady_clock::now();

  // Kept across all runs, so a later crash must not lose what an earlier writer reported either.
  Acknowledged acks;
  int kills = 0;
  // There are 31 runs: 30 with a kill and a last one that must finish all transfers undisturbed.
  for (int run = 0; run < kKills + 1; ++run) {
    const bool last = run == kKills;
    Writer writer(root, log, seed + static_cast<unsigned>(run));
    writer.read_until(acks, [](const Acknowledged& a) { return a.ready; });
    ASSERT_TRUE(acks.ready) << read_file(log);
    // Cleared so that the next run waits for its own ready line.
    acks.ready = false;
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    const int status = writer.kill_and_reap(acks, !last);
    // A writer that finishes before the signal arrives exits normally; that is accepted but not
    // counted as a kill.
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
    }
    const bool complete = check_store(root, acks);
    // The checks in check_store mostly do not stop the test, so the loop ends here before another
    // writer changes the state that failed.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "after run " << run << "; writer log:\n" << read_file(log);
      return;
    }
    if (last) {
      EXPECT_TRUE(acks.done) << read_file(log);
      EXPECT_TRUE(complete);
    }
  }
  // At least 15 of the 30 kills must hit a running writer, or the test would say little about
  // interrupted work.
  EXPECT_GE(kills, kKills / 2) << "the writer finished before most kills";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vessly::test

#pragma once

// Stand-ins for the LAN side and the account server road of a delivery: a pool whose peers
// answer as a test tells them (at once, or held until released), a LAN search with a scripted
// answer, and a server upload that counts its calls. Their logs can be read from the test
// thread while the runtime thread works on them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/coordinator/routing.hpp"
#include "core/outbox/outbox.hpp"
#include "core/records/item.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::test {

// Device ids in ascending byte order: device(1) < device(2) < ...
inline std::string device(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

// One way to reach `device_id` (never dialled: the fake pool only reads it).
inline lan::LanPeerCandidate candidate(const std::string& device_id, std::uint16_t port) {
  lan::LanPeerCandidate c;
  c.device_id = device_id;
  c.endpoint.address = boost::asio::ip::make_address("127.0.0.1");
  c.endpoint.port = port;
  return c;
}

// How one fake peer answers a delivery.
struct PeerPlan {
  std::string status = "completed";  // the final receipt's status when there is no error
  std::optional<Error> error;
  bool held = false;  // waits until `release` before answering
};

// What one call of `send_transfer_to_peer` was given.
struct PeerCall {
  std::string device_id;
  std::vector<lan::LanPeerCandidate> candidates;
  std::optional<std::filesystem::path> payload;
};

// How one fake peer answers a probe: its registration, its lease (given after `delay` on the
// pool's clock) and the endpoint its entry reports (the first candidate's when none).
struct LeasePlan {
  std::optional<Error> register_error;
  std::optional<Error> lease_error;
  Clock::Duration delay{0};
  std::optional<lan::SocketAddress> endpoint;
};

// What one lease of the fake pool went through.
struct LeaseRecord {
  std::string device_id;
  std::vector<lan::LanPeerCandidate> candidates;
  lan::ConnectionPlace place = lan::ConnectionPlace::file;
  bool granted = false;    // the lease was handed out
  bool abandoned = false;  // its attempt was given up (cancelled or dropped) before an answer
  bool checked = false;    // `check_leased_connection` ran on it
  bool released = false;   // the lease was dropped
};

class FakeLanPool final : public lan::LanPool {
 public:
  // Set up before the pool is used.
  void plan(const std::string& device_id, PeerPlan plan) {
    std::lock_guard lock(mutex_);
    plans_[device_id] = std::move(plan);
  }
  void set_usable(std::vector<lan::LanPeerCandidate> candidates) {
    std::lock_guard lock(mutex_);
    usable_ = std::move(candidates);
  }

  // Runtime thread: lets a held peer answer.
  void release(const std::string& device_id) { signal(device_id).notify(); }

  // Readable from any thread.
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<PeerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

  // --- Probes: registration and leases ---

  // Set up before the pool is used; the delays run on `clock` (the real clock by default),
  // which must outlive the pool's use.
  void plan_lease(const std::string& device_id, LeasePlan plan) {
    std::lock_guard lock(mutex_);
    lease_plans_[device_id] = std::move(plan);
  }
  void use_clock(Clock& clock) {
    std::lock_guard lock(mutex_);
    clock_ = &clock;
  }

  // Readable from any thread.
  std::vector<LeaseRecord> leases() const {
    std::lock_guard lock(book_->mutex);
    return book_->leases;
  }
  int leasing() const {
    std::lock_guard lock(book_->mutex);
    return book_->leasing;
  }
  int max_leasing() const {
    std::lock_guard lock(book_->mutex);
    return book_->max_leasing;
  }
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  Result<std::shared_ptr<lan::PoolPeer>> register_pool_peer(
      const std::vector<lan::LanPeerCandidate>& candidates) override {
    if (token_.is_cancelled()) return cancelled_error();
    if (candidates.empty()) return Error("no LAN endpoint");
    const std::string& device_id = candidates.front().device_id;
    std::lock_guard lock(mutex_);
    registered_.push_back(device_id);
    const LeasePlan plan = lease_plan_locked(device_id);
    if (plan.register_error) return *plan.register_error;
    auto& entry = entries_[device_id];
    if (!entry) {
      entry = std::make_shared<Entry>();
      entry->device_id = device_id;
      entry->endpoint = plan.endpoint ? *plan.endpoint : candidates.front().endpoint;
    }
    return std::static_pointer_cast<lan::PoolPeer>(entry);
  }

  boost::asio::awaitable<Result<std::unique_ptr<lan::ConnectionLease>>> lease_connection(
      std::shared_ptr<lan::PoolPeer> entry, std::vector<lan::LanPeerCandidate> candidates,
      lan::ConnectionPlace place, CancellationToken token) override {
    if (candidates.empty()) co_return Error("no LAN endpoint");
    const std::string device_id = static_cast<const Entry&>(*entry).device_id;
    LeasePlan plan;
    Clock* clock = nullptr;
    {
      std::lock_guard lock(mutex_);
      plan = lease_plan_locked(device_id);
      clock = clock_;
    }
    Attempt attempt(book_, device_id, std::move(candidates), place);
    if (plan.delay.count() > 0) {
      auto slept = co_await clock->sleep_for(plan.delay, token);
      if (!slept) co_return slept.error();
    }
    if (token_.is_cancelled() || token.is_cancelled()) co_return cancelled_error();
    if (plan.lease_error) {
      attempt.answered();
      co_return *plan.lease_error;
    }
    co_return attempt.grant();
  }

  void check_leased_connection(lan::ConnectionLease& lease) override {
    static_cast<Lease&>(lease).check();
  }

  lan::PoolPeerFields pool_peer_fields(const lan::PoolPeer& entry) override {
    const auto& e = static_cast<const Entry&>(entry);
    std::lock_guard lock(mutex_);
    return lan::PoolPeerFields{e.device_id, e.endpoint};
  }
  lan::PoolFigures pool_figures() override { return {}; }

  const CancellationToken& token() const noexcept override { return token_; }
  boost::asio::awaitable<void> shutdown() override {
    token_.cancel();
    co_return;
  }
  std::vector<lan::LanPeerCandidate> usable_candidates() override {
    std::lock_guard lock(mutex_);
    return usable_;
  }

  boost::asio::awaitable<Result<Receipt>> send_transfer_to_peer(
      std::vector<lan::LanPeerCandidate> candidates, TransferManifest manifest,
      CancellationToken token, std::optional<std::filesystem::path> payload) override {
    if (candidates.empty()) co_return Error("no LAN endpoint");
    const std::string device_id = candidates.front().device_id;
    const PeerPlan plan = begin(device_id, std::move(candidates), std::move(payload));
    Running running(this, device_id);
    if (plan.held) {
      WakeSignal wake = signal(device_id);
      auto woken = co_await wake.wait(token);
      if (!woken) co_return woken.error();
    }
    if (token.is_cancelled()) co_return cancelled_error();
    if (plan.error) co_return *plan.error;
    co_return receipt_of(manifest, plan.status);
  }

 private:
  struct Entry final : lan::PoolPeer {
    std::string device_id;
    lan::SocketAddress endpoint;  // guarded by the pool's mutex
  };

  // The lease log, shared with the leases (which may outlive a test's look at the pool).
  struct LeaseBook {
    mutable std::mutex mutex;
    std::vector<LeaseRecord> leases;
    int leasing = 0;
    int max_leasing = 0;
  };

  class Lease final : public lan::ConnectionLease {
   public:
    Lease(std::shared_ptr<LeaseBook> book, std::size_t index)
        : book_(std::move(book)), index_(index) {}
    ~Lease() override {
      std::lock_guard lock(book_->mutex);
      book_->leases[index_].released = true;
    }
    void check() {
      std::lock_guard lock(book_->mutex);
      book_->leases[index_].checked = true;
    }

   private:
    std::shared_ptr<LeaseBook> book_;
    std::size_t index_;
  };

  // One lease attempt, counted as running while its frame lives; one that ends without an
  // answer (cancelled, or its frame dropped) is marked abandoned.
  class Attempt {
   public:
    Attempt(std::shared_ptr<LeaseBook> book, std::string device_id,
            std::vector<lan::LanPeerCandidate> candidates, lan::ConnectionPlace place)
        : book_(std::move(book)) {
      std::lock_guard lock(book_->mutex);
      index_ = book_->leases.size();
      LeaseRecord record;
      record.device_id = std::move(device_id);
      record.candidates = std::move(candidates);
      record.place = place;
      book_->leases.push_back(std::move(record));
      ++book_->leasing;
      book_->max_leasing = std::max(book_->max_leasing, book_->leasing);
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() {
      std::lock_guard lock(book_->mutex);
      --book_->leasing;
      if (!answered_) book_->leases[index_].abandoned = true;
    }
    void answered() { answered_ = true; }
    std::unique_ptr<lan::ConnectionLease> grant() {
      answered_ = true;
      {
        std::lock_guard lock(book_->mutex);
        book_->leases[index_].granted = true;
      }
      return std::make_unique<Lease>(book_, index_);
    }

   private:
    std::shared_ptr<LeaseBook> book_;
    std::size_t index_ = 0;
    bool answered_ = false;
  };

  LeasePlan lease_plan_locked(const std::string& device_id) const {
    auto it = lease_plans_.find(device_id);
    return it == lease_plans_.end() ? LeasePlan() : it->second;
  }

  // Counts a delivery as running for as long as its frame lives.
  class Running {
   public:
    Running(FakeLanPool* pool, std::string device_id)
        : pool_(pool), device_id_(std::move(device_id)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      std::lock_guard lock(pool_->mutex_);
      --pool_->running_;
      pool_->finished_.push_back(device_id_);
    }

   private:
    FakeLanPool* pool_;
    std::string device_id_;
  };

  static Receipt receipt_of(const TransferManifest& manifest, const std::string& status) {
    Receipt r;
    r.transfer_id = manifest.transfer_id;
    r.status = status;
    r.offset = manifest.size_bytes;
    return r;
  }

  PeerPlan begin(const std::string& device_id, std::vector<lan::LanPeerCandidate> candidates,
                 std::optional<std::filesystem::path> payload) {
    std::lock_guard lock(mutex_);
    started_.push_back(device_id);
    PeerCall call;
    call.device_id = device_id;
    call.candidates = std::move(candidates);
    call.payload = std::move(payload);
    calls_.push_back(std::move(call));
    ++running_;
    max_running_ = std::max(max_running_, running_);
    auto it = plans_.find(device_id);
    return it == plans_.end() ? PeerPlan() : it->second;
  }

  WakeSignal signal(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    return signals_[device_id];
  }

  mutable std::mutex mutex_;
  CancellationToken token_;
  std::map<std::string, PeerPlan> plans_;
  std::map<std::string, WakeSignal> signals_;
  std::vector<lan::LanPeerCandidate> usable_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::vector<PeerCall> calls_;
  int running_ = 0;
  int max_running_ = 0;
  std::map<std::string, LeasePlan> lease_plans_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::vector<std::string> registered_;
  Clock* clock_ = &real_clock();
  std::shared_ptr<LeaseBook> book_ = std::make_shared<LeaseBook>();
};

// A LAN search that answers with its script: a list or an error, after `delay`, or only when
// its token is cancelled (`forever`).
class FakeSearch final : public lan::LanPeerSearch {
 public:
  std::vector<lan::LanPeerCandidate> result;
  std::optional<Error> error;
  std::chrono::milliseconds delay{0};
  bool forever = false;

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The token the last search was given.
  std::optional<CancellationToken> last_token() const {
    std::lock_guard lock(mutex_);
    return last_token_;
  }

  boost::asio::awaitable<Result<std::vector<lan::LanPeerCandidate>>> search(
      CancellationToken token) override {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      last_token_ = token;
    }
    if (forever) {
      co_await token.cancelled();
      co_return cancelled_error();
    }
    if (delay.count() > 0) {
      auto slept = co_await real_clock().sleep_for(delay, token);
      if (!slept) co_return slept.error();
    }
    if (error) co_return *error;
    co_return result;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::optional<CancellationToken> last_token_;
};

// The account server as the routing sees it: the item it makes for an upload, or an error.
struct FakeServer {
  std::mutex mutex;
  int calls = 0;
  std::optional<Error> error;
  bool omit_transfer_id = false;
  std::optional<std::int64_t> expires_at;
  std::vector<outbox::OutboxTaskRow> rows;

  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

inline Result<Item> fake_server_reply(FakeServer& server, const outbox::OutboxTaskRow& row) {
  std::lock_guard lock(server.mutex);
  ++server.calls;
  server.rows.push_back(row);
  if (server.error) return *server.error;
  Item item;
  item.id = new_uuid_v4();
  item.kind = row.kind;
  item.title = row.title;
  item.text = row.text;
  item.size_bytes = row.size_bytes;
  item.version = 1;
  if (!server.omit_transfer_id) item.transfer_id = row.transfer_id;
  item.expires_at = server.expires_at;
  return item;
}

inline boost::asio::awaitable<Result<Item>> fake_upload_run(std::shared_ptr<FakeServer> server,
                                                            outbox::OutboxTaskRow row,
                                                            CancellationToken token) {
  if (token.is_cancelled()) co_return cancelled_error();
  co_return fake_server_reply(*server, row);
}

// The fake server's upload of the task `row`.
inline ServerUpload fake_upload(std::shared_ptr<FakeServer> server, outbox::OutboxTaskRow row) {
  return [server, row = std::move(row)](CancellationToken token) {
    return fake_upload_run(server, row, std::move(token));
  };
}

// The task row of a temporary send of `manifest`, as the outbox pass hands it on.
inline outbox::OutboxTaskRow task_row_for(const TransferManifest& manifest) {
  outbox::OutboxTaskRow row;
  row.id = manifest.transfer_id;
  row.kind = manifest.kind == "text" ? "text" : "file";
  row.text = manifest.text;
  row.filename = manifest.filename;
  row.mime = manifest.mime;
  row.size_bytes = manifest.kind == "text" ? 0 : manifest.size_bytes;
  row.transfer_id = manifest.transfer_id;
  row.temporary = true;
  row.title = manifest.title;
  row.sha256 = manifest.sha256;
  return row;
}

inline lan::LanLink fake_link(std::shared_ptr<FakeLanPool> pool,
                              std::shared_ptr<FakeSearch> search) {
  lan::LanLink link;
  link.identity.device_id = new_uuid_v4();
  link.pool = std::move(pool);
  link.peer_search = std::move(search);
  return link;
}

inline boost::asio::awaitable<void> release_peer(std::shared_ptr<FakeLanPool> pool,
                                                 std::string device_id) {
  pool->release(device_id);
  co_return;
}

inline boost::asio::awaitable<void> cancel_token(CancellationToken token) {
  token.cancel();
  co_return;
}

}  // namespace vessly::test

#pragma once

// Scripted peers for the connection pool: a LAN receiver that answers the identity request
// and the transfer routes the way a peer's LAN server does (or as a test overrides them,
// holding answers until released), connections to it that a test can end, expire or revoke,
// and a dialer that makes them per endpoint port. Everything runs on the runtime thread; the
// logs may be read from the test thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/notifier.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/pool/pool_connection.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly::test {

using boost::asio::awaitable;
using nlohmann::json;

inline constexpr char kTextClosedOrExpired[] = "closed or expired TLS connection";
inline constexpr char kTextRefused[] = "Connection refused (os error 111)";

// A route without interface to 127.0.0.1 at `port`.
inline lan::LanRoute loopback_route(const std::string& device_id, std::uint16_t port,
                                    const char* address = "127.0.0.1") {
  lan::LanRoute route;
  route.device_id = device_id;
  route.endpoint.address = boost::asio::ip::make_address(address);
  route.endpoint.port = port;
  return route;
}

// One request as the peer saw it.
struct ScriptedRequest {
  std::string method;
  std::string path;
  std::size_t body_bytes = 0;
};

// A peer's LAN receiver: its identity reply and its transfers.
class ScriptedPeer {
 public:
  struct Transfer {
    std::string kind;
    std::int64_t size_bytes = 0;
    std::int64_t offset = 0;
    std::string status = "pending";
    std::string received;  // the chunk bytes taken by this peer, in order
  };

  explicit ScriptedPeer(std::string device_id)
      : identity({{"device_id", device_id}, {"protocol", 1}}), device_id_(std::move(device_id)) {}

  const std::string& device_id() const { return device_id_; }

  // The identity reply.
  json identity;
  // Answers a request instead of the peer's own handling when it returns a value.
  std::function<std::optional<Result<json>>(const ScriptedRequest&)> script;
  // Requests for which this holds wait until `release()` (or their cancellation).
  std::function<bool(const ScriptedRequest&)> hold;
  // Requests of these paths take this long on `clock` before their answer.
  std::function<Clock::Duration(const ScriptedRequest&)> delay;
  Clock* clock = &real_clock();

  // Set up before use or on the runtime thread.
  void seed(const std::string& transfer_id, Transfer transfer) {
    std::lock_guard lock(mutex_);
    transfers_[transfer_id] = std::move(transfer);
  }
  // Runtime thread: lets every held request answer.
  void release() { released_.notify(); }

  std::vector<ScriptedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& method, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const ScriptedRequest& r) {
          return r.method == method && r.path.rfind(prefix, 0) == 0;
        }));
  }
  std::optional<Transfer> transfer(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::nullopt;
    return it->second;
  }
  // Requests waiting in `hold` now.
  int holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

  awaitable<Result<json>> answer(ScriptedRequest request, std::optional<std::string> body,
                                 CancellationToken token) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (delay) {
      const Clock::Duration wait = delay(request);
      if (wait.count() > 0) {
        auto slept = co_await clock->sleep_for(wait, token);
        if (!slept) co_return slept.error();
      }
    }
    if (hold && hold(request)) {
      {
        std::lock_guard lock(mutex_);
        ++holding_;
      }
      auto woken = co_await released_.wait(token);
      {
        std::lock_guard lock(mutex_);
        --holding_;
      }
      if (!woken) co_return woken.error();
    }
    if (script) {
      if (auto scripted = script(request)) co_return std::move(*scripted);
    }
    co_return handle(request, body);
  }

 private:
  static json receipt(const std::string& id, const Transfer& t) {
    return json{
        {"transfer_id", id}, {"status", t.status}, {"offset", t.offset}, {"expires_at", nullptr}};
  }

  Result<json> handle(const ScriptedRequest& request, const std::optional<std::string>& body) {
    std::lock_guard lock(mutex_);
    const std::string& path = request.path;
    if (request.method == "GET" && path == "/identity") return identity;
    const std::string prefix = "/transfers";
    if (path.rfind(prefix, 0) != 0) return Error::code("NOT_FOUND");
    if (request.method == "POST" && path == prefix) {
      auto manifest = parse_transfer_manifest(body ? *body : std::string());
      if (!manifest) return Error::code("PEER_UNAVAILABLE");
      auto& t = transfers_[manifest->transfer_id];
      if (t.kind.empty()) {
        t.kind = manifest->kind;
        t.size_bytes = manifest->size_bytes;
      }
      return receipt(manifest->transfer_id, t);
    }
    std::string rest = path.substr(prefix.size() + 1);
    const auto slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return Error::code("NOT_FOUND");
    Transfer& t = it->second;
    if (slash == std::string::npos && request.method == "GET") return receipt(id, t);
    const std::string tail = rest.substr(slash);
    if (request.method == "POST" && tail == "/complete") {
      // A text arrives whole with its manifest; a file once all its bytes are in.
      if (t.status == "pending" && (t.kind == "text" || t.offset == t.size_bytes)) {
        t.status = "completed";
      }
      if (t.status != "completed") return Error::code("PEER_UNAVAILABLE");
      return receipt(id, t);
    }
    const std::string chunks = "/chunks?offset=";
    if (request.method == "PUT" && tail.rfind(chunks, 0) == 0) {
      const std::int64_t at = std::stoll(tail.substr(chunks.size()));
      if (at != t.offset) return Error::code("CONFLICT");
      const std::size_t n = body ? body->size() : 0;
      if (t.offset + static_cast<std::int64_t>(n) > t.size_bytes) return Error::code("CONFLICT");
      if (body) t.received += *body;
      t.offset += static_cast<std::int64_t>(n);
      return json{{"offset", t.offset}};
    }
    return Error::code("PEER_UNAVAILABLE");
  }

  std::string device_id_;
  Notifier released_;
  mutable std::mutex mutex_;
  std::map<std::string, Transfer> transfers_;
  std::vector<ScriptedRequest> requests_;
  int holding_ = 0;
};

// A connection to a fake peer. Like the real one it closes itself when a request fails
// without a code or is abandoned.
class ScriptedConnection final : public lan::PoolConnection {
 public:
  ScriptedConnection(std::shared_ptr<ScriptedPeer> peer, Clock& clock, Clock::Instant deadline)
      : peer_(std::move(peer)), clock_(clock), deadline_(deadline) {}

  bool usable() const override {
    return !closed_ && reader_running_ && clock_.now() < deadline_ && certificates_valid_;
  }
  void close() noexcept override { closed_ = true; }

  awaitable<Result<json>> request(std::string method, std::string path,
                                  std::optional<std::string> body,
                                  CancellationToken token) override {
    if (!usable()) co_return Error(kTextClosedOrExpired);
    ScriptedRequest request{std::move(method), std::move(path), body ? body->size() : 0};
    auto reply = co_await peer_->answer(std::move(request), std::move(body), token);
    if (!reply && (reply.error().code_word().empty() || reply.error().is(kCancelled))) close();
    co_return reply;
  }

  bool closed() const { return closed_; }
  // The peer ended the connection.
  void end_reader() { reader_running_ = false; }
  // A certificate check now fails.
  void revoke() { certificates_valid_ = false; }
  // Runtime thread.
  void set_deadline(Clock::Instant deadline) { deadline_ = deadline; }
  const std::shared_ptr<ScriptedPeer>& peer() const { return peer_; }

 private:
  std::shared_ptr<ScriptedPeer> peer_;
  Clock& clock_;
  Clock::Instant deadline_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reader_running_{true};
  std::atomic<bool> certificates_valid_{true};
};

// What the dialer does for one endpoint port.
struct DialPlan {
  std::shared_ptr<ScriptedPeer> peer;                // none: the connection is refused
  std::optional<Error> error;                        // the dial fails with this instead
  Clock::Duration delay{0};                          // on the dialer's clock
  bool hang = false;                                 // never ends until cancelled
  Clock::Duration lifetime = std::chrono::hours(1);  // the session deadline after the dial
};

class ScriptedDialer final : public lan::PeerDialer {
 public:
  explicit ScriptedDialer(Clock& clock) : clock_(clock) {}

  void plan(std::uint16_t port, DialPlan plan) {
    std::lock_guard lock(mutex_);
    plans_[port] = std::move(plan);
  }
  // A peer reachable at `port`.
  std::shared_ptr<ScriptedPeer> peer_at(std::uint16_t port, const std::string& device_id) {
    auto peer = std::make_shared<ScriptedPeer>(device_id);
    peer->clock = &clock_;
    DialPlan p;
    p.peer = peer;
    plan(port, std::move(p));
    return peer;
  }

  std::vector<lan::LanRoute> dials() const {
    std::lock_guard lock(mutex_);
    return dials_;
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }
  // Whether the `i`th connection made was closed or let go.
  bool ended(std::size_t i) const {
    std::lock_guard lock(mutex_);
    auto connection = made_.at(i).lock();
    return !connection || connection->closed();
  }
  // The connections made, oldest first; none for those let go.
  std::vector<std::shared_ptr<ScriptedConnection>> made() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ScriptedConnection>> alive;
    for (const auto& weak : made_) alive.push_back(weak.lock());
    return alive;
  }

  awaitable<Result<std::shared_ptr<lan::PoolConnection>>> dial(lan::LanRoute route,
                                                               CancellationToken token) override {
    DialPlan plan;
    {
      std::lock_guard lock(mutex_);
      dials_.push_back(route);
      auto it = plans_.find(route.endpoint.port);
      if (it != plans_.end()) plan = it->second;
      ++running_;
      max_running_ = std::max(max_running_, running_);
    }
    Running running(this);
    if (plan.hang) {
      co_await token.cancelled();
      co_return cancelled_error();
    }
    if (plan.delay.count() > 0) {
      auto slept = co_await clock_.sleep_for(plan.delay, token);
      if (!slept) co_return slept.error();
    }
    if (token.is_cancelled()) co_return cancelled_error();
    if (plan.error) co_return *plan.error;
    if (!plan.peer) co_return Error(kTextRefused);
    auto connection =
        std::make_shared<ScriptedConnection>(plan.peer, clock_, clock_.now() + plan.lifetime);
    {
      std::lock_guard lock(mutex_);
      made_.push_back(connection);
    }
    co_return std::static_pointer_cast<lan::PoolConnection>(connection);
  }

 private:
  class Running {
   public:
    explicit Running(ScriptedDialer* dialer) : dialer_(dialer) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      std::lock_guard lock(dialer_->mutex_);
      --dialer_->running_;
    }

   private:
    ScriptedDialer* dialer_;
  };

  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, DialPlan> plans_;
  std::vector<lan::LanRoute> dials_;
  std::vector<std::weak_ptr<ScriptedConnection>> made_;
  int running_ = 0;
  int max_running_ = 0;
};

}  // namespace vessly::test

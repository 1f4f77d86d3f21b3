/*
 * Gives tests a router with its server state on top of the store fixture, and a way to hold the
 * store lock at will. A request is matched to a route, answered by a coroutine on the runtime, and
 * handed back to the test thread as a future. State that belongs to the runtime, such as the
 * gate's counters, is read through `on_runtime` and not straight from the test thread. Holding the
 * lock lets a test line up several requests and look at them before any can finish.
 */
#pragma once

// The LAN router over a temporary store in a sandbox, driven from the test thread: requests go
// in as plain values and come back as answers, no socket involved.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/transport/handlers.hpp"
#include "core/lan/transport/router.hpp"
#include "tests/temporary/store_fixture.hpp"

namespace vessly::test {

inline nlohmann::json body_json(const lan::LanResponse& response) {
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  return nlohmann::json::parse(response.body, nullptr, false);
}

// {"code": code, "retryable": retryable} as the server writes it.
inline std::string error_body(const std::string& code, bool retryable) {
  return fmt::format(R"({{"code":"{}","retryable":{}}})", code, retryable ? "true" : "false");
}

class RouterTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    // The state is built on `store_`, so the base set-up must run first. Tests read the receiver
    // gate through this same `state_`, which the router is given as well.
    state_ = lan::make_lan_server_state(store_);
    router_ = std::make_shared<const lan::LanRouter>(device_id_, state_);
  }

  static lan::LanRequest request(std::string method, std::string target, std::string body = {},
                                 std::optional<std::string> content_type = std::nullopt) {
    lan::LanRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
  }

  // Starts the request on the runtime thread.
  std::future<lan::LanResponse> start(lan::LanRequest r,
                                      CancellationToken token = CancellationToken::never()) {
    // Matched before `r` is moved away below. A refused match is passed on too, so 404 and 405
    // answers take the same path as the others.
    lan::RouteMatch match = lan::match_lan_route(r.method, r.target);
    return boost::asio::co_spawn(
        rt_.executor(), lan::respond_lan_request(router_, std::move(match), std::move(r), token),
        boost::asio::use_future);
  }

  // Blocks until the answer is there, so it must not be called on the runtime thread, which has to
  // do the work.
  lan::LanResponse call(lan::LanRequest r) { return start(std::move(r)).get(); }

  lan::LanResponse create(const TransferManifest& m) {
    return call(
        request("POST", "/lan/v1/transfers", write_transfer_manifest(m), "application/json"));
  }
  lan::LanResponse status(const std::string& id) {
    return call(request("GET", "/lan/v1/transfers/" + id));
  }
  // The query goes into the target as it is, so tests can send percent signs, repeated keys or
  // nothing at all after the question mark.
  lan::LanResponse chunk(const std::string& id, const std::string& query, std::string bytes) {
    return call(request("PUT", "/lan/v1/transfers/" + id + "/chunks?" + query, std::move(bytes)));
  }
  lan::LanResponse complete(const std::string& id) {
    return call(request("POST", "/lan/v1/transfers/" + id + "/complete", "{}", "application/json"));
  }

  // Runs `f` on the runtime thread and returns its value.
  template <class F>
  auto on_runtime(F f) {
    // `f` has to return something, since the result travels in an optional and there is no
    // optional of void. That is why callers with nothing to report end in `return 0`.
    auto value = rt_.block_on(call_now(std::move(f)));
    return std::move(*value);
  }

  std::string device_id_ = new_uuid_v4();
  lan::LanServerState state_;
  std::shared_ptr<const lan::LanRouter> router_;

 private:
  template <class F>
  static awaitable<std::optional<std::invoke_result_t<F&>>> call_now(F f) {
    co_return std::optional<std::invoke_result_t<F&>>(f());
  }
};

// Holds the store lock from the test until `release` runs.
class StoreHold {
 public:
  // Returns only once the lock is really taken; otherwise a request started next could get in
  // first.
  explicit StoreHold(RouterTest& test) : test_(test) {
    std::promise<void> taken;
    auto taken_future = taken.get_future();
    boost::asio::co_spawn(test_.rt_.executor(),
                          hold(test_.store_, release_, std::move(taken), std::move(released_)),
                          boost::asio::detached);
    taken_future.wait();
  }
  ~StoreHold() { release(); }
  void release() {
    // `done_` is emptied after the first release, so the destructor does nothing when a test has
    // already released by hand.
    if (done_.valid()) {
      const CancellationToken release = release_;
      test_.on_runtime([release] {
        release.cancel();
        return 0;
      });
      done_.wait();
      done_ = {};
    }
  }

 private:
  static awaitable<void> hold(std::shared_ptr<TemporaryStore> store, CancellationToken release,
                              std::promise<void> taken, std::promise<void> released) {
    {
      // The inner block drops the lock before `released` is set. Whoever waits on `done_` can then
      // count on the lock being free.
      auto held = co_await store->lock();
      taken.set_value();
      co_await release.cancelled();
    }
    released.set_value();
  }

  RouterTest& test_;
  CancellationToken release_;
  std::promise<void> released_;
  // Must stay below `released_`: the future is taken from the promise before the constructor body
  // moves the promise into the coroutine.
  std::future<void> done_ = released_.get_future();
};

}  // namespace vessly::test

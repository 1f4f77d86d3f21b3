#pragma once

// Signed-in runtimes of the program for the benchmarks that run whole devices: a runtime over
// its own directories and credential store, its sign-in to the local account server, calls to
// that server's control interface, a shell that notes when each desktop notification is shown,
// and a clock that notes when its sleeps end (a sync loop running on it alone tells so when its
// pause is over).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "src/app/events.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "tests/support/device_runtime.hpp"

namespace vessly::bench {

// A shell that keeps the moment of every desktop notification, in order.
class RecordingShell final : public app::ShellEvents {
 public:
  using Steady = std::chrono::steady_clock;

  void emit(std::string_view, const nlohmann::json&) override {}
  void show_notification(const app::DesktopNotification& notification) override {
    const auto at = Steady::now();
    std::lock_guard lock(mutex_);
    shown_.emplace_back(notification.item_id.value_or(""), at);
    changed_.notify_all();
  }
  // Waits (at most `limit`) until more than `count` notifications were shown; the next one's
  // item id and time.
  std::pair<std::string, Steady::time_point> wait_beyond(std::size_t count,
                                                         std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return shown_.size() > count; })) {
      throw std::runtime_error("the text did not arrive");
    }
    return shown_[count];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Steady::time_point>> shown_;
};

// The real clock, noting when each of its sleeps ended.
class PauseClock final : public Clock {
 public:
  using Steady = std::chrono::steady_clock;

  SystemTime system_now() const override { return real_clock().system_now(); }
  Instant now() const override { return real_clock().now(); }
  boost::asio::awaitable<Result<void>> sleep_until(Instant deadline,
                                                   CancellationToken token) override {
    auto slept = co_await real_clock().sleep_until(deadline, std::move(token));
    woke_.store(Steady::now().time_since_epoch().count());
    co_return slept;
  }
  Steady::time_point last_wake() const {
    return Steady::time_point(Steady::duration(woke_.load()));
  }

 private:
  std::atomic<Steady::duration::rep> woke_{0};
};

// A runtime over `root`, with a credential store of its own.
inline std::shared_ptr<app::Runtime> make_runtime(const std::filesystem::path& root,
                                                  std::shared_ptr<app::ShellEvents> shell,
                                                  std::shared_ptr<BlockingPool> blocking) {
  return test::make_device_runtime(root, std::make_shared<platform::FakeCredentialStore>(),
                                   std::move(shell), std::move(blocking));
}

inline void sign_in(RuntimeThread& rt, app::Runtime& app, const std::string& server,
                    const std::string& user, const std::string& password) {
  must(test::sign_in_device(rt, app, server, user, password), "sign-in");
}

// A call to the account server's control interface ("/users" means /_test/users).
inline nlohmann::json control_call(RuntimeThread& rt, std::shared_ptr<http::HttpClient> client,
                                   const std::string& base, const char* method, const char* path,
                                   nlohmann::json body) {
  constexpr CallOptions kControlCall{.timeout = std::chrono::seconds(10)};
  return must(rt.block_on(call(std::move(client), method, base + "/_test" + path, "",
                               std::move(body), kControlCall)),
              path);
}

// Makes the account `user` through the control interface; its id.
inline std::string create_account(RuntimeThread& rt, std::shared_ptr<http::HttpClient> client,
                                  const std::string& base, const std::string& user,
                                  const std::string& password) {
  nlohmann::json body = nlohmann::json::object();
  body["username"] = user;
  body["password"] = password;
  return control_call(rt, std::move(client), base, "POST", "/users", std::move(body))["id"]
      .get<std::string>();
}

// A new session of the account `user`, without its password: the bearer token.
inline std::string account_token(RuntimeThread& rt, std::shared_ptr<http::HttpClient> client,
                                 const std::string& base, const std::string& user) {
  nlohmann::json body = nlohmann::json::object();
  body["username"] = user;
  return control_call(rt, std::move(client), base, "POST", "/sessions", std::move(body))["token"]
      .get<std::string>();
}

}  // namespace vessly::bench

#pragma once

// Signed-in runtimes of the program for the benchmarks that run whole devices: a runtime over
// its own directories and credential store, its sign-in to the local account server, a shell
// that notes when each desktop notification is shown, and a clock that notes when its sleeps
// end (a sync loop running on it alone tells so when its pause is over).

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
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/sign_in.hpp"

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
  app::RuntimeEnvironment env;
  env.paths = app::AppPaths::under(root);
  env.credentials = std::make_shared<platform::FakeCredentialStore>();
  env.shell = std::move(shell);
  env.blocking = std::move(blocking);
  return app::Runtime::create(std::move(env));
}

inline void sign_in(RuntimeThread& rt, app::Runtime& app, const std::string& server,
                    const std::string& user, const std::string& password) {
  session::ConnectRequest request;
  request.server = server;
  request.username = user;
  request.password = password;
  request.mode = session::kModeLogin;
  must(rt.block_on(session::connect(app, std::move(request))), "sign-in");
}

}  // namespace vessly::bench

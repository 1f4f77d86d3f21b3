#pragma once

// A multicast DNS daemon for tests of the discovery logic: it records every call in order,
// fails the step a test names, and hands out browse channels into which the test pushes the
// events a real daemon would deliver. Safe to use from the test thread while the runtime
// thread works on it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/lan/discovery/mdns_daemon.hpp"

namespace vessly::test {

class FakeMdnsDaemon final : public lan::MdnsDaemon {
 public:
  explicit FakeMdnsDaemon(boost::asio::any_io_executor reader) : reader_(std::move(reader)) {}

  // Makes a step fail ("disable", "enable", "interval", "register", "browse") with `text`.
  void fail(std::string step, std::string text = "daemon failure") {
    std::lock_guard lock(mutex_);
    fail_step_ = std::move(step);
    fail_text_ = std::move(text);
  }

  Result<void> disable_all_interfaces() override { return step("disable", "disable"); }
  Result<void> enable_interface(std::uint32_t index, lan::IpFamily family) override {
    return step("enable",
                fmt::format("enable {} {}", index, family == lan::IpFamily::v4 ? "v4" : "v6"));
  }
  Result<void> set_interface_check_interval(std::chrono::milliseconds interval) override {
    return step("interval", fmt::format("interval {}", interval.count()));
  }
  Result<void> register_service(const lan::ServiceDescription& service) override {
    {
      std::lock_guard lock(mutex_);
      registered_ = service;
    }
    return step("register", "register " + service.fullname());
  }
  Result<void> unregister_service(const std::string& fullname) override {
    return step("unregister", "unregister " + fullname);
  }
  Result<std::shared_ptr<lan::BrowseChannel>> browse(const std::string& service_type) override {
    if (auto r = step("browse", "browse " + service_type); !r) return r.error();
    auto channel = std::make_shared<lan::BrowseChannel>(reader_);
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
    return channel;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t browse_count() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }
  std::optional<lan::ServiceDescription> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // The channel of the latest browse, or of the browse numbered `n` (from 0).
  std::shared_ptr<lan::BrowseChannel> channel(std::optional<std::size_t> n = std::nullopt) const {
    std::lock_guard lock(mutex_);
    if (channels_.empty()) return nullptr;
    return channels_.at(n.value_or(channels_.size() - 1));
  }
  void push(lan::BrowseEvent event) { channel()->push(std::move(event)); }

 private:
  Result<void> step(const std::string& name, std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (name == fail_step_) return Error::msg(fail_text_);
    return Result<void>();
  }

  boost::asio::any_io_executor reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string fail_step_;
  std::string fail_text_;
  std::optional<lan::ServiceDescription> registered_;
  std::vector<std::shared_ptr<lan::BrowseChannel>> channels_;
};

// A starter that hands out one fake daemon (configured beforehand) and counts its starts.
struct FakeDaemonStarter {
  std::shared_ptr<FakeMdnsDaemon> daemon;
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::optional<std::string> start_error;

  lan::MdnsDaemonStarter starter() {
    return [daemon = daemon, starts = starts, error = start_error](
               std::uint16_t port,
               const boost::asio::any_io_executor&) -> Result<std::shared_ptr<lan::MdnsDaemon>> {
      ++*starts;
      if (port != 5353) return Error("unexpected port");
      if (error) return Error::msg(*error);
      return std::shared_ptr<lan::MdnsDaemon>(daemon);
    };
  }
};

}  // namespace vessly::test

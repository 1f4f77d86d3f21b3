#pragma once

// The discovery task over a fake daemon on a manual clock, with helpers to feed it browse
// events and read its table from the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/clock.hpp"
#include "core/base/async/runtime.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "tests/discovery/fake_mdns_daemon.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

namespace ip = boost::asio::ip;
using boost::asio::awaitable;
using lan::BrowseEvent;
using lan::LanInterface;
using lan::LanPeerCandidate;

inline constexpr char kOwnId[] = "6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

inline std::string device(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

inline LanInterface interface(std::string name, std::uint32_t index,
                              std::vector<std::pair<const char*, std::uint8_t>> addresses) {
  LanInterface i;
  i.name = std::move(name);
  i.index = index;
  i.up = true;
  i.eligible = true;
  i.kind = lan::InterfaceKind::wired;
  for (const auto& [text, prefix] : addresses)
    i.addresses.push_back({ip::make_address(text), prefix});
  return i;
}

inline std::vector<LanInterface> home_interfaces() {
  return {interface("eth0", 2, {{"192.168.1.10", 24}, {"fe80::1", 64}}),
          interface("wlan0", 3, {{"10.0.0.5", 24}})};
}

inline ip::address scoped(const char* text, std::uint32_t scope) {
  auto v6 = ip::make_address_v6(text);
  v6.scope_id(scope);
  return v6;
}

inline BrowseEvent resolved(const std::string& instance, std::vector<ip::address> addresses,
                            std::vector<lan::TxtProperty> txt = {{"v", "1"}},
                            std::uint16_t port = 48000) {
  BrowseEvent event;
  event.kind = BrowseEvent::Kind::resolved;
  event.fullname = instance + "._vessly._tcp.local.";
  lan::ResolvedService service;
  service.fullname = event.fullname;
  service.host_name = "vy-" + instance + ".local.";
  service.port = port;
  service.addresses = std::move(addresses);
  service.txt = std::move(txt);
  event.service = std::move(service);
  return event;
}

inline BrowseEvent removed(const std::string& instance) {
  BrowseEvent event;
  event.kind = BrowseEvent::Kind::removed;
  event.fullname = instance + "._vessly._tcp.local.";
  return event;
}

inline LanPeerCandidate route(const std::string& id, const char* name, std::uint32_t index,
                              ip::address endpoint, ip::address source,
                              std::uint16_t port = 48000) {
  LanPeerCandidate r;
  r.device_id = id;
  r.interface = lan::NetworkInterface{name, index};
  r.endpoint = {endpoint, port, 0};
  r.source = source;
  return r;
}

inline awaitable<void> advance(ManualClock* clock, Clock::Duration d) {
  clock->advance(d);
  co_return;
}

inline awaitable<std::vector<LanPeerCandidate>> snapshot_of(
    std::shared_ptr<lan::DiscoveryTable> table) {
  co_return co_await lan::discovered_peers_snapshot(std::move(table));
}

inline awaitable<std::size_t> table_size(std::shared_ptr<lan::DiscoveryTable> table) {
  co_return table->peers.size();
}

inline awaitable<std::uint64_t> changes_of(std::shared_ptr<lan::DiscoveryTable> table) {
  co_return table->changes.notified_count();
}

inline awaitable<void> drop(std::unique_ptr<lan::LanDiscovery>* discovery) {
  discovery->reset();
  co_return;
}

inline awaitable<void> wake_discovery(lan::LanDiscovery* discovery) {
  discovery->wake();
  co_return;
}

inline awaitable<bool> finished(lan::LanDiscovery* discovery) {
  co_return discovery->task().finished();
}

// Discovery starts on the runtime thread, as the LAN runtime starts it.
inline awaitable<Result<std::unique_ptr<lan::LanDiscovery>>> start_on_runtime(
    std::string id, std::vector<LanInterface> interfaces, std::uint16_t port,
    lan::DiscoveryContext context) {
  co_return lan::start_discovery(id, std::move(interfaces), port, context);
}

inline FakeDaemonStarter starter_for(std::shared_ptr<FakeMdnsDaemon> daemon) {
  FakeDaemonStarter starter;
  starter.daemon = std::move(daemon);
  return starter;
}

class DiscoveryTest : public ::testing::Test {
 public:
  ~DiscoveryTest() override {
    if (discovery_) rt_.block_on(drop(&discovery_));
  }

  Result<std::unique_ptr<lan::LanDiscovery>> start(const std::string& id,
                                                   std::vector<LanInterface> interfaces,
                                                   std::uint16_t port = 48000) {
    lan::DiscoveryContext context;
    context.executor = rt_.executor();
    context.start_daemon = starter_.starter();
    context.clock = &clock_;
    return rt_.block_on(start_on_runtime(id, std::move(interfaces), port, std::move(context)));
  }

  // Starts discovery on the home interfaces and waits for the task's first re-browse.
  void start_running() {
    auto d = start(kOwnId, home_interfaces());
    ASSERT_TRUE(d) << d.error().text();
    discovery_ = std::move(*d);
    ASSERT_TRUE(wait_for([&] { return daemon_->browse_count() == 2; }));
  }

  std::vector<LanPeerCandidate> snapshot() { return rt_.block_on(snapshot_of(table())); }
  std::size_t size() { return rt_.block_on(table_size(table())); }
  std::uint64_t changes() { return rt_.block_on(changes_of(table())); }
  std::shared_ptr<lan::DiscoveryTable> table() { return discovery_->table(); }
  // Moves the clock on. When that passes a browse tick of a running task (every 20 s from its
  // start; ticks missed together come as one), waits until the task has browsed again, so
  // that events pushed afterwards go to the channel it reads.
  void advance_by(Clock::Duration d) {
    const auto ticks_before = elapsed_ / lan::kBrowseInterval;
    elapsed_ += d;
    const bool tick = discovery_ && elapsed_ / lan::kBrowseInterval > ticks_before;
    const std::size_t browses = daemon_->calls().size();
    rt_.block_on(advance(&clock_, d));
    if (tick) {
      ASSERT_TRUE(wait_for([&] { return daemon_->calls().size() > browses; }));
    }
  }
  // The discovery handle belongs to the runtime thread.
  void wake() { rt_.block_on(wake_discovery(discovery_.get())); }
  bool task_finished() { return rt_.block_on(finished(discovery_.get())); }

  // Pushes the events, then a marker resolution, and waits until the task has handled the
  // marker: everything before it has been handled too.
  void deliver(std::vector<BrowseEvent> events) {
    const std::uint64_t before = changes();
    for (auto& e : events) daemon_->push(std::move(e));
    daemon_->push(resolved(device(999), {ip::make_address("192.168.1.99")}));
    ASSERT_TRUE(wait_for([&] { return changes() > before && has_marker(); }));
    daemon_->push(removed(device(999)));
    ASSERT_TRUE(wait_for([&] { return !has_marker(); }));
  }

  bool has_marker() {
    for (const auto& r : snapshot()) {
      if (r.device_id == device(999)) return true;
    }
    return false;
  }

  RuntimeThread rt_;
  ManualClock clock_;
  std::shared_ptr<FakeMdnsDaemon> daemon_ = std::make_shared<FakeMdnsDaemon>(rt_.executor());
  FakeDaemonStarter starter_ = starter_for(daemon_);
  std::unique_ptr<lan::LanDiscovery> discovery_;
  Clock::Duration elapsed_{};  // since the task started
};

}  // namespace vessly::test

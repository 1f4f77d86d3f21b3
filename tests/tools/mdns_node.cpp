// One discovering device for the network namespace tests and the discovery bench: it runs
// discovery with the multicast DNS engine on the interfaces of the namespace it was started
// in, prints every change of its discovered-peer table and answers commands on stdin. It
// refuses to run in the host's own network namespace.
//
//   mdns_node --id UUID --port N --host-netns INODE [--physical lan0,lan1] [--allow lan0]
//
// Output lines: "started <ns>", "announced <ns>", "peers <ns> id@address:port ...",
// "stats sent=N received=N own=N not_enabled=N", "error <text>". The times are
// CLOCK_MONOTONIC nanoseconds. Commands: "stats", "quit" (also end of input).

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/async/runtime.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/lan/discovery/mdns_engine.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "tests/tools/node_support.hpp"

namespace {

using namespace vessly;
using boost::asio::awaitable;
using test::in_host_network_namespace;
using test::say;

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string peers_line(const std::vector<lan::LanPeerCandidate>& peers) {
  std::string line = fmt::format("peers {}", monotonic_ns());
  for (const auto& p : peers) {
    line += fmt::format(" {}@{}:{}", p.device_id, p.endpoint.address.to_string(), p.endpoint.port);
  }
  return line;
}

awaitable<void> watch_table(std::shared_ptr<lan::DiscoveryTable> table, CancellationToken token) {
  for (;;) {
    const std::uint64_t seen = table->changes.notified_count();
    auto peers = co_await lan::discovered_peers_snapshot(table);
    say(peers_line(peers));
    auto changed = co_await table->changes.wait_since(seen, token);
    if (!changed) co_return;
  }
}

awaitable<void> drop_discovery(std::unique_ptr<lan::LanDiscovery>* discovery) {
  discovery->reset();
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  std::uint16_t port = 0;
  const char* physical = nullptr;
  const char* allow = nullptr;
  std::string host_netns;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--id") id = argv[i + 1];
    if (flag == "--port") port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (flag == "--physical") physical = argv[i + 1];
    if (flag == "--allow") allow = argv[i + 1];
    if (flag == "--host-netns") host_netns = argv[i + 1];
  }
  if (in_host_network_namespace(host_netns)) {
    say("error refusing to run in the host's network namespace");
    return 2;
  }

  RuntimeThread runtime;
  auto provider = lan::interface_provider_from_settings(allow, physical);
  lan::DiscoveryContext context;
  context.executor = runtime.executor();
  context.start_daemon = lan::mdns_engine_starter(provider);
  say(fmt::format("started {}", monotonic_ns()));
  auto started = lan::start_discovery(id, lan::list_eligible_interfaces(*provider), port, context);
  if (!started) {
    say("error " + started.error().text());
    return 1;
  }
  std::unique_ptr<lan::LanDiscovery> discovery = std::move(*started);
  auto* engine = dynamic_cast<lan::MdnsEngine*>(discovery->daemon().get());

  CancellationToken stop;
  spawn(runtime.executor(), watch_table(discovery->table(), stop));
  std::atomic<bool> done{false};
  std::thread announced([&] {
    while (!done && !engine->is_announced(discovery->fullname())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) say(fmt::format("announced {}", monotonic_ns()));
  });

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "quit") break;
    if (command == "stats") {
      const auto s = engine->stats();
      say(fmt::format("stats sent={} received={} own={} not_enabled={}", s.packets_sent,
                      s.packets_received, s.core.dropped_own, s.dropped_not_enabled));
    }
  }
  done = true;
  announced.join();
  runtime.block_on(drop_discovery(&discovery));
  say("bye");
  return 0;
}

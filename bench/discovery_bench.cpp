// Discovery on a real (namespaced) network: how long after a second device starts the first
// has it in its discovered-peer table, beside the probing that must come first (the raw
// floor of the protocol, measured in the same rounds); and how many packets an idle
// registered device sends per minute. Needs root for the network namespaces.
//
//   vessly_discovery_bench [--rounds 20] [--idle-seconds 60]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "tests/discovery/netns_lab.hpp"

namespace {

using namespace vessly::test;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<ChildProcess> node(const std::string& ns, const std::string& id, int port) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      "ip", "netns", "exec", ns, VESSLY_MDNS_NODE, "--id", id, "--port", std::to_string(port),
      "--physical", "lan0", "--host-netns", host_netns_inode()});
}

long long stamp(const std::string& line) {
  long long ns = 0;
  std::sscanf(line.c_str(), "%*s %lld", &ns);
  return ns;
}

std::string device_id(int n) { return fmt::format("b0000000-0000-4000-8000-{:012d}", n); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
  }
  NetnsLab lab;
  if (auto why = lab.unavailable()) {
    std::fprintf(stderr, "discovery bench: %s\n", why->c_str());
    return 2;
  }
  const auto a = lab.add_namespace();
  const auto b = lab.add_namespace();
  if (!lab.link(a, "lan0", "192.168.77.1", b, "lan0", "192.168.77.2")) return 1;

  auto first = node(a, "a0000000-0000-4000-8000-00000000000a", 48001);
  first->wait_line([](const std::string& l) { return l.starts_with("announced "); }, seconds(10));

  std::vector<double> found_ms;
  std::vector<double> probe_ms;
  for (int r = 0; r < rounds; ++r) {
    const std::string id = device_id(r + 1);
    auto second = node(b, id, 48002);
    auto started = second->wait_line([](const std::string& l) { return l.starts_with("started "); },
                                     seconds(10));
    auto seen = first->wait_line(
        [&id](const std::string& l) {
          return l.starts_with("peers ") && l.find(" " + id + "@") != std::string::npos;
        },
        seconds(10));
    auto announced = second->wait_line(
        [](const std::string& l) { return l.starts_with("announced "); }, seconds(10));
    if (!started || !seen || !announced) {
      std::fprintf(stderr, "round %d: the second device was not found\n", r + 1);
      return 1;
    }
    found_ms.push_back(static_cast<double>(stamp(*seen) - stamp(*started)) / 1e6);
    probe_ms.push_back(static_cast<double>(stamp(*announced) - stamp(*started)) / 1e6);
    second->finish();
    // Its goodbye has reached the first before the next round starts.
    first->wait_line(
        [&id](const std::string& l) {
          return l.starts_with("peers ") && l.find(" " + id + "@") == std::string::npos;
        },
        seconds(5));
  }
  const double found = vessly::bench::median(found_ms);
  const double probe = vessly::bench::median(probe_ms);
  std::printf("rounds: %d\n", rounds);
  std::printf(
      "found in the first's table after the second's start: median %.0f ms (min %.0f, "
      "max %.0f)\n",
      found, *std::min_element(found_ms.begin(), found_ms.end()),
      *std::max_element(found_ms.begin(), found_ms.end()));
  std::printf("probing until the first announcement (protocol floor): median %.0f ms\n", probe);
  std::printf("ratio found / probing: %.2f\n", found / probe);

  // Two registered devices, idle: what the first sends in a minute once it has settled.
  auto second = node(b, device_id(999), 48002);
  second->wait_line([](const std::string& l) { return l.starts_with("announced "); }, seconds(10));
  first->wait_line([](const std::string&) { return false; }, seconds(30));  // settle
  const long before = node_stats(*first).sent;
  first->wait_line([](const std::string&) { return false; }, seconds(idle_seconds));
  const long after = node_stats(*first).sent;
  const double per_minute = static_cast<double>(after - before) * 60.0 / idle_seconds;
  std::printf(
      "idle registered device, one peer: %.1f packets per minute "
      "(IPv4 and IPv6 together; %.1f per family)\n",
      per_minute, per_minute / 2);
  second->finish();
  first->finish();
  return 0;
}

// Hostile packets from the network: each input is one datagram, read as a multicast DNS
// message and handed to a responder that has a service registered and a browse running. Any
// message that reads must write and read back with the same records, and the responder must
// neither crash nor answer outside its link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/lan/discovery/mdns_core.hpp"
#include "core/lan/discovery/mdns_message.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace vessly::lan;
using namespace vessly::lan::mdns;

void check_round_trip(std::span<const std::uint8_t> bytes) {
  const auto message = read_message(bytes);
  if (!message) return;
  const auto written = write_message(*message);
  // Records of types we do not write (and over-long texts) may refuse; what writes must read.
  if (!written) return;
  const auto again = read_message(*written);
  if (!again || again->answers.size() != message->answers.size() ||
      again->questions.size() != message->questions.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < message->answers.size(); ++i) {
    if (!again->answers[i].same_data(message->answers[i])) std::abort();
  }
}

ServiceDescription own_service() {
  ServiceDescription d;
  d.service_type = "_vessly._tcp.local.";
  d.instance_name = "6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
  d.host_name = "vy-6f1d2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b.local.";
  d.addresses = {ip::make_address("192.168.1.10")};
  d.port = 48000;
  d.txt = {{"v", "1"}};
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_round_trip(bytes);

  // A responder past its probing, browsing its own type, hears the packet as a multicast
  // response and as a query, then lets a minute pass.
  static const Instant start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  MdnsCore core(1);
  core.set_links({Link{3, IpFamily::v4, {{ip::make_address("192.168.1.10"), 24}}}}, start);
  (void)core.register_service(own_service(), start);
  core.browse("_vessly._tcp.local.", start);
  Instant now = start + std::chrono::seconds(5);
  core.advance(now);
  (void)core.take_packets();
  const Endpoint peer{ip::make_address("192.168.1.20"), 5353};
  core.receive(bytes, 3, IpFamily::v4, peer, now);
  core.receive(bytes, 3, IpFamily::v4, Endpoint{ip::make_address("192.168.1.20"), 40000}, now);
  for (int i = 0; i < 4; ++i) {
    now += std::chrono::seconds(15);
    core.advance(now);
  }
  for (const auto& packet : core.take_packets()) {
    if (packet.index != 3) std::abort();
    if (!read_message(packet.bytes)) std::abort();
  }
  (void)core.take_events();
  return 0;
}

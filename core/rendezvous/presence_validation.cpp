/*
 * Turns address texts, endpoint lists and server snapshots into checked values, or refuses them.
 * One address rule carries the rest: the endpoint check applies it to each entry, and the snapshot
 * check applies the endpoint check to each peer. Endpoints of live peers are then combined with
 * the usable local interfaces to form routes, and the hint step gives those routes deadlines on
 * the local clock. The functions keep no state between calls.
 */
#include "core/rendezvous/presence_validation.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/base/uuid.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"

namespace vessly::rendezvous {
namespace {

namespace ip = boost::asio::ip;

// The address without a scope id (an IPv6 address of any scope compares by its bytes).
ip::address without_scope(const ip::address& address) {
  if (address.is_v4()) return address;
  return ip::address_v6(address.to_v6().to_bytes());
}

std::string ipv6_text(const ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Each group is two bytes, high byte first: 0xfd and 0x12 give 0xfd12.
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  // An IPv4-mapped address keeps its IPv4 part in dotted form.
  if (std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The first longest run of two or more zero groups becomes "::".
  std::size_t best_start = groups.size();
  // Starting at 1 means a single zero group never counts as a run, and best_start at 8 means no
  // run was found. The strict comparison below keeps the first of two equally long runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  // For the groups fd00 0 0 1 0 0 0 2 the longest run starts at 4 with length 3. The loop writes
  // "fd00:0:0:1", then "::", jumps to group 7 and adds "2", giving "fd00:0:0:1::2".
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own increment supplies the last step, hence the minus one.
      i += best_length - 1;
      continue;
    }
    // No separator is added at the start or right after "::", which already ends in a colon.
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

// Whether `candidate` lies in the network of `address` with `prefix_length` leading bits.
bool network_contains(const ip::address& address, unsigned prefix_length,
                      const ip::address& candidate) {
  if (address.is_v4() != candidate.is_v4()) return false;
  if (address.is_v4()) {
    const unsigned prefix = std::min(prefix_length, 32u);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
    // gives 0xffffff00.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address.to_v4().to_uint() & mask) == (candidate.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto c = candidate.to_v6().to_bytes();
  unsigned bits = std::min(prefix_length, 128u);
  // Compares byte by byte until the prefix is used up; with prefix 0 the loop never runs and any
  // IPv6 candidate matches.
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The low byte of the shifted value is the mask: taking 8 bits gives 0xff, and taking 3 gives
    // 0x1fe0, cut to 0xe0.
    const auto mask = static_cast<std::uint8_t>(0xff00u >> take);
    if ((a[i] & mask) != (c[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Whether the IPv4 `endpoint` is the network or the broadcast address of `source`'s network.
bool network_or_broadcast(const InterfaceAddress& source, const ip::address& endpoint) {
  const unsigned prefix = std::min<unsigned>(source.prefix_length, 32u);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = source.address.to_v4().to_uint() & mask;
  const std::uint32_t broadcast = network | ~mask;
  const std::uint32_t value = endpoint.to_v4().to_uint();
  return value == network || value == broadcast;
}

// The source of a route from `interface` to `endpoint`, if the interface gives one.
std::optional<ip::address> route_source(const PresenceInterface& interface,
                                        const ip::address& endpoint) {
  std::vector<const InterfaceAddress*> candidates;
  for (const auto& entry : interface.addresses) {
    if (entry.address.is_v4() != endpoint.is_v4()) continue;
    if (!parse_presence_address(canonical_address_text(entry.address))) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_partition(candidates.begin(), candidates.end(), [&](const InterfaceAddress* a) {
    return network_contains(a->address, a->prefix_length, endpoint);
  });
  const InterfaceAddress& source = *candidates.front();
  if (endpoint.is_v4() && network_contains(source.address, source.prefix_length, endpoint) &&
      network_or_broadcast(source, endpoint)) {
    return std::nullopt;
  }
  return without_scope(source.address);
}

}  // namespace

std::string canonical_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return ipv6_text(address.to_v6().to_bytes());
}

std::optional<boost::asio::ip::address> parse_presence_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. It would also stop at an
  // inner NUL, so such a text is refused before parsing.
  const std::string copy(text);
  std::optional<ip::address> address;
  ip::address_v4::bytes_type v4{};
  ip::address_v6::bytes_type v6{};
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
    address = ip::address_v4(v4);
  } else if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) {
    address = ip::address_v6(v6);
  } else {
    return std::nullopt;
  }
  // Writing the address again and comparing leaves one accepted spelling for each address:
  // "FD00::1" parses but is refused, "fd00::1" passes.
  if (canonical_address_text(*address) != text) return std::nullopt;
  if (!lan::is_routed_private_address(*address)) return std::nullopt;
  return address;
}

Result<EndpointSet> validate_presence_endpoints(const std::vector<LanEndpoint>& endpoints) {
  if (endpoints.empty() || endpoints.size() > kMaxPresenceEndpoints) {
    return Error(kTextInvalidEndpointCount);
  }
  EndpointSet set;
  for (const auto& endpoint : endpoints) {
    const auto address = parse_presence_address(endpoint.ip);
    if (!address) return Error(kTextInvalidPrivateEndpoint);
    if (endpoint.port == 0) return Error(kTextInvalidOrDuplicateEndpoint);
    // emplace reports false when the pair is already present. The same address with two different
    // ports is no duplicate.
    if (!set.emplace(*address, endpoint.port).second) {
      return Error(kTextInvalidOrDuplicateEndpoint);
    }
  }
  return set;
}

Result<std::vector<LanRoute>> validate_presence_snapshot(
    const PresenceSnapshot& snapshot, std::string_view own_device_id,
    const std::vector<PresenceInterface>& interfaces) {
  if (snapshot.protocol != kPresenceProtocol || snapshot.server_time < 0 ||
      snapshot.peers.size() > kMaxPresencePeers) {
    return Error(kTextInvalidPresenceSnapshot);
  }
  // Holds views of the ids inside `snapshot`, which stays unchanged for the whole call.
  std::set<std::string_view> seen;
  std::vector<LanRoute> routes;
  for (const auto& peer : snapshot.peers) {
    const auto uuid = parse_uuid(peer.device_id);
    if (!uuid) return Error(kTextInvalidUuid);
    if (format_uuid(*uuid) != peer.device_id) return Error(kTextInvalidOrDuplicateDevice);
    if (!seen.insert(peer.device_id).second) return Error(kTextInvalidOrDuplicateDevice);
    // Ids and endpoints are checked before the own device and expired peers are skipped, so a
    // fault in an entry that would give no route still refuses the snapshot.
    auto endpoints = validate_presence_endpoints(peer.endpoints);
    if (!endpoints) return endpoints.error();
    // The own device and peers whose lease has run out give no routes.
    if (peer.device_id == own_device_id || peer.expires_at <= snapshot.server_time) continue;
    // No overflow: server_time >= 0 and expires_at > server_time.
    if (peer.expires_at - snapshot.server_time > kMaxPresenceLeaseSeconds) {
      return Error(kTextPresenceLeaseTooLong);
    }
    for (const auto& [address, port] : *endpoints) {
      std::size_t looked_at = 0;
      for (const auto& interface : interfaces) {
        if (!interface.usable) continue;
        // The count covers usable interfaces, including those that turn out to give no source, so
        // a fifth usable one is never tried. This bounds the result at 100 peers × 8 endpoints × 4
        // interfaces = 3200 routes.
        if (looked_at++ == kMaxRouteInterfaces) break;
        const auto source = route_source(interface, address);
        if (!source) continue;
        LanRoute route;
        route.device_id = peer.device_id;
        route.interface = lan::NetworkInterface{interface.name, interface.index};
        route.endpoint.address = address;
        route.endpoint.port = port;
        route.source = *source;
        routes.push_back(std::move(route));
      }
    }
  }
  return routes;
}

std::vector<PresenceHint> filter_hint_endpoints(const std::vector<LanRoute>& routes,
                                                const PresenceSnapshot& snapshot,
                                                Clock::Instant now) {
  std::vector<PresenceHint> hints;
  hints.reserve(routes.size());
  for (const auto& route : routes) {
    const auto peer =
        std::find_if(snapshot.peers.begin(), snapshot.peers.end(),
                     [&](const PresencePeer& p) { return p.device_id == route.device_id; });
    if (peer == snapshot.peers.end()) continue;
    std::int64_t lease = 0;
    if (__builtin_sub_overflow(peer->expires_at, snapshot.server_time, &lease)) {
      // After an overflow `lease` holds a wrapped value, so it is replaced by the limit on the
      // side where the true difference lies.
      lease = peer->expires_at > snapshot.server_time ? kMaxPresenceLeaseSeconds : kMinHintSeconds;
    }
    // A remaining lease of 30 stays 30, 120 becomes 90, and 0 or less becomes 1.
    lease = std::clamp(lease, kMinHintSeconds, kMaxPresenceLeaseSeconds);
    // Only the length of the lease is taken from the server's times and added to the local
    // monotonic clock, so the two clocks need not agree.
    hints.push_back(PresenceHint{route, now + std::chrono::seconds(lease)});
  }
  return hints;
}

}  // namespace vessly::rendezvous

#pragma once

// What the device accepts of the presence exchange: the address rule of announced endpoints
// (canonically written private addresses only), the check of an endpoint list, the check of
// the server's snapshot as a whole with the routes it gives to the account's other devices,
// and the local deadlines of those routes. Plain computations without waiting.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/rendezvous/presence_records.hpp"

namespace vessly::rendezvous {

inline constexpr char kTextInvalidEndpointCount[] = "invalid endpoint count";
inline constexpr char kTextInvalidPrivateEndpoint[] = "invalid private endpoint";
inline constexpr char kTextInvalidOrDuplicateEndpoint[] = "invalid or duplicate endpoint";
inline constexpr char kTextInvalidPresenceSnapshot[] = "invalid presence snapshot";
inline constexpr char kTextInvalidOrDuplicateDevice[] = "invalid or duplicate device";
inline constexpr char kTextPresenceLeaseTooLong[] = "presence lease too long";
inline constexpr char kTextInvalidUuid[] = "invalid UUID";

// Limits of what a device announces and of what a snapshot may hold.
inline constexpr std::size_t kMaxPresenceEndpoints = 8;
inline constexpr std::size_t kMaxPresencePeers = 100;
// A peer's remaining lease as the server states it, and as a hint lasts locally.
inline constexpr std::int64_t kMaxPresenceLeaseSeconds = 90;
inline constexpr std::int64_t kMinHintSeconds = 1;
// Interfaces looked at for each endpoint of a peer.
inline constexpr std::size_t kMaxRouteInterfaces = 4;

// One way to reach a peer: its device id, the local interface and source address to use and
// the peer's endpoint.
using LanRoute = lan::LanPeerCandidate;

// One address of a local interface, with its network's prefix length.
struct InterfaceAddress {
  boost::asio::ip::address address;
  std::uint8_t prefix_length = 0;

  bool operator==(const InterfaceAddress&) const = default;
};

// A local network interface as presence needs it. `usable` is the LAN rule's verdict on it
// (a non-zero index, up, eligible, a wired or wireless adapter whose name is not one of the
// ignored ones); the addresses are the interface's private ones in the interface's order.
struct PresenceInterface {
  std::string name;
  std::uint32_t index = 0;
  bool usable = false;
  std::vector<InterfaceAddress> addresses;

  bool operator==(const PresenceInterface&) const = default;
};

// A validated endpoint: address and port.
using PresenceEndpoint = std::pair<boost::asio::ip::address, std::uint16_t>;
// Validated endpoints in their order: IPv4 before IPv6, each family by the address's bytes,
// then by port.
using EndpointSet = std::set<PresenceEndpoint>;

// A route to a peer, good until `deadline` on the monotonic clock.
struct PresenceHint {
  LanRoute route;
  Clock::Instant deadline;

  bool operator==(const PresenceHint&) const = default;
};

// The canonical text of an address: dotted decimal without leading zeros for IPv4, the
// RFC 5952 form for IPv6 (lower case, no leading zeros in a group, the first longest run of
// two or more zero groups as "::"), without any scope id.
std::string canonical_address_text(const boost::asio::ip::address& address);

// The address when `text` is one written canonically and lies in 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 or fc00::/7; nothing otherwise (link-local addresses included).
std::optional<boost::asio::ip::address> parse_presence_address(std::string_view text);

// The set of 1 to 8 endpoints with presence addresses, non-zero ports and no pair twice; or
// kTextInvalidEndpointCount, kTextInvalidPrivateEndpoint, kTextInvalidOrDuplicateEndpoint.
Result<EndpointSet> validate_presence_endpoints(const std::vector<LanEndpoint>& endpoints);

// Checks the whole snapshot (protocol 1, a server time of 0 or more, at most 100 peers, each
// with a canonical and unique device id, valid endpoints and for a live peer other than this
// device a lease of at most 90 seconds) and derives the routes to the live peers other than
// `own_device_id`: for each endpoint in set order, on each of the first four usable
// interfaces that has a presence address of its family, from the address whose network holds
// the endpoint (else the interface's first such address, so the route crosses subnets),
// except to the network or broadcast address of the source's own IPv4 network. Any fault
// refuses the whole snapshot.
Result<std::vector<LanRoute>> validate_presence_snapshot(
    const PresenceSnapshot& snapshot, std::string_view own_device_id,
    const std::vector<PresenceInterface>& interfaces);

// The routes as hints: each lasts from `now` for its peer's remaining lease in the snapshot,
// held within 1 to 90 seconds; routes of a device the snapshot does not list are dropped.
std::vector<PresenceHint> filter_hint_endpoints(const std::vector<LanRoute>& routes,
                                                const PresenceSnapshot& snapshot,
                                                Clock::Instant now);

}  // namespace vessly::rendezvous

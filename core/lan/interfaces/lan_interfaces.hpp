#pragma once

// Which network interfaces the LAN side may use, and which of their addresses. The LAN work
// (listening addresses, multicast DNS, accepting a discovered peer's address) stays on the
// computer's physical wired and wireless adapters and on private addresses there.
//
// The rules are a pure function over adapter facts (`AdapterFacts`), so that every filter and
// ordering can be tested over fixed facts; where the facts come from is an
// `InterfaceProvider` (interface_provider.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/lan/pool/lan_pool.hpp"

namespace vessly::lan {

enum class InterfaceKind { wired, wireless, other };

// One address of an interface with its prefix length.
struct InterfaceAddress {
  boost::asio::ip::address address;  // without a scope id
  std::uint8_t prefix = 0;

  bool operator==(const InterfaceAddress&) const = default;
};

// One network interface as the LAN code sees it. Two lists of these compare member by member,
// which is how a change of the host's interfaces is noticed.
struct LanInterface {
  std::string name;
  // Private addresses: IPv4 first in the adapter's order, then IPv6.
  std::vector<InterfaceAddress> addresses;
  std::uint32_t index = 0;
  bool up = false;
  bool eligible = false;
  InterfaceKind kind = InterfaceKind::other;

  bool operator==(const LanInterface&) const = default;
};

// One address as the operating system reports it for an adapter.
struct AdapterAddress {
  boost::asio::ip::address address;  // without a scope id
  std::uint8_t prefix = 0;
  // IPv6 only: the interface the address is scoped to; 0 (or none) means the adapter itself.
  std::uint32_t scope_id = 0;
};

using HardwareAddress = std::array<std::uint8_t, 6>;

// What the operating system tells of one adapter, before any rule is applied.
struct AdapterFacts {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;  // operationally up
  InterfaceKind kind = InterfaceKind::other;
  // Absent when the adapter has no 6-byte hardware address.
  std::optional<HardwareAddress> mac;
  // A software device (bridge, veth, tunnel, dummy ...) rather than a physical adapter.
  bool is_virtual = false;
  std::vector<AdapterAddress> addresses;
};

// Names of loopback, tunnel, VPN, container and virtual-machine interfaces: "lo" and "lo0"
// exactly, or one of the known prefixes, compared after lower-casing.
bool is_ignored_interface_name(std::string_view name);

// 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16; fc00::/7 and fe80::/10.
bool is_private_address(const boost::asio::ip::address& address);

// The private addresses that routers pass: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and
// fc00::/7 (the link-local ones left out).
bool is_routed_private_address(const boost::asio::ip::address& address);

// Whether the LAN code may use `interface`: a non-zero index, up, eligible, wired or
// wireless, and a name that is not ignored.
bool is_usable_interface(const LanInterface& interface);

// The eligible interfaces among `adapters` (in enumeration order), with their private
// addresses, sorted by index, then name; an adapter's IPv6 addresses scoped to another index
// make a further record of that index.
std::vector<LanInterface> eligible_interfaces_from_adapters(
    const std::vector<AdapterFacts>& adapters);

// Every private address of the usable interfaces with `port`, sorted and without duplicates;
// a link-local IPv6 address carries its interface's index as scope id.
std::vector<SocketAddress> eligible_interface_addresses(const std::vector<LanInterface>& interfaces,
                                                        std::uint16_t port);

// The local address of `interface` that lies on the same network as `peer`, or none: the
// interface must be usable, the peer's port non-zero and its address private (a link-local
// IPv6 peer scoped to this interface). An IPv4 peer may be neither the network's first nor
// its last address. A link-local result carries the interface's index as scope id.
std::optional<boost::asio::ip::address> address_on_eligible_interface(const LanInterface& interface,
                                                                      const SocketAddress& peer);

// The device's addresses as it describes itself: the routed private addresses of
// `interfaces`, interface by interface in their order, at most 16, each in its usual text form
// without prefix length or scope id. No duplicates are removed.
inline constexpr std::size_t kMaxListedLanAddresses = 16;
std::vector<std::string> list_lan_addresses(const std::vector<LanInterface>& interfaces);

// The order of socket addresses: IPv4 before IPv6; IPv4 by address, then port; IPv6 by
// address, port, flow info, then scope id.
bool socket_address_less(const SocketAddress& a, const SocketAddress& b);

}  // namespace vessly::lan

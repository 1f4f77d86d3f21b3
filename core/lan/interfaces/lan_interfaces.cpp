#include "core/lan/interfaces/lan_interfaces.hpp"

#include <algorithm>
#include <tuple>

namespace vessly::lan {
namespace {

namespace ip = boost::asio::ip;

// Prefixes of interface names that the LAN code leaves alone.
constexpr std::string_view kIgnoredPrefixes[] = {
    "loopback", "tun", "tap",   "tailscale", "docker", "veth",      "br-",  "br0",
    "wg",       "zt",  "virbr", "vbox",      "vmnet",  "vethernet", "utun", "ppp",
};

// Hardware addresses of no real adapter, and the vendor prefixes of virtual-machine and
// container adapters.
constexpr HardwareAddress kNoHardwareAddress = {0, 0, 0, 0, 0, 0};
constexpr HardwareAddress kLoopbackAdapterAddress = {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50};
constexpr std::array<std::uint8_t, 3> kVirtualVendorPrefixes[] = {
    {0x00, 0x05, 0x69}, {0x00, 0x0C, 0x29}, {0x00, 0x1C, 0x14}, {0x00, 0x50, 0x56},
    {0x00, 0x03, 0xFF}, {0x00, 0x1C, 0x42}, {0x00, 0x0F, 0x4B}, {0x00, 0x16, 0x3E},
    {0x08, 0x00, 0x27}, {0x02, 0x42, 0xAC},
};

// The name lower-cased for comparison with the ASCII names above. Besides A-Z only two code
// points lower-case to text that begins with ASCII: KELVIN SIGN (to "k") and LATIN CAPITAL
// LETTER I WITH DOT ABOVE (to "i" and a combining dot); every other character stays outside
// ASCII once lowered, so copying it unchanged gives the same comparison as full lowering.
std::string lowered_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_private_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

bool is_unique_local(const ip::address_v6& a) { return (a.to_bytes()[0] & 0xFE) == 0xFC; }
bool is_link_local(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}
bool is_private_v6(const ip::address_v6& a) { return is_unique_local(a) || is_link_local(a); }

// The bytes of `address` with the bits past `prefix` cleared (or set, for the last address).
template <class Bytes>
Bytes masked(Bytes bytes, unsigned prefix, bool set_host_bits) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    std::uint8_t keep = 0xFF;
    if (prefix <= first_bit) {
      keep = 0;
    } else if (prefix < first_bit + 8) {
      keep = static_cast<std::uint8_t>(0xFF << (first_bit + 8 - prefix));
    }
    bytes[i] = static_cast<std::uint8_t>(set_host_bits ? (bytes[i] | ~keep) : (bytes[i] & keep));
  }
  return bytes;
}

template <class Bytes>
bool same_network(const Bytes& a, const Bytes& b, unsigned prefix) {
  return masked(a, prefix, false) == masked(b, prefix, false);
}

ip::address_v6 without_scope(const ip::address_v6& a) { return ip::address_v6(a.to_bytes()); }

bool excluded_hardware_address(const std::optional<HardwareAddress>& mac) {
  if (!mac || *mac == kNoHardwareAddress || *mac == kLoopbackAdapterAddress) return true;
  return std::any_of(std::begin(kVirtualVendorPrefixes), std::end(kVirtualVendorPrefixes),
                     [&mac](const auto& prefix) {
                       return std::equal(prefix.begin(), prefix.end(), mac->begin());
                     });
}

bool taken(const AdapterFacts& adapter) {
  // On Linux an adapter has one name (the rules' friendly name and adapter name alike), and
  // the device's place under the virtual devices stands for the description test.
  return adapter.kind != InterfaceKind::other && adapter.up && adapter.index != 0 &&
         !excluded_hardware_address(adapter.mac) && !is_ignored_interface_name(adapter.name) &&
         !adapter.is_virtual;
}

LanInterface record_for(const AdapterFacts& adapter, std::uint32_t index) {
  LanInterface record;
  record.name = adapter.name;
  record.index = index;
  record.up = true;
  record.eligible = true;
  record.kind = adapter.kind;
  return record;
}

// The adapter's records: its own with the private IPv4 addresses, then its private IPv6
// addresses each on the record of its scope, in ascending index.
std::vector<LanInterface> adapter_records(const AdapterFacts& adapter) {
  std::vector<LanInterface> records{record_for(adapter, adapter.index)};
  for (const auto& entry : adapter.addresses) {
    if (!entry.address.is_v4() || !is_private_v4(entry.address.to_v4())) continue;
    records.front().addresses.push_back(
        {entry.address, static_cast<std::uint8_t>(std::min<unsigned>(entry.prefix, 32))});
  }
  for (const auto& entry : adapter.addresses) {
    if (!entry.address.is_v6() || !is_private_v6(entry.address.to_v6())) continue;
    const std::uint32_t index = entry.scope_id == 0 ? adapter.index : entry.scope_id;
    auto it = std::find_if(records.begin(), records.end(),
                           [index](const LanInterface& r) { return r.index == index; });
    if (it == records.end()) {
      records.push_back(record_for(adapter, index));
      it = std::prev(records.end());
    }
    it->addresses.push_back({ip::address(without_scope(entry.address.to_v6())),
                             static_cast<std::uint8_t>(std::min<unsigned>(entry.prefix, 128))});
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const LanInterface& a, const LanInterface& b) { return a.index < b.index; });
  return records;
}

std::optional<ip::address> v4_source(const LanInterface& interface, const ip::address_v4& peer) {
  if (!is_private_v4(peer)) return std::nullopt;
  const auto peer_bytes = peer.to_bytes();
  for (const auto& entry : interface.addresses) {
    if (!entry.address.is_v4()) continue;
    const auto own = entry.address.to_v4();
    const unsigned prefix = std::min<unsigned>(entry.prefix, 32);
    if (!is_private_v4(own) || !same_network(own.to_bytes(), peer_bytes, prefix)) continue;
    if (peer_bytes == masked(own.to_bytes(), prefix, false)) continue;
    if (peer_bytes == masked(own.to_bytes(), prefix, true)) continue;
    return ip::address(own);
  }
  return std::nullopt;
}

std::optional<ip::address> v6_source(const LanInterface& interface, const ip::address_v6& peer) {
  if (!is_private_v6(peer)) return std::nullopt;
  if (is_link_local(peer) && peer.scope_id() != interface.index) return std::nullopt;
  const auto peer_bytes = peer.to_bytes();
  for (const auto& entry : interface.addresses) {
    if (!entry.address.is_v6()) continue;
    auto own = without_scope(entry.address.to_v6());
    const unsigned prefix = std::min<unsigned>(entry.prefix, 128);
    if (!is_private_v6(own) || !same_network(own.to_bytes(), peer_bytes, prefix)) continue;
    if (is_link_local(own)) own.scope_id(interface.index);
    return ip::address(own);
  }
  return std::nullopt;
}

}  // namespace

bool is_ignored_interface_name(std::string_view name) {
  if (name.size() < 2) return false;
  const std::string lowered = lowered_name(name);
  if (lowered == "lo" || lowered == "lo0") return true;
  return std::any_of(std::begin(kIgnoredPrefixes), std::end(kIgnoredPrefixes),
                     [&lowered](std::string_view prefix) { return lowered.starts_with(prefix); });
}

bool is_private_address(const ip::address& address) {
  return address.is_v4() ? is_private_v4(address.to_v4()) : is_private_v6(address.to_v6());
}

bool is_routed_private_address(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return is_unique_local(address.to_v6());
}

bool is_usable_interface(const LanInterface& interface) {
  return interface.index != 0 && interface.up && interface.eligible &&
         interface.kind != InterfaceKind::other && !is_ignored_interface_name(interface.name);
}

std::vector<LanInterface> eligible_interfaces_from_adapters(
    const std::vector<AdapterFacts>& adapters) {
  std::vector<LanInterface> all;
  for (const auto& adapter : adapters) {
    if (!taken(adapter)) continue;
    for (auto& record : adapter_records(adapter)) all.push_back(std::move(record));
  }
  std::stable_sort(all.begin(), all.end(), [](const LanInterface& a, const LanInterface& b) {
    return std::tie(a.index, a.name) < std::tie(b.index, b.name);
  });
  return all;
}

std::vector<SocketAddress> eligible_interface_addresses(const std::vector<LanInterface>& interfaces,
                                                        std::uint16_t port) {
  std::vector<SocketAddress> out;
  for (const auto& interface : interfaces) {
    if (!is_usable_interface(interface)) continue;
    for (const auto& entry : interface.addresses) {
      if (entry.address.is_v4()) {
        if (is_private_v4(entry.address.to_v4())) out.push_back({entry.address, port, 0});
        continue;
      }
      auto v6 = without_scope(entry.address.to_v6());
      if (!is_private_v6(v6)) continue;
      if (is_link_local(v6)) v6.scope_id(interface.index);
      out.push_back({ip::address(v6), port, 0});
    }
  }
  std::sort(out.begin(), out.end(), socket_address_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ip::address> address_on_eligible_interface(const LanInterface& interface,
                                                         const SocketAddress& peer) {
  if (!is_usable_interface(interface) || peer.port == 0) return std::nullopt;
  return peer.address.is_v4() ? v4_source(interface, peer.address.to_v4())
                              : v6_source(interface, peer.address.to_v6());
}

std::vector<std::string> list_lan_addresses(const std::vector<LanInterface>& interfaces) {
  std::vector<std::string> listed;
  for (const auto& interface : interfaces) {
    for (const auto& entry : interface.addresses) {
      if (!is_routed_private_address(entry.address)) continue;
      if (listed.size() == kMaxListedLanAddresses) return listed;
      listed.push_back(entry.address.is_v4() ? entry.address.to_string()
                                             : without_scope(entry.address.to_v6()).to_string());
    }
  }
  return listed;
}

bool socket_address_less(const SocketAddress& a, const SocketAddress& b) {
  if (a.address.is_v4() != b.address.is_v4()) return a.address.is_v4();
  if (a.address.is_v4()) {
    return std::make_tuple(a.address.to_v4().to_bytes(), a.port) <
           std::make_tuple(b.address.to_v4().to_bytes(), b.port);
  }
  const auto av = a.address.to_v6();
  const auto bv = b.address.to_v6();
  return std::make_tuple(av.to_bytes(), a.port, a.flow_info, av.scope_id()) <
         std::make_tuple(bv.to_bytes(), b.port, b.flow_info, bv.scope_id());
}

}  // namespace vessly::lan

/*
 * Gathers facts about the host's network adapters from three sources joined by device name: the
 * interface index list, the sysfs tree and the addresses of `getifaddrs`. The Linux provider makes
 * one record for each listed interface, and a filtering provider can wrap it to drop records or to
 * clear their virtual mark. Failures are not reported as errors: a source that cannot be read
 * leaves its facts empty or at the value that counts against the adapter. Two settings decide
 * which provider is built.
 */
#include "core/lan/interfaces/interface_provider.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

namespace vessly::lan {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// ARPHRD_ETHER: Ethernet and 802.11 devices alike.
constexpr int kEthernetDeviceType = 1;
// Looked for in the resolved device path: /sys/devices/virtual/net/lo contains it, while the path
// of a PCI network card does not.
constexpr std::string_view kVirtualDevices = "/devices/virtual/";

// A missing or unreadable file gives an empty string, which equals none of the values that
// `read_sysfs_adapter` compares with.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff"; anything else (other lengths included) is no 6-byte address.
std::optional<HardwareAddress> parse_hardware_address(std::string_view text) {
  // Six pairs of digits and five colons make 17 characters, and this check keeps every index below
  // inside the text.
  if (text.size() != 17) return std::nullopt;
  HardwareAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const std::size_t at = i * 3;
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    // Byte i starts at 3 * i, so the last one takes positions 15 and 16. No colon is looked for
    // after it, as position 17 would be past the end.
    if (high < 0 || low < 0 || (i + 1 < mac.size() && text[at + 2] != ':')) return std::nullopt;
    // For example "a4" gives 10 * 16 + 4 = 164.
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return mac;
}

unsigned prefix_of(const std::uint8_t* mask, std::size_t size) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(std::popcount(mask[i]));
  return bits;
}

// The device an address entry belongs to: IPv4 alias labels ("eth0:1") name their device.
std::string device_name(const char* entry_name) {
  // The result must equal the name from `if_nameindex`, by which `adapters` looks up the
  // addresses.
  std::string name(entry_name);
  const auto colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  return name;
}

std::map<std::string, std::vector<AdapterAddress>> addresses_by_device() {
  std::map<std::string, std::vector<AdapterAddress>> out;
  ifaddrs* list = nullptr;
  // On failure the map is empty, and `adapters` still lists the devices, only without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address can appear with a null `ifa_addr`.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    AdapterAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // The entry is copied into a properly typed local before its fields are read. The address
      // bytes stay in network order, as Asio's `bytes_type` expects.
      std::memcpy(&sin, entry->ifa_addr, sizeof sin);
      ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      address.address = ip::address_v4(bytes);
      // Without a netmask the prefix keeps its default.
      if (entry->ifa_netmask != nullptr) {
        sockaddr_in mask{};
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        address.prefix = static_cast<std::uint8_t>(
            prefix_of(reinterpret_cast<const std::uint8_t*>(&mask.sin_addr), 4));
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, entry->ifa_addr, sizeof sin6);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      address.address = ip::address_v6(bytes);
      // The address is built from its 16 bytes alone, so the scope, which link-local addresses
      // need to name their interface, is kept beside it.
      address.scope_id = sin6.sin6_scope_id;
      if (entry->ifa_netmask != nullptr) {
        sockaddr_in6 mask{};
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        address.prefix = static_cast<std::uint8_t>(
            prefix_of(reinterpret_cast<const std::uint8_t*>(&mask.sin6_addr), 16));
      }
    } else {
      // Other families, such as the link-layer entries Linux lists for its devices, carry no IP
      // address.
      continue;
    }
    out[device_name(entry->ifa_name)].push_back(address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<LanInterface> list_eligible_interfaces(const InterfaceProvider& provider) {
  return eligible_interfaces_from_adapters(provider.adapters());
}

AdapterFacts read_sysfs_adapter(const fs::path& sys_class_net, const std::string& name) {
  AdapterFacts facts;
  facts.name = name;
  const fs::path device = sys_class_net / name;
  const std::string type = first_line(device / "type");
  // Any other type, or one that cannot be read, leaves `kind` at its default.
  if (type == std::to_string(kEthernetDeviceType)) {
    std::error_code ec;
    // The `error_code` overloads make a failed lookup count as "not there" where the plain ones
    // would throw.
    const bool wireless =
        fs::exists(device / "wireless", ec) || fs::exists(device / "phy80211", ec);
    facts.kind = wireless ? InterfaceKind::wireless : InterfaceKind::wired;
  }
  // Any other state, such as "down" or "unknown", counts as not up, and so does an unreadable
  // file.
  facts.up = first_line(device / "operstate") == "up";
  facts.mac = parse_hardware_address(first_line(device / "address"));
  std::error_code ec;
  // Entries of /sys/class/net are symbolic links; only the resolved path shows where in the device
  // tree the adapter sits.
  const fs::path real = fs::canonical(device, ec);
  // A device that cannot be resolved is not known to be physical.
  facts.is_virtual = ec || real.generic_string().find(kVirtualDevices) != std::string::npos;
  return facts;
}

LinuxInterfaceProvider::LinuxInterfaceProvider(fs::path sys_class_net)
    : sys_class_net_(std::move(sys_class_net)) {}

std::vector<AdapterFacts> LinuxInterfaceProvider::adapters() const {
  std::vector<AdapterFacts> out;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return out;
  auto addresses = addresses_by_device();
  // The array ends with an entry of index 0 and null name. The names are copied into `facts`
  // before the array is freed below.
  for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    AdapterFacts facts = read_sysfs_adapter(sys_class_net_, n->if_name);
    facts.index = n->if_index;
    auto it = addresses.find(facts.name);
    // Moving the addresses out of the map is enough, since a host lists each interface name once.
    if (it != addresses.end()) facts.addresses = std::move(it->second);
    out.push_back(std::move(facts));
  }
  if_freenameindex(names);
  return out;
}

FilteredInterfaceProvider::FilteredInterfaceProvider(std::shared_ptr<const InterfaceProvider> inner,
                                                     std::optional<std::set<std::string>> allow,
                                                     std::set<std::string> physical)
    : inner_(std::move(inner)), allow_(std::move(allow)), physical_(std::move(physical)) {}

std::vector<AdapterFacts> FilteredInterfaceProvider::adapters() const {
  // An allow-list that is present but empty lets nothing pass, so the inner provider is not even
  // asked; an absent one lets every adapter through.
  if (allow_ && allow_->empty()) return {};
  std::vector<AdapterFacts> out;
  for (auto& facts : inner_->adapters()) {
    if (allow_ && !allow_->contains(facts.name)) continue;
    // This runs after the allow-list check, so naming an adapter as physical does not let it past
    // the list. The mark is only ever cleared here, never set.
    if (physical_.contains(facts.name)) facts.is_virtual = false;
    out.push_back(std::move(facts));
  }
  return out;
}

std::set<std::string> parse_interface_names(std::string_view list) {
  std::set<std::string> names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    // Without a further comma `name` has taken the whole rest and the list becomes empty, which
    // ends the loop. " eth0, ,wlan0" gives "eth0" and "wlan0".
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

std::shared_ptr<const InterfaceProvider> interface_provider_from_settings(const char* allow,
                                                                          const char* physical) {
  auto linux_provider = std::make_shared<LinuxInterfaceProvider>();
  if (allow == nullptr && physical == nullptr) return linux_provider;
  std::optional<std::set<std::string>> allowed;
  // Null and blank differ: null leaves `allowed` unset, so no adapter is dropped by name, while ""
  // or " , " parses to no names and selects the provider that lists nothing.
  if (allow != nullptr) {
    allowed = parse_interface_names(allow);
    if (allowed->empty()) return std::make_shared<NoInterfaceProvider>();
  }
  return std::make_shared<FilteredInterfaceProvider>(
      std::move(linux_provider), std::move(allowed),
      physical != nullptr ? parse_interface_names(physical) : std::set<std::string>());
}

std::shared_ptr<const InterfaceProvider> interface_provider_from_environment() {
  // `std::getenv` returns null for an unset variable, which keeps "unset" apart from "set but
  // empty". The names are copied into sets, so the pointers are not kept.
  return interface_provider_from_settings(std::getenv(kEnvLanInterfaces),
                                          std::getenv(kEnvLanPhysicalInterfaces));
}

}  // namespace vessly::lan

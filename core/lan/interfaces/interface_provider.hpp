#pragma once

// Where the LAN side learns of the host's network adapters. Each signed-in runtime holds one
// provider, injected like its clock: the program uses the operating system's adapters, while
// tests and development runs hand in one that lists nothing (or only the interfaces of network
// namespaces they made), so that no LAN traffic ever reaches a machine's real network.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/interfaces/lan_interfaces.hpp"

namespace vessly::lan {

// Environment settings of the program: a comma-separated allow-list of interface names (set
// but empty: no interface at all), and names of interfaces to count as physical adapters
// (for the veth pairs of test namespaces, the one fact such an interface cannot fake).
inline constexpr char kEnvLanInterfaces[] = "VESSLY_LAN_INTERFACES";
inline constexpr char kEnvLanPhysicalInterfaces[] = "VESSLY_LAN_PHYSICAL_INTERFACES";

class InterfaceProvider {
 public:
  virtual ~InterfaceProvider() = default;

  // The host's adapters in the operating system's enumeration order; empty when they cannot
  // be enumerated. Blocking but quick; safe to call from any thread.
  virtual std::vector<AdapterFacts> adapters() const = 0;
};

// `list_eligible_interfaces` over a provider: the rules applied to its adapters.
std::vector<LanInterface> list_eligible_interfaces(const InterfaceProvider& provider);

// The adapters of this Linux host: `getifaddrs` for the addresses, the devices under
// `sys_class_net` (normally /sys/class/net) for type, state, hardware address and whether the
// device is virtual.
class LinuxInterfaceProvider final : public InterfaceProvider {
 public:
  explicit LinuxInterfaceProvider(std::filesystem::path sys_class_net = "/sys/class/net");
  std::vector<AdapterFacts> adapters() const override;

 private:
  std::filesystem::path sys_class_net_;
};

// Lists no adapter at all.
class NoInterfaceProvider final : public InterfaceProvider {
 public:
  std::vector<AdapterFacts> adapters() const override { return {}; }
};

// The adapters of another provider, narrowed and adjusted by name: with an allow-list only
// the adapters it names pass; the adapters named in `physical` count as physical devices.
class FilteredInterfaceProvider final : public InterfaceProvider {
 public:
  FilteredInterfaceProvider(std::shared_ptr<const InterfaceProvider> inner,
                            std::optional<std::set<std::string>> allow,
                            std::set<std::string> physical);
  std::vector<AdapterFacts> adapters() const override;

 private:
  std::shared_ptr<const InterfaceProvider> inner_;
  std::optional<std::set<std::string>> allow_;
  std::set<std::string> physical_;
};

// What /sys/class/net/<name> tells of one device: type 1 is wired, or wireless where the
// device has "wireless" or "phy80211"; operstate "up"; the hardware address; a device that
// lives under the virtual devices is virtual. Index and addresses stay empty.
AdapterFacts read_sysfs_adapter(const std::filesystem::path& sys_class_net,
                                const std::string& name);

// The names of a comma-separated list, blanks around names dropped, empty names skipped.
std::set<std::string> parse_interface_names(std::string_view list);

// The program's provider as its environment asks: the Linux provider, narrowed by
// VESSLY_LAN_INTERFACES when that is set and adjusted by VESSLY_LAN_PHYSICAL_INTERFACES.
// `allow` and `physical` are the two settings' values (null when unset).
std::shared_ptr<const InterfaceProvider> interface_provider_from_settings(const char* allow,
                                                                          const char* physical);
std::shared_ptr<const InterfaceProvider> interface_provider_from_environment();

}  // namespace vessly::lan

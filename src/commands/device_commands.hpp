#pragma once

// The commands of the devices page about this computer and its local network:
// `get_device_info` describes the device (the page reports it to the account server as the
// device's profile) and `lan_diagnostics` returns the LAN side's figures at this moment. Both
// need a signed-in runtime and pass the session gate's text on unchanged.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "src/app/runtime.hpp"

namespace vessly::commands {

// The platform word of this build, and the name a device without a usable host name goes by.
inline constexpr char kPlatform[] = "linux";
inline constexpr char kDefaultDeviceName[] = "linux 设备";
// Characters (not bytes) of the device name kept.
inline constexpr std::size_t kMaxDeviceNameCharacters = 64;

// Where the operating system's description is looked for, in order.
inline constexpr std::string_view kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

// What `get_device_info` answers, before it becomes JSON.
struct DeviceInfo {
  std::string device_id;
  std::string default_name;
  std::optional<std::string> os_version;
  std::string app_version;
  std::vector<std::string> addresses;
};

// The device name offered for `host_name`: trimmed of white space at both ends, every control
// character dropped wherever it stands, and cut to its first 64 characters; "linux 设备" when
// the host name is unset, is no UTF-8 or leaves nothing once cleaned.
std::string clean_device_name(std::optional<std::string_view> host_name);

// The host name as the system reports it; nothing when it cannot be read.
std::optional<std::string> system_host_name();

// The value of PRETTY_NAME in an os-release text (quoted or not, the last assignment
// winning), trimmed, invalid UTF-8 replaced; nothing when it is missing or empty.
std::optional<std::string> os_release_pretty_name(std::string_view text);

// The system's description: PRETTY_NAME of the first os-release file of `files` that can be
// read, else the kernel's name and release as `uname -sr` prints them, else nothing.
// Blocking.
std::optional<std::string> read_os_version(
    std::span<const std::string_view> files = kOsReleaseFiles);

// {"addresses", "app_version", "default_name", "device_id", "os_version", "platform"}.
nlohmann::json device_info_json(const DeviceInfo& info);

// The command: the session gate, this installation's id (made on first use), the device name,
// the system's description and the private addresses of the eligible interfaces read on the
// blocking pool, and the program's version. Fails with the gate's, the installation id's or
// the blocking job's text.
boost::asio::awaitable<Result<nlohmann::json>> get_device_info(
    app::Runtime& app, std::shared_ptr<const lan::InterfaceProvider> interfaces);

// The command: the session gate, then the diagnostics object of the signed-in runtime's LAN
// side over the eligible interfaces of `interfaces`. Fails only with the gate's text.
boost::asio::awaitable<Result<nlohmann::json>> lan_diagnostics(
    app::Runtime& app, std::shared_ptr<const lan::InterfaceProvider> interfaces);

}  // namespace vessly::commands

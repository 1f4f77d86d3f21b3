#include "src/commands/device_commands.hpp"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "app/version.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/json_record.hpp"
#include "core/base/utf8.hpp"
#include "core/lan/diagnostics/lan_diagnostics.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"
#include "src/lan/identity_files.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::commands {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPrettyNameKey = "PRETTY_NAME";
// An os-release file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// The value of one os-release assignment as a shell would read it: in double quotes with the
// backslash escaping `"`, `\`, `$` and "`", in single quotes literally, unquoted as written.
std::string assignment_value(std::string_view raw) {
  if (raw.empty()) return {};
  const char quote = raw.front();
  if (quote == '\'') {
    const std::size_t end = raw.find('\'', 1);
    return std::string(raw.substr(1, end == std::string_view::npos ? raw.npos : end - 1));
  }
  if (quote != '"') return std::string(raw);
  std::string value;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        value += next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  return value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kMaxOsReleaseBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> uname_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  std::string text = fmt::format("{} {}", names.sysname, names.release);
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return json::detail::valid_utf8(trimmed);
}

// `name` (well-formed UTF-8) trimmed of white space at both ends, without its control
// characters, cut to its first 64 characters.
std::string cleaned_name(std::string_view name) {
  name = trim_unicode_white_space(name);
  std::string cleaned;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < name.size() && characters < kMaxDeviceNameCharacters) {
    const std::size_t start = at;
    const std::optional<char32_t> c = next_code_point(name, at);
    if (!c) break;
    if (is_unicode_control(*c)) continue;
    cleaned.append(name.substr(start, at - start));
    ++characters;
  }
  return cleaned;
}

}  // namespace

std::string clean_device_name(std::optional<std::string_view> host_name) {
  if (host_name && is_valid_utf8(*host_name)) {
    std::string cleaned = cleaned_name(*host_name);
    // A name of nothing but control characters would leave the device without a name.
    if (!cleaned.empty()) return cleaned;
  }
  return cleaned_name(kDefaultDeviceName);
}

std::optional<std::string> system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.substr(0, equals) != kPrettyNameKey) continue;
    found = assignment_value(line.substr(equals + 1));
  }
  if (!found) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*found);
  if (trimmed.empty()) return std::nullopt;
  return json::detail::valid_utf8(trimmed);
}

std::optional<std::string> read_os_version(std::span<const std::string_view> files) {
  for (const std::string_view file : files) {
    const std::optional<std::string> text = read_small_file(std::filesystem::path(file));
    if (!text) continue;
    if (std::optional<std::string> pretty = os_release_pretty_name(*text)) return pretty;
    break;
  }
  return uname_text();
}

Json device_info_json(const DeviceInfo& info) {
  Json out = Json::object();
  out["device_id"] = info.device_id;
  out["default_name"] = info.default_name;
  out["platform"] = kPlatform;
  out["os_version"] = info.os_version ? Json(*info.os_version) : Json(nullptr);
  out["app_version"] = info.app_version;
  out["addresses"] = info.addresses;
  return out;
}

boost::asio::awaitable<Result<Json>> get_device_info(
    app::Runtime& app, std::shared_ptr<const lan::InterfaceProvider> interfaces) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();

  Result<std::string> device_id = co_await lan::load_installation_id(app.blocking(), app.paths());
  if (!device_id) co_return device_id.error();

  DeviceInfo info;
  info.device_id = std::move(*device_id);
  const std::optional<std::string> host_name = system_host_name();
  info.default_name = clean_device_name(host_name);
  info.app_version = app::kAppVersion;

  // The system's description and the interfaces are read off the runtime thread.
  struct SystemFacts {
    std::optional<std::string> os_version;
    std::vector<std::string> addresses;
  };
  auto read_facts = [interfaces = std::move(interfaces)] {
    SystemFacts facts;
    facts.os_version = read_os_version();
    if (interfaces)
      facts.addresses = lan::list_lan_addresses(lan::list_eligible_interfaces(*interfaces));
    return facts;
  };
  Result<SystemFacts> facts = co_await blocking(app.blocking(), std::move(read_facts));
  if (!facts) co_return facts.error();
  info.os_version = std::move(facts->os_version);
  info.addresses = std::move(facts->addresses);
  co_return device_info_json(info);
}

boost::asio::awaitable<Result<Json>> lan_diagnostics(
    app::Runtime& app, std::shared_ptr<const lan::InterfaceProvider> interfaces) {
  Result<std::shared_ptr<session::LiveRuntime>> live = co_await session::current_runtime(app);
  if (!live) co_return live.error();
  const std::shared_ptr<session::LiveRuntime> runtime = std::move(*live);
  lan::DiagnosticsConstants constants{kPlatform, app::kAppVersion};
  lan::LanDiagnosticsSnapshot snapshot = co_await lan::lan_diagnostics_snapshot(
      runtime->lan, *runtime->coordinator, interfaces.get(), std::move(constants));
  co_return lan::lan_diagnostics_json(snapshot);
}

}  // namespace vessly::commands

#pragma once

// The program's multicast DNS daemon: the responder and browser of mdns_core.hpp on UDP port
// 5353 (224.0.0.251 and ff02::fb), on a thread of its own. The port is bound with address
// reuse, so that a system responder on the same host keeps working. The groups are joined only
// on the interfaces enabled, and only while the interface provider still lists them as usable
// (looked at again at the interface check interval); what arrives on any other interface is
// dropped unread, and nothing is sent anywhere else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/error.hpp"
#include "core/lan/discovery/mdns_core.hpp"
#include "core/lan/discovery/mdns_daemon.hpp"
#include "core/lan/interfaces/interface_provider.hpp"

namespace vessly::lan {

// What the engine has done, for tests, benchmarks and diagnostics.
struct MdnsEngineStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  // Arrived on an interface or family that is not enabled: dropped before reading.
  std::uint64_t dropped_not_enabled = 0;
  mdns::CoreCounters core;
};

class MdnsEngine final : public MdnsDaemon {
 public:
  // Binds the port for IPv4 and IPv6 (a host without IPv6 keeps IPv4 alone) and starts the
  // thread. Browse channels are read on the runtime thread behind `reader`.
  static Result<std::shared_ptr<MdnsEngine>> start(
      std::uint16_t port, boost::asio::any_io_executor reader,
      std::shared_ptr<const InterfaceProvider> provider);

  MdnsEngine(const MdnsEngine&) = delete;
  MdnsEngine& operator=(const MdnsEngine&) = delete;
  // Says goodbye for every registered service, closes every browse channel, stops and joins
  // the thread.
  ~MdnsEngine() override;

  Result<void> disable_all_interfaces() override;
  Result<void> enable_interface(std::uint32_t index, IpFamily family) override;
  Result<void> set_interface_check_interval(std::chrono::milliseconds interval) override;
  Result<void> register_service(const ServiceDescription& service) override;
  Result<void> unregister_service(const std::string& fullname) override;
  Result<std::shared_ptr<BrowseChannel>> browse(const std::string& service_type) override;

  MdnsEngineStats stats() const;
  // Whether the service has finished probing.
  bool is_announced(const std::string& fullname) const;

  struct Impl;

 private:
  explicit MdnsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts an engine with `provider` for the interface checks.
MdnsDaemonStarter mdns_engine_starter(std::shared_ptr<const InterfaceProvider> provider);

}  // namespace vessly::lan

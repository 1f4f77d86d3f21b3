#pragma once

// The multicast DNS daemon as discovery uses it: confined to chosen interfaces, it announces
// registered service instances, answers for them and browses service types. The program's
// daemon is the in-process engine of mdns_engine.hpp; tests of the discovery logic hand in a
// fake. Browse events travel through a `BrowseChannel`, written on the daemon's thread and
// read on the runtime thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"

namespace vessly::lan {

enum class IpFamily { v4, v6 };

// One TXT property: a key with a value, or a key alone (a boolean attribute).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // bytes, not necessarily UTF-8

  bool operator==(const TxtProperty&) const = default;
};

// A service instance to register.
struct ServiceDescription {
  std::string service_type;                         // "_vessly._tcp.local."
  std::string instance_name;                        // one label
  std::string host_name;                            // "vy-<id>.local."
  std::vector<boost::asio::ip::address> addresses;  // link-local IPv6 with its scope id
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;
  std::uint32_t host_ttl = 120;    // the address records
  std::uint32_t other_ttl = 4500;  // PTR, SRV, TXT

  // The instance name, a dot, then the service type.
  std::string fullname() const;
};

// A browsed instance with everything needed to reach it.
struct ResolvedService {
  std::string fullname;
  std::string host_name;
  std::uint16_t port = 0;
  // Link-local IPv6 addresses carry the index of the interface they were heard on.
  std::vector<boost::asio::ip::address> addresses;
  std::vector<TxtProperty> txt;

  bool operator==(const ResolvedService&) const = default;
};

struct BrowseEvent {
  enum class Kind {
    found,     // an instance is known by name, not yet resolved
    resolved,  // `service` holds it; given again whenever its records are heard anew
    removed,   // the instance said goodbye or its records expired
  };
  Kind kind = Kind::found;
  std::string fullname;
  std::optional<ResolvedService> service;  // `resolved` only

  bool operator==(const BrowseEvent&) const = default;
};

// Carries browse events from the daemon's thread to a reader on the runtime thread. `push`
// and `close` may be called from any thread; `next` belongs to the runtime thread.
class BrowseChannel {
 public:
  // `reader` is the executor of the runtime thread that reads the channel.
  explicit BrowseChannel(boost::asio::any_io_executor reader);
  BrowseChannel(const BrowseChannel&) = delete;
  BrowseChannel& operator=(const BrowseChannel&) = delete;
  ~BrowseChannel();

  // Queues an event unless the channel is closed.
  void push(BrowseEvent event);
  // Ends the channel: the reader gets what is queued, then nothing.
  void close();
  bool closed() const;

  // The next event; nothing once the channel is closed and empty; "CANCELLED" when `token`
  // is cancelled first (looked at first).
  boost::asio::awaitable<Result<std::optional<BrowseEvent>>> next(CancellationToken token);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  virtual Result<void> disable_all_interfaces() = 0;
  // Lets the daemon use `family` on the interface of `index`: join the multicast group there,
  // send there and answer what arrives there.
  virtual Result<void> enable_interface(std::uint32_t index, IpFamily family) = 0;
  // How often the daemon looks at the host's interfaces and addresses again.
  virtual Result<void> set_interface_check_interval(std::chrono::milliseconds interval) = 0;

  // Probes for the instance's names, then announces it and answers for it.
  virtual Result<void> register_service(const ServiceDescription& service) = 0;
  // Says goodbye for the instance and stops answering for it.
  virtual Result<void> unregister_service(const std::string& fullname) = 0;

  // Starts browsing `service_type`: the channel first gets every instance already known and
  // resolved, then what queries and announcements bring. Dropping the channel ends this
  // browse; a new browse of the same type makes the daemon query again.
  virtual Result<std::shared_ptr<BrowseChannel>> browse(const std::string& service_type) = 0;
};

// Starts a daemon on UDP `port`. The daemon's events are read on the runtime thread behind
// `reader`.
using MdnsDaemonStarter = std::function<Result<std::shared_ptr<MdnsDaemon>>(
    std::uint16_t port, boost::asio::any_io_executor reader)>;

}  // namespace vessly::lan

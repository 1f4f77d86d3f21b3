#pragma once

// The multicast DNS responder and browser as a state machine without sockets or threads: it
// is told of the enabled links, the registered services, the browses, every packet that
// arrives and the passing of time, and hands back the packets to send and the browse events.
// The engine (mdns_engine.hpp) drives it from its own thread; tests and the fuzz target drive
// it directly.
//
// It probes for a service's unique names (three probes 250 ms apart, a simultaneous prober
// decided by comparing the proposed records), announces twice a second apart, answers
// queries with known-answer suppression and the delays and multicast limits of the protocol,
// says goodbye with TTL 0, and browses with queries one, two, four ... seconds apart, keeps a
// cache per link (cache-flush, goodbyes, refresh queries at 80 % to 95 % of a record's TTL)
// and resolves instances to host, port, addresses and TXT properties.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/lan/discovery/mdns_daemon.hpp"
#include "core/lan/discovery/mdns_message.hpp"
#include "core/lan/interfaces/lan_interfaces.hpp"

namespace vessly::lan::mdns {

using Instant = std::chrono::steady_clock::time_point;

// One family on one enabled interface. `addresses` are the interface's private addresses of
// both families (without scope ids).
struct Link {
  std::uint32_t index = 0;
  IpFamily family = IpFamily::v4;
  std::vector<InterfaceAddress> addresses;

  bool operator==(const Link&) const = default;
};

struct Endpoint {
  boost::asio::ip::address address;  // link-local IPv6 with its scope id
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

struct OutgoingPacket {
  std::vector<std::uint8_t> bytes;
  std::uint32_t index = 0;
  IpFamily family = IpFamily::v4;
  // None: to the multicast group of the family.
  std::optional<Endpoint> unicast_to;
};

struct CoreEvent {
  std::uint64_t browse = 0;
  BrowseEvent event;
};

// Counts of what arrived, for tests and diagnostics.
struct CoreCounters {
  std::uint64_t received = 0;
  std::uint64_t dropped_unreadable = 0;
  std::uint64_t dropped_off_link = 0;
  std::uint64_t dropped_own = 0;
  std::uint64_t conflicts = 0;
};

class MdnsCore {
 public:
  explicit MdnsCore(std::uint64_t seed);

  // The links in use now. A new link gets probes and announcements of every service; a link
  // whose addresses changed gets goodbyes for the address records it lost and announcements.
  void set_links(std::vector<Link> links, Instant now);
  const std::vector<Link>& links() const noexcept { return links_; }

  // Starts probing for the service's names. Refused when its names cannot be encoded or a
  // service of that full name is registered already.
  Result<void> register_service(const ServiceDescription& service, Instant now);
  // Goodbyes for an announced service, then it is forgotten. Nothing for an unknown name.
  void unregister_service(const std::string& fullname, Instant now);
  // Goodbyes for every announced service (the daemon stops).
  void unregister_all(Instant now);

  // A new browse of `service_type`: its events first tell every instance known now, then
  // queries go out (at once, or one second after the previous query for that type).
  std::uint64_t browse(const std::string& service_type, Instant now);
  void stop_browse(std::uint64_t browse);

  // One packet that arrived on the link (`index`, `family`) from `source`.
  void receive(std::span<const std::uint8_t> bytes, std::uint32_t index, IpFamily family,
               const Endpoint& source, Instant now);
  // Does whatever has come due by `now`.
  void advance(Instant now);
  // When `advance` has something to do next; none while there is nothing.
  std::optional<Instant> next_wakeup() const;

  std::vector<OutgoingPacket> take_packets();
  std::vector<CoreEvent> take_events();
  const CoreCounters& counters() const noexcept { return counters_; }

  // Whether the service has finished probing and announces or answers for its names.
  bool is_announced(const std::string& fullname) const;

  ~MdnsCore();

 private:
  struct Service {
    ServiceDescription description;
    DnsName type;
    DnsName instance;
    DnsName host;
    enum class State { probing, announcing, announced, waiting } state = State::probing;
    int step = 0;
    Instant next{};
    std::chrono::milliseconds conflict_backoff{5000};
    bool ever_announced = false;
  };

  struct CachedRecord {
    Record record;
    Instant received{};
    Instant expires{};
    std::uint32_t ttl = 0;
    int refresh_step = 0;
  };

  struct LinkState {
    Link link;
    std::map<std::string, CachedRecord> cache;  // by record key
    // The multicast response being gathered.
    std::optional<Instant> response_at;
    std::vector<Record> answers;
    std::vector<Record> additionals;
    bool probe_defense = false;
    std::map<std::string, Instant> last_multicast;  // own records, by record key
    std::map<std::string, Instant> last_resolve;    // instance key
    std::map<std::string, int> resolve_attempts;    // instance key
  };

  struct Browse {
    DnsName type;
    std::set<std::string> reported;  // instance keys told to this browse
  };

  struct TypeQuery {
    DnsName type;
    Instant next{};
    std::chrono::milliseconds interval{1000};
    std::optional<Instant> last_sent;
    bool active = false;
  };

  struct SentPacket {
    std::size_t hash = 0;
    std::size_t size = 0;
    Instant at{};
  };

  using LinkKey = std::pair<std::uint32_t, int>;
  static LinkKey key_of(std::uint32_t index, IpFamily family);

  std::vector<Record> own_records(const Service& service, std::uint32_t index) const;
  std::vector<Record> unique_records(const Service& service, std::uint32_t index) const;
  void send(LinkState& link, const Message& message, std::optional<Endpoint> unicast_to);
  void send_probes(Service& service);
  void send_announcement(Service& service);
  void goodbye(const Service& service, LinkState* only, const std::vector<Record>* records);
  void run_services(Instant now);
  void run_responses(Instant now);
  void run_queries(Instant now);
  void run_cache(Instant now);
  void handle_response(const Message& message, LinkState& link, Instant now);
  void handle_query(const Message& message, LinkState& link, const Endpoint& source, Instant now);
  bool lost_tiebreak(const Service& service, const Message& probe, std::uint32_t index) const;
  void restart_probing(Service& service, Instant now, std::chrono::milliseconds delay);
  void cache_record(LinkState& link, const Record& record, Instant now,
                    std::set<std::string>& touched);
  std::optional<ResolvedService> resolve(const std::string& instance_key) const;
  void report(const std::set<std::string>& instances);
  void send_browse_query(TypeQuery& query, Instant now);
  bool recently_sent(std::span<const std::uint8_t> bytes, Instant now) const;
  std::chrono::milliseconds random_ms(int low, int high);

  std::mt19937_64 random_;
  std::vector<Link> links_;
  std::map<LinkKey, std::unique_ptr<LinkState>> link_states_;
  std::map<std::string, std::unique_ptr<Service>> services_;  // by full name key
  std::map<std::uint64_t, Browse> browses_;
  std::map<std::string, TypeQuery> type_queries_;  // by type key
  std::uint64_t next_browse_ = 1;
  std::vector<SentPacket> sent_;
  std::vector<OutgoingPacket> outgoing_;
  std::vector<CoreEvent> events_;
  CoreCounters counters_;
  Instant now_{};
};

// The TXT strings as properties: "key=value" or a bare "key"; empty strings and keys are
// skipped, and of keys equal without regard to ASCII case only the first counts.
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings);

}  // namespace vessly::lan::mdns

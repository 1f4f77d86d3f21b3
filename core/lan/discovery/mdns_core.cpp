/*
 * Runs a multicast DNS responder and browser as a state machine fed from outside: the caller
 * passes in the time and the received packets, and collects outgoing packets and browse events
 * from two queues. Each link, keyed by interface index and address family, has its own record
 * cache, pending answer and log of recent multicasts, while services and browses are shared by the
 * links. A received response is checked for name conflicts, then cached, then turned into events;
 * a query is matched against the registered services, and its multicast answer waits on the link
 * until advance sends it. The caller should run advance no later than the time next_wakeup gives,
 * then drain take_packets and take_events. The clock now_ only moves forward, so a late or
 * reordered timestamp cannot rewind a timer.
 */
#include "core/lan/discovery/mdns_core.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace vessly::lan::mdns {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr int kProbeCount = 3;
constexpr milliseconds kProbeInterval{250};
constexpr int kAnnounceCount = 2;
constexpr milliseconds kAnnounceInterval{1000};
constexpr milliseconds kLostTiebreakDelay{1000};
// Each conflict met while probing doubles the wait up to the maximum, and a successful
// announcement resets it to this value. From here the waits run 5, 10, 20, 40, 60 and then 60
// seconds.
constexpr milliseconds kFirstConflictBackoff{5000};
constexpr milliseconds kMaxConflictBackoff{60000};
// A record is multicast on a link at most this often (a probe's answer: more often).
constexpr milliseconds kMulticastLimit{1000};
constexpr milliseconds kProbeDefenseLimit{250};
// Answers that include a shared record are delayed by a random time in this range, since several
// hosts may answer the same question and would otherwise all send at once.
constexpr int kSharedDelayLow = 20, kSharedDelayHigh = 120;
constexpr int kTruncatedDelayLow = 400, kTruncatedDelayHigh = 500;
constexpr milliseconds kFirstQueryInterval{1000};
constexpr milliseconds kMaxQueryInterval{3600 * 1000};
constexpr milliseconds kResolveRetry{1000};
constexpr int kMaxResolveAttempts = 3;
// A record that said goodbye, or was flushed, stays this long.
constexpr milliseconds kGoodbyeGrace{1000};
// These two limits bound the memory that other hosts on the link can make this program use. They
// apply to new entries only; a record already cached can still be renewed when the cache is full.
constexpr std::size_t kMaxCachedRecordsPerLink = 2048;
constexpr std::size_t kMaxInstancesPerType = 1024;
constexpr std::size_t kKnownAnswersPerPacket = 16;
constexpr std::uint32_t kLegacyUnicastTtl = 10;
// Packets this program sent that come back (multicast loops back to the host) are known by
// their bytes for this long.
constexpr milliseconds kOwnPacketMemory{2000};
constexpr std::size_t kMaxRememberedPackets = 128;
// The cache refreshes a record it still needs at these shares of its TTL.
constexpr int kRefreshPercents[] = {80, 85, 90, 95};

constexpr char kServicesEnumeration[] = "_services._dns-sd._udp.local.";
constexpr char kTextBadServiceName[] = "service name cannot be encoded";
constexpr char kTextServiceExists[] = "service already registered";

// Identifies a record by name, type and data. The TTL and the cache-flush bit are left out, so the
// same record heard again with another TTL finds its existing cache entry, and a goodbye finds the
// record it withdraws.
std::string record_key(const Record& r) {
  std::string key = name_key(r.name);
  key += fmt::format("|{}|", r.type);
  for (std::uint8_t b : r.canonical_rdata()) key += fmt::format("{:02x}", b);
  return key;
}

// Checks the limits of the DNS wire format: labels of 1 to 63 bytes and 255 bytes in total, where
// each label costs one length byte and the closing root label one more. For example
// _http._tcp.local takes 6 + 5 + 6 + 1 = 18 bytes.
bool valid_name(const DnsName& name) {
  std::size_t wire = 1;
  for (const auto& label : name) {
    if (label.empty() || label.size() > 63) return false;
    wire += label.size() + 1;
  }
  return !name.empty() && wire <= 255;
}

bool is_link_local(const ip::address& a) {
  if (!a.is_v6()) return false;
  const auto b = a.to_v6().to_bytes();
  // Tests for fe80::/10: the first byte in full and the top two bits of the second.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

// Compares the first prefix bits of two addresses of equal length. With prefix 20, bytes 0 and 1
// must match in full, byte 2 is compared under the mask 0xFF << (24 - 20), which keeps its top
// four bits, and byte 3 is ignored. A prefix of 0 matches everything.
template <class Bytes>
bool in_prefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned first = static_cast<unsigned>(i) * 8;
    if (prefix >= first + 8) {
      if (a[i] != b[i]) return false;
    } else if (prefix > first) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (first + 8 - prefix));
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
  }
  return true;
}

// A sender on the link: an IPv4 address in one of the link's IPv4 networks, or an IPv6
// link-local address or one in the link's IPv6 networks.
bool on_link(const Link& link, const ip::address& source) {
  if (source.is_v6() && is_link_local(source)) return true;
  for (const auto& entry : link.addresses) {
    // The to_v4 and to_v6 conversions below throw on an address of the other family, so mixed
    // pairs have to be skipped first.
    if (entry.address.is_v4() != source.is_v4()) continue;
    if (source.is_v4()) {
      if (in_prefix(entry.address.to_v4().to_bytes(), source.to_v4().to_bytes(),
                    std::min<unsigned>(entry.prefix, 32))) {
        return true;
      }
    } else if (in_prefix(entry.address.to_v6().to_bytes(), source.to_v6().to_bytes(),
                         std::min<unsigned>(entry.prefix, 128))) {
      return true;
    }
  }
  return false;
}

// True only for names strictly below the suffix; the suffix itself does not count. Whole labels
// are compared, so a label that merely ends in the same letters is no match.
bool name_under(const DnsName& name, const DnsName& suffix) {
  if (name.size() <= suffix.size()) return false;
  return same_name(DnsName(name.end() - static_cast<std::ptrdiff_t>(suffix.size()), name.end()),
                   suffix);
}

bool lower_ascii_equal(std::string_view a, std::string_view b) {
  return same_name(DnsName{std::string(a)}, DnsName{std::string(b)});
}

// The hash is only compared with others made in the same process, so std::hash, whose values may
// differ between programs, is enough here.
std::size_t bytes_hash(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The order used by the probe tiebreak: class, then type as a number, then raw data bytes. Both
// hosts must sort and compare in the same way, or each could believe it had won. An A record (1)
// thus comes before TXT (16), AAAA (28) and SRV (33).
bool sorted_less(const Record& a, const Record& b) {
  return std::tie(a.klass, a.type, a.rdata) < std::tie(b.klass, b.type, b.rdata);
}

}  // namespace

// Splits each string at its first '=', so "path=/a=b" gives the key path and the value "/a=b". A
// string without '=' gives a key with no value, which differs from "key=" with an empty value.
// Strings without a key are skipped, and of repeated keys the first one wins.
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> out;
  for (const auto& s : strings) {
    if (s.empty() || s.front() == '=') continue;
    const auto eq = s.find('=');
    TxtProperty p;
    p.key = s.substr(0, eq);
    if (eq != std::string::npos) p.value = s.substr(eq + 1);
    const bool seen = std::any_of(out.begin(), out.end(), [&p](const TxtProperty& q) {
      return lower_ascii_equal(q.key, p.key);
    });
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

MdnsCore::MdnsCore(std::uint64_t seed) : random_(seed) {}
MdnsCore::~MdnsCore() = default;

MdnsCore::LinkKey MdnsCore::key_of(std::uint32_t index, IpFamily family) {
  return {index, family == IpFamily::v4 ? 4 : 6};
}

milliseconds MdnsCore::random_ms(int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  return milliseconds(d(random_));
}

// ---------------------------------------------------------------------------------------------
// Own records

std::vector<Record> MdnsCore::unique_records(const Service& s, std::uint32_t index) const {
  // Builds the records that this host alone may hold: SRV, TXT and the host's addresses. They
  // carry the cache-flush bit, which handle_query later reads as the mark of a unique record. The
  // result depends on the current links_, so it has to be recomputed after the links change and is
  // not stored.
  const auto& d = s.description;
  std::vector<Record> out;
  out.push_back(srv_record(s.instance, d.port, s.host, d.host_ttl, true));
  std::vector<std::string> strings;
  for (const auto& p : d.txt) strings.push_back(p.value ? p.key + "=" + *p.value : p.key);
  out.push_back(txt_record(s.instance, strings, d.other_ttl, true));
  std::vector<InterfaceAddress> addresses;
  for (const auto& link : links_) {
    if (link.index == index) addresses = link.addresses;
  }
  for (const auto& a : d.addresses) {
    // A link-local address means something only on its own interface, so it is published only
    // where its scope id equals the index.
    if (a.is_v6() && is_link_local(a) && a.to_v6().scope_id() != index) continue;
    // The scope id is stripped because asio includes it when comparing IPv6 addresses, and it has
    // no place in an AAAA record. Without this, a scoped address would not equal the same address
    // listed without a scope.
    const ip::address bare = a.is_v6() ? ip::address(ip::address_v6(a.to_v6().to_bytes())) : a;
    const bool here = std::any_of(addresses.begin(), addresses.end(),
                                  [&bare](const InterfaceAddress& e) { return e.address == bare; });
    if (here) out.push_back(address_record(s.host, bare, d.host_ttl, true));
  }
  return out;
}

// Adds the two shared pointers to the unique records: from the service type to the instance, and
// from the service enumeration name to the type. The pointers lack the cache-flush bit because
// other hosts legitimately hold pointers under the same names.
std::vector<Record> MdnsCore::own_records(const Service& s, std::uint32_t index) const {
  std::vector<Record> out;
  out.push_back(ptr_record(s.type, s.instance, s.description.other_ttl));
  for (auto& r : unique_records(s, index)) out.push_back(std::move(r));
  out.push_back(ptr_record(dns_name(kServicesEnumeration), s.type, s.description.other_ttl));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sending

void MdnsCore::send(LinkState& link, const Message& message, std::optional<Endpoint> unicast_to) {
  auto bytes = write_message(message);
  // A message that cannot be encoded is dropped without a report to the caller.
  if (!bytes) return;
  if (!unicast_to) {
    // Only multicast packets are remembered, since those are the ones that loop back to this host.
    // The oldest entry goes first once the list is full.
    sent_.push_back({bytes_hash(*bytes), bytes->size(), now_});
    if (sent_.size() > kMaxRememberedPackets) sent_.erase(sent_.begin());
  }
  outgoing_.push_back({std::move(*bytes), link.link.index, link.link.family, unicast_to});
}

// Asks on each link whether anyone holds the instance or host name, with the unicast-response bit
// set so that a holder may reply directly. The authority section carries the records this host
// proposes; another host probing for the same name compares them with its own, as lost_tiebreak
// does here.
void MdnsCore::send_probes(Service& s) {
  for (auto& [key, link] : link_states_) {
    Message probe;
    probe.questions.push_back({s.instance, kTypeAny, kClassIn, true});
    probe.questions.push_back({s.host, kTypeAny, kClassIn, true});
    probe.authorities = unique_records(s, link->link.index);
    send(*link, probe, std::nullopt);
  }
}

void MdnsCore::send_announcement(Service& s) {
  for (auto& [key, link] : link_states_) {
    Message m;
    m.response = true;
    m.authoritative = true;
    m.answers = own_records(s, link->link.index);
    // Logging the announcement as a multicast keeps run_responses from repeating the same records
    // within the rate limit, and lets handle_query give unicast answers while the records are
    // fresh.
    for (const auto& r : m.answers) link->last_multicast[record_key(r)] = now_;
    send(*link, m, std::nullopt);
  }
}

// Withdraws records by multicasting them with TTL 0. With only set, a single link is addressed;
// with records set, just those are withdrawn, otherwise everything the service publishes on that
// link.
void MdnsCore::goodbye(const Service& s, LinkState* only, const std::vector<Record>* records) {
  for (auto& [key, link] : link_states_) {
    if (only != nullptr && link.get() != only) continue;
    Message m;
    m.response = true;
    m.authoritative = true;
    m.answers = records != nullptr ? *records : own_records(s, link->link.index);
    for (auto& r : m.answers) r.ttl = 0;
    send(*link, m, std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Configuration

void MdnsCore::set_links(std::vector<Link> links, Instant now) {
  now_ = std::max(now_, now);
  // Address records of each service per index before the change.
  std::map<std::pair<std::string, std::uint32_t>, std::vector<Record>> before;
  // This snapshot must be taken before links_ is replaced below, since unique_records reads links_
  // and would otherwise return the new addresses.
  for (const auto& [name, s] : services_) {
    for (const auto& l : links_) before[{name, l.index}] = unique_records(*s, l.index);
  }
  bool new_link = false;
  std::map<LinkKey, std::unique_ptr<LinkState>> states;
  for (const auto& l : links) {
    const LinkKey key = key_of(l.index, l.family);
    auto it = link_states_.find(key);
    if (it != link_states_.end()) {
      // Moving the old state over keeps its cache, pending answer and multicast times across the
      // change.
      states[key] = std::move(it->second);
    } else {
      states[key] = std::make_unique<LinkState>();
      new_link = true;
    }
    states[key]->link = l;
  }
  link_states_ = std::move(states);
  links_ = std::move(links);

  for (auto& [name, s] : services_) {
    // These services have yet to announce in this round and compute their records at send time, so
    // they pick up the new addresses without help.
    if (s->state == Service::State::probing || s->state == Service::State::waiting) continue;
    if (new_link) {
      restart_probing(*s, now_, milliseconds(0));
      continue;
    }
    bool changed = false;
    for (auto& [key, link] : link_states_) {
      const auto now_records = unique_records(*s, link->link.index);
      const auto& old = before[{name, link->link.index}];
      std::vector<Record> lost;
      for (const auto& r : old) {
        const bool kept = std::any_of(now_records.begin(), now_records.end(),
                                      [&r](const Record& n) { return n.same_data(r); });
        if (!kept) lost.push_back(r);
      }
      if (!lost.empty()) goodbye(*s, link.get(), &lost);
      // A lost record always counts as a change. If nothing was lost, a differing count means an
      // address was added.
      changed = changed || !lost.empty() || now_records.size() != old.size();
    }
    if (changed) {
      s->state = Service::State::announcing;
      s->step = 0;
      s->next = now_;
    }
  }
}

// Fails if a name breaks the DNS limits, the instance name is empty or the instance is already
// registered; nothing is stored in those cases. On success the service starts probing after a
// random delay of up to 250 ms, so that hosts starting together do not probe in step.
Result<void> MdnsCore::register_service(const ServiceDescription& d, Instant now) {
  now_ = std::max(now_, now);
  auto s = std::make_unique<Service>();
  s->description = d;
  s->type = dns_name(d.service_type);
  s->instance = s->type;
  // The instance name goes in as one label, so dots and spaces in it stay part of that label and
  // do not split it.
  s->instance.insert(s->instance.begin(), d.instance_name);
  s->host = dns_name(d.host_name);
  if (!valid_name(s->type) || !valid_name(s->instance) || !valid_name(s->host) ||
      d.instance_name.empty()) {
    return Error(kTextBadServiceName);
  }
  const std::string key = name_key(s->instance);
  if (services_.contains(key)) return Error(kTextServiceExists);
  restart_probing(*s, now_, random_ms(0, 250));
  services_[key] = std::move(s);
  return Result<void>();
}

// Goes back to the first probe but leaves conflict_backoff and ever_announced alone. The growing
// wait therefore survives a retry, and a service that was once announced still says goodbye if it
// is removed while probing again.
void MdnsCore::restart_probing(Service& s, Instant now, milliseconds delay) {
  s.state = Service::State::probing;
  s.step = 0;
  s.next = now + delay;
}

void MdnsCore::unregister_service(const std::string& fullname, Instant now) {
  now_ = std::max(now_, now);
  auto it = services_.find(name_key(dns_name(fullname)));
  if (it == services_.end()) return;
  // Tested by history and not by current state: a service that is probing again may still sit in
  // other hosts' caches and has to be withdrawn. One that was never announced has nothing to
  // withdraw.
  if (it->second->ever_announced) goodbye(*it->second, nullptr, nullptr);
  services_.erase(it);
}

void MdnsCore::unregister_all(Instant now) {
  now_ = std::max(now_, now);
  for (auto& [key, s] : services_) {
    if (s->ever_announced) goodbye(*s, nullptr, nullptr);
  }
  services_.clear();
}

bool MdnsCore::is_announced(const std::string& fullname) const {
  auto it = services_.find(name_key(dns_name(fullname)));
  return it != services_.end() && (it->second->state == Service::State::announced ||
                                   it->second->state == Service::State::announcing);
}

// Returns an id for stop_browse and for matching events. Instances already cached through another
// browse of the same type are queued as events right away, because their records may not be heard
// again for a long time.
std::uint64_t MdnsCore::browse(const std::string& service_type, Instant now) {
  now_ = std::max(now_, now);
  const std::uint64_t id = next_browse_++;
  Browse b;
  b.type = dns_name(service_type);
  const std::string type_key = name_key(b.type);
  browses_[id] = std::move(b);

  // What is known already.
  std::set<std::string> known;
  for (const auto& [key, link] : link_states_) {
    for (const auto& [rk, c] : link->cache) {
      if (c.record.type == kTypePtr && name_key(c.record.name) == type_key) {
        known.insert(name_key(c.record.target));
      }
    }
  }
  // Instances reported here are entered in the browse's set, so that report does not announce them
  // as found a second time and can later tell that a removal is due.
  auto& reported = browses_[id].reported;
  for (const auto& instance : known) {
    auto resolved = resolve(instance);
    BrowseEvent e;
    if (resolved) {
      e.kind = BrowseEvent::Kind::resolved;
      e.fullname = resolved->fullname;
      e.service = std::move(resolved);
    } else {
      e.kind = BrowseEvent::Kind::found;
      e.fullname = instance;
    }
    reported.insert(instance);
    events_.push_back({id, std::move(e)});
  }

  auto& q = type_queries_[type_key];
  q.type = browses_[id].type;
  q.active = true;
  q.interval = kFirstQueryInterval;
  // A new browse restarts the query interval at one second, but a type asked for less than a
  // second ago waits out the rest of that second. Stopping and restarting a browse quickly
  // therefore cannot flood the link.
  q.next = q.last_sent ? std::max(now_, *q.last_sent + kFirstQueryInterval) : now_;
  return id;
}

void MdnsCore::stop_browse(std::uint64_t id) {
  auto it = browses_.find(id);
  if (it == browses_.end()) return;
  const std::string type_key = name_key(it->second.type);
  browses_.erase(it);
  const bool still = std::any_of(browses_.begin(), browses_.end(), [&type_key](const auto& b) {
    return name_key(b.second.type) == type_key;
  });
  if (!still) {
    auto q = type_queries_.find(type_key);
    // The entry is kept and only switched off, so last_sent survives for the next browse of this
    // type. Other browses of the same type keep it active.
    if (q != type_queries_.end()) q->second.active = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving

bool MdnsCore::recently_sent(std::span<const std::uint8_t> bytes, Instant now) const {
  const std::size_t hash = bytes_hash(bytes);
  return std::any_of(sent_.begin(), sent_.end(), [&](const SentPacket& p) {
    return p.hash == hash && p.size == bytes.size() && now - p.at <= kOwnPacketMemory;
  });
}

// Filters a packet before acting on it: unknown links, senders that are not on the link, this
// program's own looped-back multicasts and unreadable messages are dropped in that order. The
// cheap checks come before parsing, and a packet from an unknown link raises only the received
// counter.
void MdnsCore::receive(std::span<const std::uint8_t> bytes, std::uint32_t index, IpFamily family,
                       const Endpoint& source, Instant now) {
  now_ = std::max(now_, now);
  ++counters_.received;
  auto it = link_states_.find(key_of(index, family));
  if (it == link_states_.end()) return;
  LinkState& link = *it->second;
  if (!on_link(link.link, source.address)) {
    ++counters_.dropped_off_link;
    return;
  }
  // Without this check the program would answer its own queries and take part in a tiebreak
  // against its own probes.
  if (source.port == kMdnsPort && recently_sent(bytes, now_)) {
    ++counters_.dropped_own;
    return;
  }
  auto message = read_message(bytes);
  if (!message || message->opcode != 0 || message->rcode != 0) {
    ++counters_.dropped_unreadable;
    return;
  }
  if (message->response) {
    // Responses come from the port; anything else is no multicast DNS responder.
    if (source.port == kMdnsPort) handle_response(*message, link, now_);
  } else {
    handle_query(*message, link, source, now_);
  }
}

// Decides a simultaneous probe for each of the two names separately; losing either one loses the
// whole service. Both sides' records for the name are sorted and compared pairwise, and the first
// difference decides in favour of the larger record. If one list is a prefix of the other, the
// longer list wins, and identical lists are no loss.
bool MdnsCore::lost_tiebreak(const Service& s, const Message& probe, std::uint32_t index) const {
  const auto ours_all = unique_records(s, index);
  for (const DnsName* name : {&s.instance, &s.host}) {
    std::vector<Record> theirs;
    std::vector<Record> ours;
    for (const auto& r : probe.authorities) {
      if (same_name(r.name, *name)) theirs.push_back(r);
    }
    if (theirs.empty()) continue;
    for (const auto& r : ours_all) {
      if (same_name(r.name, *name)) ours.push_back(r);
    }
    std::sort(theirs.begin(), theirs.end(), sorted_less);
    std::sort(ours.begin(), ours.end(), sorted_less);
    const std::size_t n = std::min(theirs.size(), ours.size());
    int decided = 0;  // > 0: theirs wins
    for (std::size_t i = 0; i < n && decided == 0; ++i) {
      if (sorted_less(ours[i], theirs[i])) decided = 1;
      if (sorted_less(theirs[i], ours[i])) decided = -1;
    }
    if (decided == 0 && theirs.size() != ours.size())
      decided = theirs.size() > ours.size() ? 1 : -1;
    if (decided > 0) return true;
  }
  return false;
}

// Works in two stages. The first looks for other hosts' claims on this program's names; the second
// feeds the cache and reports what changed.
void MdnsCore::handle_response(const Message& message, LinkState& link, Instant now) {
  // Someone else claims one of our unique names with other data.
  for (auto& [key, s] : services_) {
    if (s->state == Service::State::waiting) continue;
    bool conflict = false;
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& r : *section) {
        // A goodbye claims nothing, and pointers are shared records that several hosts may hold,
        // so neither can be a conflict.
        if (r.ttl == 0 || r.klass != kClassIn || r.type == kTypePtr) continue;
        if (!same_name(r.name, s->instance) && !same_name(r.name, s->host)) continue;
        bool ours = false;
        // The claim is compared with this host's records on every link and not just the receiving
        // one. When two interfaces reach the same network, this host's own addresses from the
        // other interface would otherwise look like a stranger's.
        for (const auto& l : links_) {
          for (const auto& own : unique_records(*s, l.index)) ours = ours || own.same_data(r);
        }
        conflict = conflict || !ours;
      }
    }
    if (!conflict) continue;
    ++counters_.conflicts;
    if (s->state == Service::State::probing) {
      // The name is taken: try again later, more slowly each time.
      s->state = Service::State::waiting;
      s->next = now + s->conflict_backoff;
      s->conflict_backoff = std::min(s->conflict_backoff * 2, kMaxConflictBackoff);
    } else {
      // An established service first defends its name by probing again at once. Only a further
      // conflict during that probing sends it into the waiting state above.
      restart_probing(*s, now, milliseconds(0));
    }
  }

  std::set<std::string> touched;
  // PTR first, then what they name, then the hosts those name.
  for (std::uint16_t pass : {kTypePtr, kTypeSrv, kTypeA}) {
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& r : *section) {
        const bool this_pass = pass == kTypeA     ? (r.type == kTypeA || r.type == kTypeAaaa)
                               : pass == kTypeSrv ? (r.type == kTypeSrv || r.type == kTypeTxt)
                                                  : r.type == kTypePtr;
        if (this_pass && r.klass == kClassIn) cache_record(link, r, now, touched);
      }
    }
  }
  // Reporting once after the whole packet lets an instance whose pointer, SRV, TXT and address
  // arrive together appear directly as resolved, without a found event first.
  report(touched);
}

// Stores, renews or withdraws one record and adds the instances it affects to touched. A goodbye
// adds nothing there, because the record stays cached for the grace time and run_cache reports the
// instance once it has expired.
void MdnsCore::cache_record(LinkState& link, const Record& r, Instant now,
                            std::set<std::string>& touched) {
  // Only what a browse needs is kept: the instances of browsed types, their service and TXT
  // records, and the addresses of their hosts.
  std::set<std::string> instances;
  if (r.type == kTypePtr) {
    const bool browsed = std::any_of(browses_.begin(), browses_.end(), [&r](const auto& b) {
      return same_name(b.second.type, r.name);
    });
    if (!browsed) return;
    instances.insert(name_key(r.target));
  } else if (r.type == kTypeSrv || r.type == kTypeTxt) {
    const bool browsed = std::any_of(browses_.begin(), browses_.end(), [&r](const auto& b) {
      return name_under(r.name, b.second.type);
    });
    if (!browsed) return;
    instances.insert(name_key(r.name));
  } else {
    const std::string host = name_key(r.name);
    // All links are searched, so an address heard on one link can complete a service whose SRV
    // record came in on another. One host may serve several instances, and each of them is
    // touched.
    for (const auto& [key, l] : link_states_) {
      for (const auto& [rk, c] : l->cache) {
        if (c.record.type == kTypeSrv && name_key(c.record.target) == host) {
          instances.insert(name_key(c.record.name));
        }
      }
    }
    if (instances.empty()) return;
  }

  // The flush bit says this is the full set for the name and type, so older records with other
  // data are cut to one more second. Those received within the last second are spared: they may
  // belong to the same set, sent in the same or a neighbouring packet.
  if (r.cache_flush) {
    for (auto& [rk, c] : link.cache) {
      if (c.record.type == r.type && same_name(c.record.name, r.name) &&
          now - c.received > kGoodbyeGrace && !c.record.same_data(r)) {
        c.expires = std::min(c.expires, now + kGoodbyeGrace);
      }
    }
  }
  const std::string key = record_key(r);
  auto it = link.cache.find(key);
  if (r.ttl == 0) {
    if (it != link.cache.end())
      it->second.expires = std::min(it->second.expires, now + kGoodbyeGrace);
    return;
  }
  if (it == link.cache.end()) {
    if (link.cache.size() >= kMaxCachedRecordsPerLink) return;
    if (r.type == kTypePtr) {
      std::size_t of_type = 0;
      for (const auto& [rk, c] : link.cache) {
        of_type += c.record.type == kTypePtr && same_name(c.record.name, r.name) ? 1 : 0;
      }
      if (of_type >= kMaxInstancesPerType) return;
    }
    it = link.cache.emplace(key, CachedRecord{}).first;
  }
  CachedRecord& c = it->second;
  c.record = r;
  c.received = now;
  c.ttl = r.ttl;
  c.expires = now + seconds(r.ttl);
  // A renewed record starts its refresh schedule over from the first percentage.
  c.refresh_step = 0;
  touched.insert(instances.begin(), instances.end());
}

// Puts a service together from the caches of all links and returns nothing until a pointer, an SRV
// record, a TXT record and at least one address are known. Where several records of a kind exist,
// the first one met is used. The pointers refer into the caches, which do not change during this
// call.
std::optional<ResolvedService> MdnsCore::resolve(const std::string& instance_key) const {
  const Record* srv = nullptr;
  const Record* txt = nullptr;
  const Record* ptr = nullptr;
  for (const auto& [key, link] : link_states_) {
    for (const auto& [rk, c] : link->cache) {
      if (c.record.type == kTypePtr && name_key(c.record.target) == instance_key && !ptr) {
        ptr = &c.record;
      }
      if (name_key(c.record.name) != instance_key) continue;
      if (c.record.type == kTypeSrv && !srv) srv = &c.record;
      if (c.record.type == kTypeTxt && !txt) txt = &c.record;
    }
  }
  if (!ptr || !srv || !txt) return std::nullopt;
  ResolvedService out;
  out.fullname = dns_name_text(ptr->target);
  out.host_name = dns_name_text(srv->target);
  out.port = srv->port;
  out.txt = txt_properties(txt->strings);
  const std::string host = name_key(srv->target);
  for (const auto& [key, link] : link_states_) {
    for (const auto& [rk, c] : link->cache) {
      if ((c.record.type != kTypeA && c.record.type != kTypeAaaa) || !c.record.address) continue;
      if (name_key(c.record.name) != host) continue;
      ip::address a = *c.record.address;
      if (is_link_local(a)) {
        auto v6 = a.to_v6();
        // A link-local address is unusable without its interface, so the index of the link it was
        // heard on is added. The same address heard on two interfaces then counts as two entries.
        v6.scope_id(link->link.index);
        a = v6;
      }
      if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) {
        out.addresses.push_back(a);
      }
    }
  }
  if (out.addresses.empty()) return std::nullopt;
  // Sorting gives a stable order that does not depend on which link or cache entry came first.
  std::sort(out.addresses.begin(), out.addresses.end());
  return out;
}

// Turns touched instances into events for each browse by looking at the caches as they are now, so
// cache changes must be finished before the call. Found is sent once per instance and removed only
// if the browse had reported it, while resolved is sent on every touch, which also carries changed
// ports, TXT data or addresses.
void MdnsCore::report(const std::set<std::string>& instances) {
  if (instances.empty()) return;
  for (auto& [id, b] : browses_) {
    const std::string type_key = name_key(b.type);
    for (const auto& instance : instances) {
      bool listed = false;
      // A pointer on any link keeps the instance listed, so it is removed only when the last link
      // has lost it.
      for (const auto& [key, link] : link_states_) {
        for (const auto& [rk, c] : link->cache) {
          listed = listed || (c.record.type == kTypePtr && name_key(c.record.name) == type_key &&
                              name_key(c.record.target) == instance);
        }
      }
      BrowseEvent e;
      if (!listed) {
        if (!b.reported.erase(instance)) continue;
        e.kind = BrowseEvent::Kind::removed;
        e.fullname = instance;
      } else if (auto resolved = resolve(instance)) {
        e.kind = BrowseEvent::Kind::resolved;
        e.fullname = resolved->fullname;
        e.service = std::move(resolved);
        b.reported.insert(instance);
      } else {
        if (!b.reported.insert(instance).second) continue;
        e.kind = BrowseEvent::Kind::found;
        e.fullname = instance;
      }
      events_.push_back({id, std::move(e)});
    }
  }
}

void MdnsCore::handle_query(const Message& message, LinkState& link, const Endpoint& source,
                            Instant now) {
  // Multicast DNS hosts send queries from port 5353; another source port means a simple resolver
  // that expects an ordinary DNS reply.
  const bool legacy = source.port != kMdnsPort;
  const bool probe = !message.authorities.empty();
  const std::uint32_t index = link.link.index;

  // A simultaneous prober of one of our names: the larger proposal wins.
  if (probe && !legacy) {
    for (auto& [key, s] : services_) {
      // At step 0 no probe has gone out yet, so there is no competing proposal to compare.
      if (s->state != Service::State::probing || s->step == 0) continue;
      if (lost_tiebreak(*s, message, index)) restart_probing(*s, now, kLostTiebreakDelay);
    }
  }

  std::vector<Record> answers;
  std::vector<Record> additionals;
  bool all_unique = true;
  bool unicast_asked = false;
  auto add_unique = [](std::vector<Record>& to, const Record& r) {
    const bool there =
        std::any_of(to.begin(), to.end(), [&r](const Record& x) { return x.same_data(r); });
    if (!there) to.push_back(r);
  };
  for (const auto& q : message.questions) {
    if (q.klass != kClassIn && q.klass != kClassAny) continue;
    for (const auto& [key, s] : services_) {
      // A service still probing or waiting does not answer, since its names are not yet confirmed
      // as its own.
      if (s->state != Service::State::announced && s->state != Service::State::announcing) {
        continue;
      }
      const auto records = own_records(*s, index);
      for (const auto& r : records) {
        if (!same_name(r.name, q.name) || (q.type != kTypeAny && q.type != r.type)) continue;
        // Known to the asker with at least half our TTL left: not sent.
        const bool known =
            std::any_of(message.answers.begin(), message.answers.end(),
                        [&r](const Record& k) { return k.same_data(r) && k.ttl >= r.ttl / 2; });
        if (known) continue;
        add_unique(answers, r);
        all_unique = all_unique && r.cache_flush;
        unicast_asked = unicast_asked || q.unicast_response;
        // The likely next questions are answered in advance: a pointer to an instance brings its
        // SRV, TXT and addresses, and an SRV record brings the addresses of its host.
        if (r.type == kTypePtr && same_name(r.name, s->type)) {
          for (const auto& u : unique_records(*s, index)) add_unique(additionals, u);
        } else if (r.type == kTypeSrv) {
          for (const auto& u : unique_records(*s, index)) {
            if (u.type == kTypeA || u.type == kTypeAaaa) add_unique(additionals, u);
          }
        }
      }
    }
  }
  if (answers.empty()) return;
  // A record that one question asks for and another pulls in as an extra is sent once, as an
  // answer.
  std::erase_if(additionals, [&answers](const Record& a) {
    return std::any_of(answers.begin(), answers.end(),
                       [&a](const Record& x) { return x.same_data(a); });
  });

  if (legacy) {
    // A plain DNS resolver asking the port directly: a unicast answer in its own terms.
    Message reply;
    reply.id = message.id;
    reply.response = true;
    reply.authoritative = true;
    reply.questions = message.questions;
    for (auto& q : reply.questions) q.unicast_response = false;
    reply.answers = answers;
    reply.additionals = additionals;
    for (auto* section : {&reply.answers, &reply.additionals}) {
      for (auto& r : *section) {
        // The short TTL and the cleared flush bit suit a resolver that takes no part in multicast
        // DNS: it would not hear later changes or goodbyes, so it must not keep the records for
        // long.
        r.ttl = std::min(r.ttl, kLegacyUnicastTtl);
        r.cache_flush = false;
      }
    }
    send(link, reply, source);
    return;
  }

  if (unicast_asked && !probe) {
    // Asked for a unicast answer: given so unless the records were not multicast here within
    // a quarter of their TTL, in which case everyone gets them.
    const bool fresh_everywhere = std::all_of(answers.begin(), answers.end(), [&](const Record& r) {
      auto it = link.last_multicast.find(record_key(r));
      return it != link.last_multicast.end() && now - it->second < seconds(r.ttl) / 4;
    });
    if (fresh_everywhere) {
      Message reply;
      reply.response = true;
      reply.authoritative = true;
      reply.answers = answers;
      reply.additionals = additionals;
      send(link, reply, source);
      return;
    }
  }

  // Chooses when the answer goes out. A truncated query announces more known answers, so the reply
  // waits 400 to 500 ms. Shared records get the short random delay, while probes and purely unique
  // answers are due at once, as no other host should answer those.
  Instant at = now;
  if (message.truncated) {
    at = now + random_ms(kTruncatedDelayLow, kTruncatedDelayHigh);
  } else if (!probe && !all_unique) {
    at = now + random_ms(kSharedDelayLow, kSharedDelayHigh);
  }
  // Answers to several queries are merged into one packet per link, sent at the earliest time any
  // of them asked for.
  link.response_at = link.response_at ? std::min(*link.response_at, at) : at;
  link.probe_defense = link.probe_defense || probe;
  for (const auto& r : answers) add_unique(link.answers, r);
  for (const auto& r : additionals) add_unique(link.additionals, r);
}

// ---------------------------------------------------------------------------------------------
// Time

void MdnsCore::run_services(Instant now) {
  for (auto& [key, sp] : services_) {
    Service& s = *sp;
    // Runs each service until its next step lies in the future. A probe sequence starting at t
    // sends at t, t + 250 ms and t + 500 ms, announces at t + 750 ms and again one second later,
    // after which the service has no timer left.
    while (s.state != Service::State::announced && s.next <= now) {
      switch (s.state) {
        case Service::State::waiting:
          restart_probing(s, s.next, milliseconds(0));
          break;
        case Service::State::probing:
          if (s.step < kProbeCount) {
            send_probes(s);
            ++s.step;
            s.next += kProbeInterval;
          } else {
            // The time is left as it is, so the loop goes straight on to the first announcement.
            // The 250 ms added after the third probe have already given other hosts their time to
            // object.
            s.state = Service::State::announcing;
            s.step = 0;
          }
          break;
        case Service::State::announcing:
          send_announcement(s);
          s.ever_announced = true;
          s.conflict_backoff = kFirstConflictBackoff;
          if (++s.step >= kAnnounceCount) {
            s.state = Service::State::announced;
          } else {
            s.next += kAnnounceInterval;
          }
          break;
        case Service::State::announced:
          break;
      }
    }
  }
}

// Sends each link's merged answer once it is due. Answers multicast within the limit are left out,
// because the other hosts have just heard them; when defending a name against a probe the limit is
// shorter, so that the prober hears the objection before its probing ends.
void MdnsCore::run_responses(Instant now) {
  for (auto& [key, link] : link_states_) {
    if (!link->response_at || *link->response_at > now) continue;
    const milliseconds limit = link->probe_defense ? kProbeDefenseLimit : kMulticastLimit;
    Message m;
    m.response = true;
    m.authoritative = true;
    for (const auto& r : link->answers) {
      auto it = link->last_multicast.find(record_key(r));
      if (it != link->last_multicast.end() && now - it->second < limit) continue;
      m.answers.push_back(r);
    }
    m.additionals = link->additionals;
    // The pending state is cleared even if nothing is sent, or the suppressed answers would stay
    // queued and the link would remain due.
    link->answers.clear();
    link->additionals.clear();
    link->response_at.reset();
    link->probe_defense = false;
    if (m.answers.empty()) continue;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) link->last_multicast[record_key(r)] = now;
    }
    send(*link, m, std::nullopt);
  }
}

// Asks on each link for instances of a type and lists the pointers already known there, so that
// responders need not repeat them.
void MdnsCore::send_browse_query(TypeQuery& query, Instant now) {
  const std::string type_key = name_key(query.type);
  for (auto& [key, link] : link_states_) {
    std::vector<Record> known;
    for (const auto& [rk, c] : link->cache) {
      if (c.record.type != kTypePtr || name_key(c.record.name) != type_key) continue;
      const auto left = std::chrono::duration_cast<seconds>(c.expires - now).count();
      // Only records with more than half their TTL left are listed, so that older ones are
      // answered and thereby renewed. With a TTL of 120 seconds, a record with 61 seconds left is
      // sent as known with TTL 61, and one with 60 is left out.
      if (left <= static_cast<long>(c.ttl / 2)) continue;
      Record k = c.record;
      k.ttl = static_cast<std::uint32_t>(left);
      known.push_back(std::move(k));
    }
    // The known answers go in packets of their own size; all but the last say "truncated".
    std::size_t at = 0;
    // The loop runs at least once, so the question goes out even when nothing is known. Forty
    // known answers make packets of 16, 16 and 8, the first two marked truncated.
    do {
      Message m;
      m.questions.push_back({query.type, kTypePtr, kClassIn, false});
      const std::size_t end = std::min(known.size(), at + kKnownAnswersPerPacket);
      m.answers.assign(known.begin() + static_cast<std::ptrdiff_t>(at),
                       known.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
      m.truncated = at < known.size();
      send(*link, m, std::nullopt);
    } while (at < known.size());
  }
  query.last_sent = now;
}

void MdnsCore::run_queries(Instant now) {
  for (auto& [type_key, q] : type_queries_) {
    if (!q.active || q.next > now) continue;
    send_browse_query(q, now);
    // The interval is used first and doubled afterwards: starting with a query at 0, further ones
    // follow at 1, 3, 7 and 15 seconds, and the gap stops growing at one hour.
    q.next = now + q.interval;
    q.interval = std::min(q.interval * 2, kMaxQueryInterval);
  }
}

// Drops expired records and reports their instances, then builds one query per link for records
// nearing their end and for instances that still cannot be resolved.
void MdnsCore::run_cache(Instant now) {
  std::set<std::string> touched;
  for (auto& [key, link] : link_states_) {
    for (auto it = link->cache.begin(); it != link->cache.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      // The name is read before the erase below, which destroys the record this reference points
      // to.
      const Record& r = it->second.record;
      if (r.type == kTypePtr) {
        touched.insert(name_key(r.target));
      } else if (r.type == kTypeSrv || r.type == kTypeTxt) {
        touched.insert(name_key(r.name));
      }
      it = link->cache.erase(it);
    }
  }
  // This has to follow the erasing, because report decides from the caches whether an instance is
  // still listed.
  report(touched);

  // Records still needed are asked for again as they near their end; instances found but not
  // resolved are asked for what they lack.
  for (auto& [key, link] : link_states_) {
    Message refresh;
    for (auto& [rk, c] : link->cache) {
      if (c.refresh_step >= static_cast<int>(std::size(kRefreshPercents))) continue;
      // The TTL is in seconds and the share in percent, so ttl * 1000 * percent / 100 becomes ttl
      // * 10 * percent milliseconds. A TTL of 120 is asked for again after 96, 102, 108 and 114
      // seconds unless an answer renews it first.
      const auto due = c.received + milliseconds(static_cast<long>(c.ttl) * 10 *
                                                 kRefreshPercents[c.refresh_step]);
      if (due > now) continue;
      ++c.refresh_step;
      const Question q{c.record.name, c.record.type, kClassIn, false};
      const bool asked = std::any_of(
          refresh.questions.begin(), refresh.questions.end(),
          [&q](const Question& x) { return x.type == q.type && same_name(x.name, q.name); });
      if (!asked) refresh.questions.push_back(q);
    }
    for (const auto& [id, b] : browses_) {
      const std::string type_key = name_key(b.type);
      for (const auto& [rk, c] : link->cache) {
        if (c.record.type != kTypePtr || name_key(c.record.name) != type_key) continue;
        const std::string instance = name_key(c.record.target);
        if (resolve(instance)) {
          link->resolve_attempts.erase(instance);
          continue;
        }
        auto last = link->last_resolve.find(instance);
        // An unresolved instance is asked for at most three times per link, at least a second
        // apart, so an instance that never answers does not cause endless queries. Resolving it
        // clears the count.
        if (last != link->last_resolve.end() && now - last->second < kResolveRetry) continue;
        int& attempts = link->resolve_attempts[instance];
        if (attempts >= kMaxResolveAttempts) continue;
        ++attempts;
        link->last_resolve[instance] = now;
        refresh.questions.push_back({c.record.target, kTypeSrv, kClassIn, false});
        refresh.questions.push_back({c.record.target, kTypeTxt, kClassIn, false});
        // The host name is known only once an SRV record is cached on this link, so addresses can
        // be asked for only then.
        for (const auto& [sk, s] : link->cache) {
          if (s.record.type == kTypeSrv && name_key(s.record.name) == instance) {
            refresh.questions.push_back({s.record.target, kTypeA, kClassIn, false});
            refresh.questions.push_back({s.record.target, kTypeAaaa, kClassIn, false});
          }
        }
      }
    }
    if (refresh.questions.size() > kMaxMessageEntries / 2) {
      refresh.questions.resize(kMaxMessageEntries / 2);
    }
    if (!refresh.questions.empty()) send(*link, refresh, std::nullopt);
  }
  // Forget the resolve bookkeeping of instances no longer cached.
  for (auto& [key, link] : link_states_) {
    std::erase_if(link->last_resolve, [&](const auto& e) { return now - e.second > seconds(60); });
  }
  std::erase_if(sent_, [now](const SentPacket& p) { return now - p.at > kOwnPacketMemory; });
}

// Services run before responses so that an announcement sent now already counts as a multicast,
// and a queued answer with the same records is left out.
void MdnsCore::advance(Instant now) {
  now_ = std::max(now_, now);
  run_services(now_);
  run_responses(now_);
  run_queries(now_);
  run_cache(now_);
}

// Returns the earliest time at which advance has something to do, or nothing if no timer is
// pending. It can lie in the past, which means advance is due now. Any call that changes state may
// bring the time forward, so it should be asked for again afterwards.
std::optional<Instant> MdnsCore::next_wakeup() const {
  std::optional<Instant> next;
  auto consider = [&next](Instant t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [key, s] : services_) {
    if (s->state != Service::State::announced) consider(s->next);
  }
  for (const auto& [key, link] : link_states_) {
    if (link->response_at) consider(*link->response_at);
    for (const auto& [rk, c] : link->cache) {
      consider(c.expires);
      if (c.refresh_step < static_cast<int>(std::size(kRefreshPercents))) {
        // The same formula as in run_cache; the two have to agree, or the wakeup would miss the
        // moment when the refresh falls due.
        consider(c.received +
                 milliseconds(static_cast<long>(c.ttl) * 10 * kRefreshPercents[c.refresh_step]));
      }
    }
    for (const auto& [instance, at] : link->last_resolve) {
      auto attempts = link->resolve_attempts.find(instance);
      if (attempts != link->resolve_attempts.end() && attempts->second < kMaxResolveAttempts) {
        consider(at + kResolveRetry);
      }
    }
  }
  for (const auto& [key, q] : type_queries_) {
    if (q.active) consider(q.next);
  }
  return next;
}

// Both calls hand over the queue and leave an empty one behind, so each packet or event is
// delivered once.
std::vector<OutgoingPacket> MdnsCore::take_packets() { return std::exchange(outgoing_, {}); }
std::vector<CoreEvent> MdnsCore::take_events() { return std::exchange(events_, {}); }

}  // namespace vessly::lan::mdns

/*
 * Turns DNS packets into plain Message values and back, with ldns doing the wire parsing, the
 * writing and the name compression. On the way in, read_message lets ldns parse the bytes, then
 * copies questions and records through rdf_name and fill_rdata, so nothing of the ldns packet
 * outlives the call. On the way out, write_message builds a fresh ldns packet through new_rr and
 * record_rr and serialises it. A Record holds its data twice: the typed fields are what gets
 * written, while rdata serves the comparisons, so the builders must fill both alike. The functions
 * share no state.
 */
#include "core/lan/discovery/mdns_message.hpp"

#include <ldns/ldns.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vessly::lan::mdns {
namespace {

namespace ip = boost::asio::ip;

// Masked off the class on reading and put back on writing: 0x8001 on the wire becomes class 1 with
// the flag set.
constexpr std::uint16_t kTopBit = 0x8000;
// A length byte with either of its two top bits set is no plain label length on the wire
// (compression pointers use them), hence 63.
constexpr std::size_t kMaxLabel = 63;
// Counts the length bytes and the closing zero too, not just the characters.
constexpr std::size_t kMaxNameWire = 255;

constexpr char kTextUnreadable[] = "unreadable DNS message";
constexpr char kTextTooManyEntries[] = "DNS message with too many entries";
constexpr char kTextTooLarge[] = "DNS message too large";
constexpr char kTextBadName[] = "DNS name cannot be encoded";
constexpr char kTextUnwritable[] = "DNS message cannot be encoded";

// Frees the packet together with the records pushed into it.
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// Frees the record with its owner name and the data fields pushed so far, so a half-built record
// can simply be dropped.
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

// ASCII only and independent of the locale: bytes of UTF-8 sequences pass through unchanged, as
// DNS name comparison wants.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Encodes each label as a length byte and its characters, then a zero for the root: {"a", "local"}
// gives 1 'a' 5 "local" 0, nine bytes. An empty name gives the single zero byte. Nothing is
// returned for an empty label, which would read as the end of the name, or for a name over the
// limits.
std::optional<std::vector<std::uint8_t>> name_wire(const DnsName& name) {
  std::vector<std::uint8_t> wire;
  for (const auto& label : name) {
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
  }
  wire.push_back(0);
  if (wire.size() > kMaxNameWire) return std::nullopt;
  return wire;
}

// The labels of an uncompressed wire name (as ldns hands names out).
std::optional<DnsName> name_from_wire(const std::uint8_t* data, std::size_t size) {
  DnsName name;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t len = data[at++];
    // The zero length must be the very last byte; bytes after it make the data no name. Data that
    // runs out before a zero is refused after the loop.
    if (len == 0) return at == size ? std::optional<DnsName>(std::move(name)) : std::nullopt;
    // Checked before the label is read, so a length can't reach past the data; it also refuses
    // compression pointers, whose first byte is above 63.
    if (len > kMaxLabel || at + len > size) return std::nullopt;
    name.emplace_back(reinterpret_cast<const char*>(data + at), len);
    at += len;
  }
  return std::nullopt;
}

// High byte first, the network order: 5353 is written as 0x14 0xE9.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The inverse of put16; the caller must have checked that two bytes are there.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Accepts null and fields of another type and answers with no name, so callers can pass a field
// without checking it first.
std::optional<DnsName> rdf_name(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  return name_from_wire(ldns_rdf_data(rdf), ldns_rdf_size(rdf));
}

// The address of an A or AAAA record's one field, when it has the address's size.
template <class Address>
bool read_address(const ldns_rdf* rdf, Record& record) {
  typename Address::bytes_type b{};
  if (ldns_rdf_size(rdf) != b.size()) return false;
  std::memcpy(b.data(), ldns_rdf_data(rdf), b.size());
  record.address = Address(b);
  return true;
}

// The record's fields by type; false for a record of a known type whose data does not fit.
bool fill_rdata(const ldns_rr* rr, Record& record) {
  const std::size_t count = ldns_rr_rd_count(rr);
  // The fields are joined in wire order before the type is looked at, so types without typed
  // fields have their rdata too.
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    record.rdata.insert(record.rdata.end(), ldns_rdf_data(rdf),
                        ldns_rdf_data(rdf) + ldns_rdf_size(rdf));
  }
  // Gives null past the last field, which rdf_name accepts; a PTR without data is thus refused
  // rather than read out of range.
  auto rdf = [rr, count](std::size_t i) { return i < count ? ldns_rr_rdf(rr, i) : nullptr; };
  switch (record.type) {
    case kTypeA:
      return count == 1 && read_address<ip::address_v4>(rdf(0), record);
    case kTypeAaaa:
      return count == 1 && read_address<ip::address_v6>(rdf(0), record);
    case kTypePtr: {
      auto target = rdf_name(rdf(0));
      if (count != 1 || !target) return false;
      record.target = std::move(*target);
      return true;
    }
    case kTypeSrv: {
      if (count != 4) return false;
      // get16 below reads two bytes from each number, so the sizes are settled first.
      for (std::size_t i = 0; i < 3; ++i) {
        if (ldns_rdf_size(rdf(i)) != 2) return false;
      }
      auto target = rdf_name(rdf(3));
      if (!target) return false;
      record.priority = get16(ldns_rdf_data(rdf(0)));
      record.weight = get16(ldns_rdf_data(rdf(1)));
      record.port = get16(ldns_rdf_data(rdf(2)));
      record.target = std::move(*target);
      return true;
    }
    case kTypeTxt: {
      // A TXT record without strings means one empty string.
      if (count == 0) {
        record.rdata = {0};
        record.strings = {std::string()};
        return true;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const ldns_rdf* s = rdf(i);
        const std::size_t size = ldns_rdf_size(s);
        // ldns keeps the length byte in front of the string, so "a=b" is a field of four bytes
        // starting with 3. The test for zero comes first because size - 1 would wrap around.
        if (size == 0 || ldns_rdf_data(s)[0] != size - 1) return false;
        record.strings.emplace_back(reinterpret_cast<const char*>(ldns_rdf_data(s)) + 1, size - 1);
      }
      return true;
    }
    // Other types are kept with their raw data alone, so one such record doesn't cost the whole
    // message. record_rr can't write them back.
    default:
      return true;
  }
}

// A missing list counts as empty. One record that doesn't fit fails the section, and read_message
// then refuses the whole message; what was already added to `out` is discarded with it.
bool read_section(const ldns_rr_list* list, std::vector<Record>& out) {
  const std::size_t n = list != nullptr ? ldns_rr_list_rr_count(list) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    auto name = rdf_name(ldns_rr_owner(rr));
    if (!name) return false;
    Record record;
    record.name = std::move(*name);
    record.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    const auto klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    record.klass = klass & ~kTopBit;
    record.cache_flush = (klass & kTopBit) != 0;
    record.ttl = ldns_rr_ttl(rr);
    if (!fill_rdata(rr, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

// ldns copies the bytes, so the local buffer may go. The caller owns the result, which is null
// when the name can't be encoded.
ldns_rdf* new_name_rdf(const DnsName& name) {
  auto wire = name_wire(name);
  if (!wire) return nullptr;
  return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire->size(), wire->data());
}

// Takes over `rdf` in either case: the record owns it on success, and it is freed here on failure.
// A null field counts as failure, which lets callers pass the result of an allocation straight in.
bool push_rdf(ldns_rr* rr, ldns_rdf* rdf) {
  if (rdf == nullptr) return false;
  if (!ldns_rr_push_rdf(rr, rdf)) {
    ldns_rdf_deep_free(rdf);
    return false;
  }
  return true;
}

bool push_data(ldns_rr* rr, ldns_rdf_type type, const std::vector<std::uint8_t>& data) {
  return push_rdf(rr, ldns_rdf_new_frm_data(type, data.size(), data.data()));
}

// Null when the owner name can't be encoded. Once set, the owner name belongs to the record and is
// freed with it.
RrPtr new_rr(const DnsName& name, std::uint16_t type, std::uint16_t klass) {
  RrPtr rr(ldns_rr_new());
  if (!rr) return rr;
  ldns_rdf* owner = new_name_rdf(name);
  if (owner == nullptr) return nullptr;
  ldns_rr_set_owner(rr.get(), owner);
  ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr.get(), static_cast<ldns_rr_class>(klass));
  return rr;
}

// Builds the record from the typed fields and never looks at rdata, so a change made to rdata
// alone is not sent. Null for a type it has no case for or for fields that can't be encoded.
RrPtr record_rr(const Record& record) {
  auto rr = new_rr(record.name, record.type,
                   static_cast<std::uint16_t>(record.klass | (record.cache_flush ? kTopBit : 0)));
  if (!rr) return rr;
  ldns_rr_set_ttl(rr.get(), record.ttl);
  bool ok = true;
  switch (record.type) {
    case kTypeA:
    case kTypeAaaa: {
      if (!record.address) return nullptr;
      std::vector<std::uint8_t> bytes;
      if (record.address->is_v4()) {
        const auto b = record.address->to_v4().to_bytes();
        bytes.assign(b.begin(), b.end());
      } else {
        const auto b = record.address->to_v6().to_bytes();
        bytes.assign(b.begin(), b.end());
      }
      ok = push_data(rr.get(), record.type == kTypeA ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, bytes);
      break;
    }
    case kTypePtr:
      ok = push_rdf(rr.get(), new_name_rdf(record.target));
      break;
    case kTypeSrv: {
      // The order is that of the wire: priority, weight, port, then the target. After a failed
      // push `ok` stops the further ones, so no field can end up in another's place.
      for (std::uint16_t v : {record.priority, record.weight, record.port}) {
        std::vector<std::uint8_t> b;
        put16(b, v);
        ok = ok && push_data(rr.get(), LDNS_RDF_TYPE_INT16, b);
      }
      ok = ok && push_rdf(rr.get(), new_name_rdf(record.target));
      break;
    }
    case kTypeTxt: {
      // A TXT record has to carry at least one string, so an empty list goes out as a single zero
      // byte, the same form fill_rdata gives when reading.
      const std::vector<std::string> empty_set{std::string()};
      for (const auto& s : record.strings.empty() ? empty_set : record.strings) {
        // The length goes in one byte, so a longer string can't be expressed; the record is
        // refused, not cut.
        if (s.size() > 255) return nullptr;
        std::vector<std::uint8_t> b{static_cast<std::uint8_t>(s.size())};
        b.insert(b.end(), s.begin(), s.end());
        ok = ok && push_data(rr.get(), LDNS_RDF_TYPE_STR, b);
      }
      break;
    }
    default:
      return nullptr;
  }
  if (!ok) return nullptr;
  return rr;
}

}  // namespace

// Empty labels are dropped, so "a..local." and "a.local" give the same two labels, and "." gives
// the root. A backslash takes the next character literally: "a\.b.local" has the labels "a.b" and
// "local". Decimal escapes are not known, so "\065" yields "065". A lone backslash at the end
// stays as a character.
DnsName dns_name(std::string_view text) {
  DnsName name;
  std::string label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      label.push_back(text[++i]);
    } else if (c == '.') {
      if (!label.empty()) name.push_back(std::move(label));
      // A moved-from string has no specified content, so it is emptied before the next label.
      label.clear();
    } else {
      label.push_back(c);
    }
  }
  if (!label.empty()) name.push_back(std::move(label));
  return name;
}

// The escapes keep a dot inside a label apart from the dot between labels, so dns_name can read
// the text back into the same labels. The root becomes ".".
std::string dns_name_text(const DnsName& name) {
  std::string text;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('.');
  }
  if (text.empty()) text.push_back('.');
  return text;
}

// Compares label by label, so the single label "a.b" is not equal to the two labels "a" and "b".
bool same_name(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
  }
  return true;
}

// Built on the escaped text, so names that differ only in where their labels end get different
// keys. Lower-casing afterwards can't disturb the escapes, as dots and backslashes aren't letters.
std::string name_key(const DnsName& name) {
  std::string key = dns_name_text(name);
  for (char& c : key) c = lower(c);
  return key;
}

std::vector<std::uint8_t> Record::canonical_rdata() const {
  std::vector<std::uint8_t> out = rdata;
  // Name compression matches names without regard to case, so a name inside the data may come
  // back in the case of another name of the message.
  const std::size_t name_at = type == kTypePtr ? 0 : type == kTypeSrv ? 6 : out.size();
  // Length bytes inside the name are at most 63, below 'A' (65), so they survive lower-casing. SRV
  // starts at 6 to spare its three numbers: the low byte of port 80 is 0x50, the letter 'P', and
  // would turn into 0x70. For other types the loop doesn't run, so TXT data stays case-sensitive.
  for (std::size_t i = name_at; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(lower(static_cast<char>(out[i])));
  }
  return out;
}

// The cheap tests come first, since canonical_rdata copies the data on both sides.
bool Record::same_data(const Record& other) const {
  return type == other.type && klass == other.klass && same_name(name, other.name) &&
         canonical_rdata() == other.canonical_rdata();
}

Record address_record(DnsName name, const ip::address& address, std::uint32_t ttl,
                      bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = address.is_v4() ? kTypeA : kTypeAaaa;
  r.cache_flush = cache_flush;
  r.ttl = ttl;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    r.rdata.assign(b.begin(), b.end());
    r.address = address;
  } else {
    const auto b = address.to_v6().to_bytes();
    r.rdata.assign(b.begin(), b.end());
    // Rebuilt from the bare bytes to drop a scope id: fe80::1%2 becomes fe80::1, the same value
    // fill_rdata reads from the wire.
    r.address = ip::address_v6(b);
  }
  return r;
}

// Has no cache-flush parameter and leaves the bit clear: several hosts may answer for one service
// type, and the bit would tell receivers to drop the others' records.
Record ptr_record(DnsName name, DnsName target, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = kTypePtr;
  r.ttl = ttl;
  // Encoded before the target is moved away. A target that can't be encoded leaves rdata empty,
  // and write_message refuses the record later.
  r.rdata = name_wire(target).value_or(std::vector<std::uint8_t>{});
  r.target = std::move(target);
  return r;
}

Record srv_record(DnsName name, std::uint16_t port, DnsName target, std::uint32_t ttl,
                  bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeSrv;
  r.cache_flush = cache_flush;
  r.ttl = ttl;
  r.port = port;
  // Priority and weight, both zero like the fields' defaults, so that rdata agrees with what
  // record_rr writes.
  put16(r.rdata, 0);
  put16(r.rdata, 0);
  put16(r.rdata, port);
  const auto wire = name_wire(target).value_or(std::vector<std::uint8_t>{});
  r.rdata.insert(r.rdata.end(), wire.begin(), wire.end());
  r.target = std::move(target);
  return r;
}

Record txt_record(DnsName name, std::vector<std::string> strings, std::uint32_t ttl,
                  bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeTxt;
  r.cache_flush = cache_flush;
  r.ttl = ttl;
  // Gives rdata a single zero byte, equal to what reading a TXT record without strings yields.
  if (strings.empty()) strings.emplace_back();
  for (const auto& s : strings) {
    // Length byte and copied bytes are cut at the same 255, so rdata stays well formed. `strings`
    // keeps the full text, and record_rr refuses to write it when it is longer.
    r.rdata.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 255)));
    r.rdata.insert(r.rdata.end(), s.begin(), s.begin() + std::min<std::ptrdiff_t>(s.size(), 255));
  }
  r.strings = std::move(strings);
  return r;
}

Result<Message> read_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageBytes) return Error(kTextTooLarge);
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, bytes.data(), bytes.size()) != LDNS_STATUS_OK || raw == nullptr) {
    return Error(kTextUnreadable);
  }
  PacketPtr packet(raw);
  // The sum of four 16-bit counts can't overflow. It is checked before anything is copied, which
  // bounds the work below; exactly kMaxMessageEntries is still accepted.
  const std::size_t entries =
      ldns_pkt_qdcount(raw) + ldns_pkt_ancount(raw) + ldns_pkt_nscount(raw) + ldns_pkt_arcount(raw);
  if (entries > kMaxMessageEntries) return Error(kTextTooManyEntries);

  Message message;
  message.id = ldns_pkt_id(raw);
  message.response = ldns_pkt_qr(raw);
  message.authoritative = ldns_pkt_aa(raw);
  message.truncated = ldns_pkt_tc(raw);
  message.opcode = static_cast<std::uint8_t>(ldns_pkt_get_opcode(raw));
  message.rcode = ldns_pkt_get_rcode(raw);

  const ldns_rr_list* questions = ldns_pkt_question(raw);
  const std::size_t qn = questions != nullptr ? ldns_rr_list_rr_count(questions) : 0;
  // Questions don't go through read_section: they have neither TTL nor data, and their top class
  // bit has another meaning.
  for (std::size_t i = 0; i < qn; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(questions, i);
    auto name = rdf_name(ldns_rr_owner(rr));
    if (!name) return Error(kTextUnreadable);
    Question q;
    q.name = std::move(*name);
    q.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    const auto klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    q.klass = klass & ~kTopBit;
    q.unicast_response = (klass & kTopBit) != 0;
    message.questions.push_back(std::move(q));
  }
  if (!read_section(ldns_pkt_answer(raw), message.answers) ||
      !read_section(ldns_pkt_authority(raw), message.authorities) ||
      !read_section(ldns_pkt_additional(raw), message.additionals)) {
    return Error(kTextUnreadable);
  }
  return message;
}

Result<std::vector<std::uint8_t>> write_message(const Message& message) {
  PacketPtr packet(ldns_pkt_new());
  if (!packet) return Error(kTextUnwritable);
  ldns_pkt* p = packet.get();
  ldns_pkt_set_id(p, message.id);
  ldns_pkt_set_qr(p, message.response);
  ldns_pkt_set_aa(p, message.authoritative);
  ldns_pkt_set_tc(p, message.truncated);
  ldns_pkt_set_opcode(p, static_cast<ldns_pkt_opcode>(message.opcode));
  ldns_pkt_set_rcode(p, message.rcode);

  for (const auto& q : message.questions) {
    auto rr = new_rr(q.name, q.type,
                     static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
    if (!rr) return Error(kTextBadName);
    ldns_rr_set_question(rr.get(), true);
    // The packet owns the record only once the push succeeds, so the pointer is released after it.
    // Releasing earlier would leak on failure, and not releasing would free the record twice.
    if (!ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, rr.get())) return Error(kTextUnwritable);
    (void)rr.release();
  }
  const std::pair<const std::vector<Record>*, ldns_pkt_section> sections[] = {
      {&message.answers, LDNS_SECTION_ANSWER},
      {&message.authorities, LDNS_SECTION_AUTHORITY},
      {&message.additionals, LDNS_SECTION_ADDITIONAL}};
  // One record that can't be encoded fails the whole message; nothing is left out silently.
  for (const auto& [records, section] : sections) {
    for (const auto& record : *records) {
      auto rr = record_rr(record);
      if (!rr) return Error(kTextUnwritable);
      if (!ldns_pkt_push_rr(p, section, rr.get())) return Error(kTextUnwritable);
      (void)rr.release();
    }
  }

  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK || wire == nullptr) {
    std::free(wire);
    return Error(kTextUnwritable);
  }
  // The buffer comes from the C allocator inside ldns, so it is copied and given back with free.
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  // Only here is the size after name compression known, and it is this size the limit applies to.
  if (out.size() > kMaxMessageBytes) return Error(kTextTooLarge);
  return out;
}

}  // namespace vessly::lan::mdns

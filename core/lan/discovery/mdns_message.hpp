#pragma once

// Multicast DNS messages: a plain model of the parts the responder and the browser use, read
// from and written to the DNS wire format by the ldns library (names with compression
// included). The top bit of a record's class is kept apart: the cache-flush bit of an answer,
// the unicast-response bit of a question. Every packet from the network is hostile input:
// the reader refuses what ldns refuses and what is larger than the limits below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/error.hpp"

namespace vessly::lan::mdns {

// The largest message read or written (the largest payload of a jumbo frame).
inline constexpr std::size_t kMaxMessageBytes = 9000;
// More questions and records than this in one message: the message is refused.
inline constexpr std::size_t kMaxMessageEntries = 400;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

// A domain name as its labels, without the root; labels compare without regard to ASCII case.
using DnsName = std::vector<std::string>;

// "a.b.local." (a trailing dot is optional; "\." and "\\" escape inside a label).
DnsName dns_name(std::string_view text);
// The name with a trailing dot, dots and backslashes inside labels escaped.
std::string dns_name_text(const DnsName& name);
bool same_name(const DnsName& a, const DnsName& b);
// The name lower-cased (ASCII) as text: a key under which equal names meet.
std::string name_key(const DnsName& name);

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Record {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;

  // By type: the address of A and AAAA; the target of PTR and SRV; SRV's numbers; TXT's
  // strings. `rdata` is always the uncompressed record data, for comparisons.
  std::optional<boost::asio::ip::address> address;
  DnsName target;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::vector<std::string> strings;
  std::vector<std::uint8_t> rdata;

  // The same name, type, class and data (the TTL and the cache-flush bit aside); names inside
  // the data compare without regard to ASCII case too.
  bool same_data(const Record& other) const;
  // The data with the names inside lower-cased (ASCII): equal for records of the same data.
  std::vector<std::uint8_t> canonical_rdata() const;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  bool truncated = false;
  std::uint8_t opcode = 0;
  std::uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Builders of the records this program sends; `rdata` is filled in.
Record address_record(DnsName name, const boost::asio::ip::address& address, std::uint32_t ttl,
                      bool cache_flush);
Record ptr_record(DnsName name, DnsName target, std::uint32_t ttl);
Record srv_record(DnsName name, std::uint16_t port, DnsName target, std::uint32_t ttl,
                  bool cache_flush);
Record txt_record(DnsName name, std::vector<std::string> strings, std::uint32_t ttl,
                  bool cache_flush);

// Reads one message; an error for anything the wire format or the limits refuse.
Result<Message> read_message(std::span<const std::uint8_t> bytes);
// Writes one message with name compression; an error when a name or record cannot be encoded.
Result<std::vector<std::uint8_t>> write_message(const Message& message);

}  // namespace vessly::lan::mdns

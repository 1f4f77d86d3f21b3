/*
 * Maps the presence records to JSON by giving each type a schema of key names and member pointers,
 * which the shared reader and writer look up through record_schema. The write and parse functions
 * at the end only pick the record type and check no values. The endpoint list has no object around
 * it, so parse_endpoint_list wraps its text to fit a private one-field record.
 */
#include "core/rendezvous/presence_records.hpp"

#include "core/base/json_record.hpp"

namespace vessly::rendezvous {
namespace {

// The endpoint binding as a record of one list field, so that the shared reader reads it.
struct EndpointList {
  std::vector<LanEndpoint> endpoints;
};

}  // namespace
}  // namespace vessly::rendezvous

namespace vessly::json {

using rendezvous::EndpointList;
using rendezvous::LanEndpoint;
using rendezvous::PresenceChallenge;
using rendezvous::PresenceChallengeRequest;
using rendezvous::PresenceLease;
using rendezvous::PresenceLeaseRequest;
using rendezvous::PresencePeer;
using rendezvous::PresenceSnapshot;

template <>
const RecordSchema& record_schema<LanEndpoint>() {
  static const RecordSchema schema = describe<LanEndpoint>(
      "LanEndpoint", field("ip", &LanEndpoint::ip), field("port", &LanEndpoint::port));
  return schema;
}

template <>
const RecordSchema& record_schema<PresenceChallengeRequest>() {
  static const RecordSchema schema = describe<PresenceChallengeRequest>(
      "PresenceChallengeRequest", field("protocol", &PresenceChallengeRequest::protocol),
      field("certificate_pem", &PresenceChallengeRequest::certificate_pem),
      field("endpoints", &PresenceChallengeRequest::endpoints));
  return schema;
}

// The protocol is read as an 8-bit number: 2 parses and is left to the caller to refuse, while 300
// is out of range and fails here.
template <>
const RecordSchema& record_schema<PresenceChallenge>() {
  static const RecordSchema schema = describe<PresenceChallenge>(
      "PresenceChallenge", field("challenge_id", &PresenceChallenge::challenge_id),
      field("protocol", &PresenceChallenge::protocol),
      field("signing_text", &PresenceChallenge::signing_text),
      field("server_time", &PresenceChallenge::server_time),
      field("expires_at", &PresenceChallenge::expires_at));
  return schema;
}

template <>
const RecordSchema& record_schema<PresenceLeaseRequest>() {
  static const RecordSchema schema = describe<PresenceLeaseRequest>(
      "PresenceLeaseRequest", field("protocol", &PresenceLeaseRequest::protocol),
      field("challenge_id", &PresenceLeaseRequest::challenge_id),
      field("signature_hex", &PresenceLeaseRequest::signature_hex));
  return schema;
}

// Nothing here compares the two times, so a lease that ends before it starts still parses; the
// caller checks the length.
template <>
const RecordSchema& record_schema<PresenceLease>() {
  static const RecordSchema schema =
      describe<PresenceLease>("PresenceLease", field("protocol", &PresenceLease::protocol),
                              field("server_time", &PresenceLease::server_time),
                              field("expires_at", &PresenceLease::expires_at));
  return schema;
}

// The endpoints are read through the LanEndpoint schema, so one malformed endpoint makes the whole
// reply fail.
template <>
const RecordSchema& record_schema<PresencePeer>() {
  static const RecordSchema schema = describe<PresencePeer>(
      "PresencePeer", field("device_id", &PresencePeer::device_id),
      field("expires_at", &PresencePeer::expires_at), field("endpoints", &PresencePeer::endpoints));
  return schema;
}

// The list of peers comes first, so a positional reply has the form [peers, protocol,
// server_time].
template <>
const RecordSchema& record_schema<PresenceSnapshot>() {
  static const RecordSchema schema =
      describe<PresenceSnapshot>("PresenceSnapshot", field("peers", &PresenceSnapshot::peers),
                                 field("protocol", &PresenceSnapshot::protocol),
                                 field("server_time", &PresenceSnapshot::server_time));
  return schema;
}

// Needed only by parse_endpoint_list, and specialised here rather than declared in the header
// because the type is private to this source. A second field would break the wrapping done there.
template <>
const RecordSchema& record_schema<EndpointList>() {
  static const RecordSchema schema =
      describe<EndpointList>("EndpointList", field("endpoints", &EndpointList::endpoints));
  return schema;
}

}  // namespace vessly::json

namespace vessly::rendezvous {

std::string write_challenge_request(const PresenceChallengeRequest& request) {
  return json::write_record(request);
}

std::string write_lease_request(const PresenceLeaseRequest& request) {
  return json::write_record(request);
}

Result<PresenceChallenge> parse_presence_challenge(std::string_view text) {
  return json::parse_record<PresenceChallenge>(text);
}

Result<PresenceLease> parse_presence_lease(std::string_view text) {
  return json::parse_record<PresenceLease>(text);
}

Result<PresenceSnapshot> parse_presence_snapshot(std::string_view text) {
  return json::parse_record<PresenceSnapshot>(text);
}

Result<std::vector<LanEndpoint>> parse_endpoint_list(std::string_view text) {
  // Read as the positional form of a one-field record: "[" + text + "]" is that form exactly
  // when the text is one list with only whitespace around it; anything after the list is left
  // between it and the closing bracket, where the reader refuses it.
  std::string wrapped;
  // Two more characters for the brackets, so the appends need no second allocation.
  wrapped.reserve(text.size() + 2);
  wrapped += '[';
  wrapped += text;
  wrapped += ']';
  auto list = json::parse_record<EndpointList>(wrapped);
  if (!list) return list.error();
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(list->endpoints);
}

}  // namespace vessly::rendezvous

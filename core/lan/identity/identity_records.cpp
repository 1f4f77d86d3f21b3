/*
 * Maps the three identity records to JSON and back. Each record has one schema that names its
 * members, and the write and parse functions pass the record type to the shared JSON code, which
 * finds the schema by that type. PublicIdentity contains a DeviceEnrollment, so reading or writing
 * it relies on that schema as well.
 */
#include "core/lan/identity/identity_records.hpp"

#include "core/base/json_record.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::DeviceTrust>() {
  using vessly::lan::DeviceTrust;
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid. Field order matters: it fixes each member's place in the positional array form,
  // where ca_pem is the second element.
  static const RecordSchema schema =
      describe<DeviceTrust>("DeviceTrust", field("instance_id", &DeviceTrust::instance_id),
                            field("ca_pem", &DeviceTrust::ca_pem),
                            field("revoked_serials", &DeviceTrust::revoked_serials),
                            field("server_time", &DeviceTrust::server_time));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::DeviceEnrollment>() {
  using vessly::lan::DeviceEnrollment;
  // The trust members are listed again, not nested, because the enrollment carries them at its own
  // top level.
  static const RecordSchema schema = describe<DeviceEnrollment>(
      "DeviceEnrollment", field("instance_id", &DeviceEnrollment::instance_id),
      field("ca_pem", &DeviceEnrollment::ca_pem),
      field("revoked_serials", &DeviceEnrollment::revoked_serials),
      field("server_time", &DeviceEnrollment::server_time),
      field("certificate_pem", &DeviceEnrollment::certificate_pem),
      field("expires_at", &DeviceEnrollment::expires_at));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::PublicIdentity>() {
  using vessly::lan::PublicIdentity;
  // Only the enrollment is required. A file holding nothing else reads as not suspended with an
  // empty fingerprint, the values the struct starts with.
  static const RecordSchema schema = describe<PublicIdentity>(
      "PublicIdentity", field("enrollment", &PublicIdentity::enrollment),
      defaulted_field("suspended", &PublicIdentity::suspended),
      defaulted_field("session_fingerprint", &PublicIdentity::session_fingerprint));
  return schema;
}

namespace vessly::lan {

std::string write_device_trust(const DeviceTrust& trust) { return json::write_record(trust); }

std::string write_device_enrollment(const DeviceEnrollment& enrollment) {
  return json::write_record(enrollment);
}

std::string write_public_identity(const PublicIdentity& identity) {
  return json::write_record(identity);
}

Result<DeviceTrust> parse_device_trust(std::string_view text) {
  return json::parse_record<DeviceTrust>(text);
}

Result<DeviceEnrollment> parse_device_enrollment(std::string_view text) {
  return json::parse_record<DeviceEnrollment>(text);
}

Result<PublicIdentity> parse_public_identity(std::string_view text) {
  return json::parse_record<PublicIdentity>(text);
}

}  // namespace vessly::lan

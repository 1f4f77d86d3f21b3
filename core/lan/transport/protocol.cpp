/*
 * Turns the protocol's records into JSON text, errors into a status and body, and request text
 * into checked values. Each record_schema specialization ties JSON keys to struct members, and the
 * generic json functions behind the writers and receipt_from_value work from it. lan_error_body
 * takes its retry flag from lan_error_status, so body and status cannot disagree.
 * parse_offset_query splits the query first, decodes each part second and reads the number last,
 * so an escaped "&" or "=" never splits a pair.
 */
#include "core/lan/transport/protocol.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/hex.hpp"
#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"

// The schema is a function-local static: built once on first use, with the returned reference
// valid from then on.
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::Receipt>() {
  using vessly::Receipt;
  static const RecordSchema schema = describe<Receipt>(
      "Receipt", field("transfer_id", &Receipt::transfer_id), field("status", &Receipt::status),
      field("offset", &Receipt::offset), field("expires_at", &Receipt::expires_at));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::IdentityReply>() {
  using vessly::lan::IdentityReply;
  static const RecordSchema schema =
      describe<IdentityReply>("IdentityReply", field("device_id", &IdentityReply::device_id),
                              field("protocol", &IdentityReply::protocol));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::LanErrorBody>() {
  using vessly::lan::LanErrorBody;
  static const RecordSchema schema =
      describe<LanErrorBody>("LanErrorBody", field("code", &LanErrorBody::code),
                             field("retryable", &LanErrorBody::retryable));
  return schema;
}

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::ChunkAck>() {
  using vessly::lan::ChunkAck;
  static const RecordSchema schema =
      describe<ChunkAck>("ChunkAck", field("offset", &ChunkAck::offset));
  return schema;
}

namespace vessly::lan {
namespace {

constexpr std::string_view kOffsetKey = "offset";

struct CodeStatus {
  std::string_view code;
  int status;
};
constexpr CodeStatus kCodeStatuses[] = {
    {"EXPIRED", 410},       {"NOT_FOUND", 404},       {"TOO_LARGE", 413},
    {"INVALID_INPUT", 400}, {"TEMPORARY_QUOTA", 503},
};
constexpr int kOtherCodeStatus = 409;
constexpr int kStorageUnavailableStatus = 503;

// One form field decoded: "+" is a space, "%XY" the byte XY; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
               is_hex_digit(text[i + 2])) {
      // Both digits were checked just above, so from_hex has a byte to give. The decoded byte is
      // not read again: "a%2Bb+c" becomes "a+b c", the escaped plus staying a plus.
      out += *from_hex(text.substr(i + 1, 2));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A decimal i64 with an optional sign and at least one digit, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Negative numbers are built downwards, because the smallest 64-bit value has no positive
  // counterpart. "-12" goes 0, -1, -10, -12, and "-9223372036854775808" still fits.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

Result<void> parse_transfer_id(std::string_view id) {
  if (!is_canonical_uuid(id)) return Error(kTextInvalidTransferId);
  return {};
}

int lan_error_status(const Error& error) {
  const std::string& code = error.code_word();
  if (code.empty()) return kStorageUnavailableStatus;
  for (const auto& entry : kCodeStatuses) {
    if (code == entry.code) return entry.status;
  }
  return kOtherCodeStatus;
}

LanErrorBody lan_error_body(const Error& error) {
  LanErrorBody body;
  body.code =
      error.code_word().empty() ? std::string(lan_code::kStorageUnavailable) : error.code_word();
  // "TEMPORARY_QUOTA" (503) is therefore retryable and "EXPIRED" (410) is not.
  body.retryable = lan_error_status(error) >= 500;
  return body;
}

// The flag is set by hand: this answer goes out with 408, which the rule of 500 and above would
// call not retryable.
LanErrorBody progress_timeout_body() {
  return LanErrorBody{std::string(lan_code::kProgressTimeout), true};
}

Result<std::int64_t> parse_offset_query(std::string_view query) {
  std::optional<std::string> value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without a "=", `eq` is npos and the whole pair is the key. Keys are compared after decoding,
    // so "%6Fffset=5" counts as an offset too.
    const std::string key = form_decode(pair.substr(0, eq));
    if (key != kOffsetKey) continue;
    // A second offset is refused even when it repeats the same value.
    if (value) return Error(kTextDuplicateOffset);
    // A bare "offset" gives an empty value, which fails below as invalid rather than missing.
    value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  if (!value) return Error(kTextMissingOffset);
  // An unescaped "+" has become a space by now, so "offset=+5" is refused while "offset=%2B5"
  // reads as 5. A negative number passes: only syntax and range are checked here.
  const auto offset = parse_i64(*value);
  if (!offset) return Error(kTextInvalidOffset);
  return *offset;
}

Result<Receipt> receipt_from_value(const nlohmann::json& value) {
  return json::record_from_value<Receipt>(value);
}

std::string write_receipt(const Receipt& receipt) { return json::write_record(receipt); }
std::string write_identity_reply(const IdentityReply& reply) { return json::write_record(reply); }
std::string write_lan_error_body(const LanErrorBody& body) { return json::write_record(body); }
std::string write_chunk_ack(const ChunkAck& ack) { return json::write_record(ack); }

}  // namespace vessly::lan

#pragma once

// The LAN protocol between two devices of one account: HTTP/1.1 over mutually authenticated
// TLS, every path under "/lan/v1". The records that cross the wire, the error body and its
// statuses, the limits and time limits both sides keep, and the small readers both sides share.
//
//   GET  /lan/v1/identity                          -> {"device_id","protocol"}
//   POST /lan/v1/transfers (a TransferManifest)    -> Receipt
//   GET  /lan/v1/transfers/{id}                    -> Receipt
//   PUT  /lan/v1/transfers/{id}/chunks?offset=N    -> {"offset"}
//   POST /lan/v1/transfers/{id}/complete           -> Receipt
//
// Errors of the receiving side answer {"code","retryable"} with the status of the code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::lan {

inline constexpr std::string_view kLanPathPrefix = "/lan/v1";
inline constexpr std::int64_t kLanProtocolVersion = 1;
// Every JSON body, both ways.
inline constexpr std::string_view kJsonContentType = "application/json";

// Limits.
inline constexpr std::size_t kCreateBodyLimit = 6'100'000;
inline constexpr std::size_t kDefaultBodyLimit = 1'000'000;
inline constexpr std::size_t kMaxChunkBytes = 1'000'000;
inline constexpr std::size_t kMaxReplyBytes = 65'536;
// A request head and each connection's read buffer.
inline constexpr std::size_t kMaxHeadBytes = 16'384;
inline constexpr std::size_t kConnectionSlots = 16;
inline constexpr std::size_t kHandshakeSlots = 4;
inline constexpr std::size_t kReceiverGatePermits = 2;

// Time limits.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
inline constexpr auto kHeaderReadTimeout = std::chrono::seconds(30);
inline constexpr auto kProgressTimeout = std::chrono::seconds(30);
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Code words of the LAN side beyond the temporary store's own.
namespace lan_code {
inline constexpr std::string_view kStorageUnavailable = "STORAGE_UNAVAILABLE";
inline constexpr std::string_view kProgressTimeout = "PROGRESS_TIMEOUT";
inline constexpr std::string_view kPeerUnavailable = "PEER_UNAVAILABLE";
}  // namespace lan_code

inline constexpr char kTextInvalidTransferId[] = "invalid transfer ID";
inline constexpr char kTextMissingOffset[] = "missing field `offset`";
inline constexpr char kTextDuplicateOffset[] = "duplicate field `offset`";
inline constexpr char kTextInvalidOffset[] = "invalid value for `offset`";

// The reply of GET "/lan/v1/identity".
struct IdentityReply {
  std::string device_id;
  std::int64_t protocol = kLanProtocolVersion;

  bool operator==(const IdentityReply&) const = default;
};

// The body of every error the receiving side reports.
struct LanErrorBody {
  std::string code;
  bool retryable = false;

  bool operator==(const LanErrorBody&) const = default;
};

// The reply to an accepted chunk: the stored offset after it.
struct ChunkAck {
  std::int64_t offset = 0;

  bool operator==(const ChunkAck&) const = default;
};

// Accepts `id` only in canonical form (lower case, hyphenated); "invalid transfer ID" otherwise.
Result<void> parse_transfer_id(std::string_view id);

// The status and error body for a failure of a receiving handler: a code word takes its
// status ("INVALID_INPUT" 400, "NOT_FOUND" 404, "EXPIRED" 410, "TOO_LARGE" 413,
// "TEMPORARY_QUOTA" 503, any other word 409); an error without a word is 503
// "STORAGE_UNAVAILABLE". "retryable" when the status is 500 or above.
int lan_error_status(const Error& error);
LanErrorBody lan_error_body(const Error& error);
// 408 {"code":"PROGRESS_TIMEOUT","retryable":true}.
inline constexpr int kProgressTimeoutStatus = 408;
LanErrorBody progress_timeout_body();

// The "offset" of a chunk upload's query, read as a form: pairs split at "&" and "=", "+" a
// space, percent escapes decoded, other keys ignored. The value is a signed decimal 64-bit
// integer (an optional sign, then digits). Missing, given twice or not an integer: an error.
Result<std::int64_t> parse_offset_query(std::string_view query);

// A Receipt from a reply's JSON value: an object with "transfer_id", "status" (strings),
// "offset" (an integer in the signed 64-bit range) and "expires_at" (such an integer, null or
// absent), other keys ignored; or the array of the four values in that order.
Result<Receipt> receipt_from_value(const nlohmann::json& value);

// The compact JSON texts of the records, keys in the order above.
std::string write_receipt(const Receipt& receipt);
std::string write_identity_reply(const IdentityReply& reply);
std::string write_lan_error_body(const LanErrorBody& body);
std::string write_chunk_ack(const ChunkAck& ack);

}  // namespace vessly::lan

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::Receipt>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::IdentityReply>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::LanErrorBody>();
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::lan::ChunkAck>();

#pragma once

// What the temporary store answers about its transfers: the statuses a row can have, the code
// words of its failures, the state reply of one transfer (`Receipt`) and a loadable transfer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/transfer_manifest.hpp"

namespace vessly {

// The texts stored in `transfers.status`. Active: pending, outgoing, completed, pinned (they
// hold a manifest and count toward the quota). Retired tombstones: expired, deleted, saved.
namespace transfer_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kOutgoing = "outgoing";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kPinned = "pinned";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kSaved = "saved";
}  // namespace transfer_status

// The code words of the store's failures (Error::code); database, file and JSON errors carry
// none and pass up with their own text.
namespace store_code {
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kIncomplete = "INCOMPLETE";
inline constexpr std::string_view kExpired = "EXPIRED";
inline constexpr std::string_view kConflict = "CONFLICT";
inline constexpr std::string_view kTemporaryQuota = "TEMPORARY_QUOTA";
inline constexpr std::string_view kInvalidInput = "INVALID_INPUT";
inline constexpr std::string_view kDigestMismatch = "DIGEST_MISMATCH";
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
}  // namespace store_code

// The state of one transfer as the store holds it: the reply to a peer and to the coordinator.
struct Receipt {
  std::string transfer_id;
  std::string status;
  std::int64_t offset = 0;                // payload bytes held
  std::optional<std::int64_t> expires_at;  // Unix seconds; set once completed

  bool operator==(const Receipt&) const = default;
};

// A completed or pinned transfer, ready to be shown, copied or saved.
struct TemporaryTransfer {
  TransferManifest manifest;
  std::optional<std::int64_t> expires_at;
  bool pinned = false;  // held for a permanent save
  std::string route;    // "lan" or "server"
  bool incoming = false;
  std::optional<std::filesystem::path> path;  // payloads/<id>.data; none for a text

  bool operator==(const TemporaryTransfer&) const = default;
};

// A transfer held for a permanent save, with the save request that holds it.
struct PinnedTransfer {
  std::string save_request;
  std::string transfer_id;
  TemporaryTransfer transfer;

  bool operator==(const PinnedTransfer&) const = default;
};

}  // namespace vessly

#pragma once

// The states of a send task, as stored in its row and carried by the task status of an error
// (`Error::status`) that settles it.

#include <string_view>

namespace vessly::task_state {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kWaitingNetwork = "waiting_network";
inline constexpr std::string_view kNeedsLogin = "needs_login";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kCancelled = "cancelled";

}  // namespace vessly::task_state

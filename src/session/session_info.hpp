#pragma once

// `SessionInfo`: what the web interface learns about a signed-in session, from a sign-in or a
// restore. The signed-in runtime keeps the copy it was started with.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_record_fwd.hpp"

namespace vessly::session {

// The warning of a sign-in whose login the credential store did not keep.
inline constexpr std::string_view kTextLoginNotSaved = "未能保存登录状态，下次启动需要重新登录";

struct SessionInfo {
  // The server address of the session, as the saved login holds it.
  std::string server;
  // The signed-in account: the value the server gave for the session's account.
  nlohmann::json user;
  // Whether the saved login is in the credential store.
  bool remembered = false;
  // A warning to show to the user.
  std::optional<std::string> warning;

  bool operator==(const SessionInfo&) const = default;
};

// The compact JSON form: server, user (the value as it is), remembered, warning (null when
// there is none), in that order.
std::string write_session_info(const SessionInfo& info);

}  // namespace vessly::session

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::session::SessionInfo>();

#include "src/session/session_info.hpp"

#include "core/base/json_record.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::session::SessionInfo>() {
  using vessly::session::SessionInfo;
  static const RecordSchema schema = describe<SessionInfo>(
      "SessionInfo", field("server", &SessionInfo::server), field("user", &SessionInfo::user),
      field("remembered", &SessionInfo::remembered), field("warning", &SessionInfo::warning));
  return schema;
}

namespace vessly::session {

std::string write_session_info(const SessionInfo& info) { return json::write_record(info); }

}  // namespace vessly::session

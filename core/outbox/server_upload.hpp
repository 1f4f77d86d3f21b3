#pragma once

// The account server's road for one outbox task: a text goes in one POST of "/items"; a file
// goes through an upload session ("/uploads"), its bytes in chunks of at most 1,000,000 bytes
// that the server acknowledges one by one, then the completion. A file upload always starts
// from the offset the server reports, so an attempt cut short (no network, sign-out, a
// restart) is continued by the next one rather than sent again. Nothing is written locally:
// the task row, the pending copy and the server's upload session stay as they are.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/task_records.hpp"
#include "core/records/item.hpp"

namespace vessly::outbox {

// What the upload answers besides the server client's task statuses.
inline constexpr char kTextNoTemporarySupport[] = "服务器不支持临时发送，请升级服务端";
inline constexpr char kTextBadUploadReply[] = "上传响应无效";
inline constexpr char kTextBadUploadOffset[] = "上传进度无效";
inline constexpr char kTextOffsetBeyondSize[] = "服务器上传进度超出文件大小";
inline constexpr char kTextOffsetMismatch[] = "服务器返回的上传进度不一致";

// The largest chunk, and the time limit of each chunk request (every other request of an
// upload keeps the client's default).
inline constexpr std::int64_t kMaxChunkBytes = 1'000'000;
inline constexpr std::chrono::seconds kChunkTimeout{120};

// Hands `row` to the account server and returns the item the server made for it.
//
// A task that is temporary or has a transfer id first asks "/capabilities" whether the server
// takes temporary transfers (kTextNoTemporarySupport when it does not). A file task's bytes are
// read from its pending copy, chunk by chunk, from the offset the server holds. The item the
// server answers with must carry the task's transfer id (kTextOtherTransferId otherwise).
//
// Failures of the server exchange are task statuses (Error::task_status): the server client's
// mapping of a reply, "waiting_network" with "网络不可用，恢复后自动重试" when no usable reply
// came. Other failures: kTextBadUploadReply (no string "upload_id", or one that cannot be a
// path segment), kTextBadUploadOffset, kTextOffsetBeyondSize, kTextOffsetMismatch, the file
// system's error for a missing, unreadable or short copy, the item reader's error.
//
// `token` ends the upload at its next wait with "CANCELLED" (a request in flight is abandoned
// and its connection closed); the server keeps the chunks it acknowledged. The call owns its
// arguments, so it may run on detached after its caller stopped waiting for it.
boost::asio::awaitable<Result<Item>> upload_to_server(
    Outbox outbox, OutboxTaskRow row, CancellationToken token = CancellationToken::never());

// The server's upload id as one path segment (`api::path_segment`): every byte but A-Z a-z
// 0-9 "-" "_" "~" "." percent-encoded. None for an empty id, "." and "..", which a URL would
// read as a dot segment however they are written.
std::optional<std::string> upload_id_segment(std::string_view upload_id);

}  // namespace vessly::outbox

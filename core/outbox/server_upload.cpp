#include "core/outbox/server_upload.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api/http_client.hpp"
#include "core/api/path_segment.hpp"
#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/file_io.hpp"
#include "core/base/json_record.hpp"
#include "core/outbox/pending_copy.hpp"

namespace vessly::outbox {

namespace {

using nlohmann::json;

constexpr char kCapabilitiesPath[] = "/capabilities";
constexpr char kItemsPath[] = "/items";
constexpr char kUploadsPath[] = "/uploads";
constexpr char kTemporaryTransfersKey[] = "temporary_transfers";
constexpr char kUploadIdKey[] = "upload_id";
constexpr char kOffsetKey[] = "offset";

// A task id that cannot name a pending copy.
constexpr char kInvalidInput[] = "INVALID_INPUT";

json optional_text(const std::optional<std::string>& text) {
  if (!text) return json(nullptr);
  return json(*text);
}

// The title travels only with a transfer: without one the server makes its own.
json title_value(const OutboxTaskRow& row) {
  if (!row.transfer_id) return json(nullptr);
  return json(row.title);
}

json text_item_body(const OutboxTaskRow& row) {
  json body = json::object();
  body["client_request_id"] = row.id;
  body["temporary"] = row.temporary;
  body["text"] = optional_text(row.text);
  body["title"] = title_value(row);
  body["transfer_id"] = optional_text(row.transfer_id);
  return body;
}

json upload_session_body(const OutboxTaskRow& row) {
  json body = json::object();
  body["client_request_id"] = row.id;
  body["filename"] = optional_text(row.filename);
  body["mime"] = optional_text(row.mime);
  body["size_bytes"] = row.size_bytes;
  body["temporary"] = row.temporary;
  body["title"] = title_value(row);
  body["transfer_id"] = optional_text(row.transfer_id);
  return body;
}

Error no_temporary_support() { return Error::status(api::kStateFailed, kTextNoTemporarySupport); }

// The member "offset" as a JSON integer of 0 or more.
std::optional<std::uint64_t> offset_of(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(kOffsetKey);
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The upload session the server opened (or found again) for the task.
struct UploadSession {
  std::string segment;
  std::uint64_t offset = 0;
};

Result<UploadSession> read_upload_session(const json& reply, std::int64_t size_bytes) {
  if (!reply.is_object()) return Error(kTextBadUploadReply);
  const auto id = reply.find(kUploadIdKey);
  if (id == reply.end() || !id->is_string()) return Error(kTextBadUploadReply);
  // The id goes into paths; one that cannot stay a single segment is refused here, before any
  // request carries it.
  auto segment = upload_id_segment(id->get_ref<const std::string&>());
  if (!segment) return Error(kTextBadUploadReply);
  auto offset = offset_of(reply);
  if (!offset) return Error(kTextBadUploadOffset);
  if (size_bytes < 0 || *offset > static_cast<std::uint64_t>(size_bytes)) {
    return Error(kTextOffsetBeyondSize);
  }
  UploadSession session;
  session.segment = std::move(*segment);
  session.offset = *offset;
  return session;
}

// The server's item for the task: a valid item carrying the task's own transfer id.
Result<Item> item_for_task(const json& reply, const OutboxTaskRow& row) {
  auto item = item_from_value(reply);
  if (!item) return item.error();
  if (item->transfer_id != row.transfer_id) return Error(kTextOtherTransferId);
  return item;
}

// ---- The pending copy, read on the blocking pool ----

auto open_copy_job(std::filesystem::path path) {
  return [path = std::move(path)]() { return ReadableFile::open(path); };
}

auto read_chunk_job(std::shared_ptr<ReadableFile> file, std::uint64_t offset, std::size_t length,
                    std::string buffer) {
  return [file = std::move(file), offset, length, buffer = std::move(buffer)]() mutable {
    return file->read_exact(offset, length, std::move(buffer));
  };
}

// The length of the chunk that starts at `offset` of a file of `size` bytes.
std::size_t chunk_length(std::uint64_t offset, std::uint64_t size) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(size - offset, static_cast<std::uint64_t>(kMaxChunkBytes)));
}

// ---- Requests ----

// Whether the server takes temporary transfers.
boost::asio::awaitable<Result<void>> check_capabilities(api::ServerSession session,
                                                        CancellationToken token) {
  auto reply = co_await api::request_json(std::move(session), "GET", kCapabilitiesPath,
                                          std::nullopt, token);
  if (!reply) {
    Error failure = reply.error();
    // A server that does not know the question does not know temporary transfers either.
    const auto& status = failure.task_status();
    if (status && status->state == api::kStateFailed) co_return no_temporary_support();
    co_return failure;
  }
  if (!reply->is_object()) co_return no_temporary_support();
  const auto it = reply->find(kTemporaryTransfersKey);
  if (it == reply->end() || !it->is_boolean() || !it->get<bool>()) {
    co_return no_temporary_support();
  }
  co_return Result<void>();
}

// A chunk request to the upload session, not yet sent.
http::HttpRequest chunk_request(const api::ServerSession& session, const std::string& segment,
                                std::uint64_t offset, std::string bytes) {
  http::HttpRequest request =
      api::build_server_request(session, "PUT", fmt::format("{}/{}?offset={}", kUploadsPath,
                                                            segment, offset));
  request.set_timeout(kChunkTimeout);
  request.set_body(std::move(bytes));
  return request;
}

// The server's answer to a chunk that has been written: the offset it holds afterwards,
// checked to be `expected`, the one the chunk leads to.
boost::asio::awaitable<Result<std::uint64_t>> chunk_reply(http::SentRequest& sent,
                                                          std::uint64_t expected,
                                                          CancellationToken token) {
  Result<http::HttpResponse> reply = co_await api::server_reply(sent, token);
  if (!reply) co_return reply.error();
  Result<std::string> text = co_await api::read_reply_text(*reply);
  if (!text) co_return text.error();
  Result<json> value = api::reply_json_value(*text);
  if (!value) co_return value.error();

  auto held = offset_of(*value);
  if (!held) co_return Error(kTextBadUploadOffset);
  if (*held != expected) co_return Error(kTextOffsetMismatch);
  co_return *held;
}

}  // namespace

std::optional<std::string> upload_id_segment(std::string_view upload_id) {
  return api::path_segment(upload_id);
}

boost::asio::awaitable<Result<Item>> upload_to_server(Outbox outbox, OutboxTaskRow row,
                                                      CancellationToken token) {
  const api::ServerSession session = outbox.session();

  if (row.temporary || row.transfer_id) {
    Result<void> supported = co_await check_capabilities(session, token);
    if (!supported) co_return supported.error();
  }

  if (row.kind == kKindText) {
    json body = text_item_body(row);
    Result<json> reply = co_await api::request_json(session, "POST", kItemsPath,
                                                    std::move(body), token);
    if (!reply) co_return reply.error();
    co_return item_for_task(*reply, row);
  }

  json body = upload_session_body(row);
  Result<json> opened = co_await api::request_json(session, "POST", kUploadsPath, std::move(body),
                                                   token);
  if (!opened) co_return opened.error();
  Result<UploadSession> upload = read_upload_session(*opened, row.size_bytes);
  if (!upload) co_return upload.error();

  auto copy_path = pending_copy_path(outbox.root(), row.id);
  if (!copy_path) co_return Error::code(kInvalidInput);
  auto open_job = open_copy_job(std::move(*copy_path));
  Result<std::shared_ptr<ReadableFile>> copy = co_await outbox.blocking().run(std::move(open_job));
  if (!copy) co_return copy.error();
  if (token.is_cancelled()) co_return cancelled_error();

  // The chunks go one after the other through one buffer, so that one chunk at most is held:
  // once a chunk has been written to the connection its bytes come back, and the next chunk
  // is read into them on the blocking pool while the server handles this one. That read's
  // failure counts only when its turn comes, after this chunk's reply and offset check.
  const auto size = static_cast<std::uint64_t>(row.size_bytes);
  std::uint64_t offset = upload->offset;
  std::string bytes;
  if (offset < size) {
    auto first_job = read_chunk_job(*copy, offset, chunk_length(offset, size), std::string());
    Result<std::string> first = co_await outbox.blocking().run(std::move(first_job));
    if (!first) co_return first.error();
    bytes = std::move(*first);
  }
  while (offset < size) {
    if (token.is_cancelled()) co_return cancelled_error();
    const std::uint64_t next = offset + bytes.size();
    Result<http::SentRequest> sent = co_await api::start_server_request(
        chunk_request(session, upload->segment, offset, std::move(bytes)), token);
    if (!sent) co_return sent.error();

    std::optional<StartedJob<Result<std::string>>> next_read;
    if (next < size) {
      auto job = read_chunk_job(*copy, next, chunk_length(next, size), sent->take_body());
      next_read.emplace(co_await outbox.blocking().start(std::move(job)));
    }
    Result<std::uint64_t> held = co_await chunk_reply(*sent, next, token);
    if (!held) co_return held.error();
    offset = *held;
    if (next_read) {
      Result<std::string> read = co_await next_read->result();
      if (!read) co_return read.error();
      bytes = std::move(*read);
    }
  }

  const std::string complete_path = fmt::format("{}/{}/complete", kUploadsPath, upload->segment);
  Result<json> completed =
      co_await api::request_json(session, "POST", complete_path, json::object(), token);
  if (!completed) co_return completed.error();
  co_return item_for_task(*completed, row);
}

}  // namespace vessly::outbox

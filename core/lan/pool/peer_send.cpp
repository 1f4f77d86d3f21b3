#include "core/lan/pool/peer_send.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/fan_out.hpp"
#include "core/base/async/race.hpp"
#include "core/base/file_io.hpp"
#include "core/lan/transport/protocol.hpp"

namespace vessly::lan {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr char kTextInvalidReceivedOffset[] = "invalid received offset";
constexpr char kTextMissingOutgoingFile[] = "missing outgoing file";
constexpr char kTextOutgoingSizeChanged[] = "outgoing size changed";
constexpr char kTextInvalidPeerOffset[] = "invalid peer offset";
constexpr char kTextPeerOffsetMismatch[] = "peer offset mismatch";

constexpr std::string_view kExpired = "EXPIRED";
constexpr std::string_view kNotFound = "NOT_FOUND";
constexpr std::string_view kTooLarge = "TOO_LARGE";
constexpr std::string_view kKindText = "text";

constexpr char kTransfersPath[] = "/transfers";
constexpr char kOffsetKey[] = "offset";
constexpr char kCompleteBody[] = "{}";

// The peer holds the whole transfer.
bool delivered(std::string_view status) {
  return status == transfer_status::kCompleted || status == transfer_status::kPinned ||
         status == transfer_status::kSaved;
}

// The peer gave the transfer up.
bool given_up(std::string_view status) {
  return status == transfer_status::kExpired || status == transfer_status::kDeleted;
}

Error expired() { return Error::code(std::string(kExpired)); }

// A code the peer answered with, or one decided here; a cancellation is none: the exchange
// was cut off, not answered.
bool answered_with_code(const Error& error) {
  return !error.code_word().empty() && !error.is(kCancelled);
}

// The value of an integer member that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  return it->get<std::int64_t>();
}

// One request whose reply is a receipt.
awaitable<Result<Receipt>> receipt_request(const std::shared_ptr<PoolConnection>& connection,
                                           std::string method, std::string path,
                                           std::optional<std::string> body,
                                           const CancellationToken& token) {
  auto reply =
      co_await connection->request(std::move(method), std::move(path), std::move(body), token);
  if (!reply) co_return reply.error();
  co_return receipt_from_value(*reply);
}

// One chunk of the payload read from `at`, on the blocking pool.
awaitable<Result<std::optional<std::string>>> read_chunk(BlockingPool* blocking,
                                                         std::shared_ptr<ReadableFile> file,
                                                         std::uint64_t at, std::size_t length) {
  auto read_job = [file = std::move(file), at, length] { return file->read_exact(at, length); };
  auto read = co_await blocking->run(std::move(read_job));
  if (!read) co_return read.error();
  if (read->size() > static_cast<std::size_t>(kPeerChunkBytes)) {
    co_return Error::code(std::string(kTooLarge));
  }
  co_return std::optional<std::string>(std::move(*read));
}

// One chunk sent at `offset`, checked against the offset the peer answers; nothing on success.
awaitable<Result<std::optional<std::string>>> put_chunk(std::shared_ptr<PoolConnection> connection,
                                                        std::string chunks_path,
                                                        std::int64_t offset, std::string bytes,
                                                        CancellationToken token) {
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  auto reply = co_await connection->request(
      "PUT", fmt::format("{}?offset={}", chunks_path, offset), std::move(bytes), token);
  if (!reply) co_return reply.error();
  const std::optional<std::int64_t> reported =
      reply->is_object() ? signed_integer(*reply, kOffsetKey) : std::nullopt;
  if (!reported) co_return Error(kTextInvalidPeerOffset);
  if (*reported != end) co_return Error(kTextPeerOffsetMismatch);
  co_return std::optional<std::string>();
}

using ChunkStep = FanOut<Result<std::optional<std::string>>>;

ChunkStep::Make read_step(BlockingPool* blocking, std::shared_ptr<ReadableFile> file,
                          std::int64_t offset, std::int64_t length) {
  return [blocking, file = std::move(file), at = static_cast<std::uint64_t>(offset),
          n = static_cast<std::size_t>(length)](CancellationToken) {
    return read_chunk(blocking, file, at, n);
  };
}

ChunkStep::Make put_step(std::shared_ptr<PoolConnection> connection, std::string chunks_path,
                         std::int64_t offset, std::string bytes) {
  return [connection = std::move(connection), chunks_path = std::move(chunks_path), offset,
          bytes = std::move(bytes)](CancellationToken token) mutable {
    // Made once, when the step starts: the chunk moves on into the request.
    return put_chunk(connection, chunks_path, offset, std::move(bytes), std::move(token));
  };
}

// The payload from `offset` (the peer's) to its end. Each chunk goes out only after the
// answer to the one before; the next chunk is read on the blocking pool while the peer writes
// the current one, so at most two chunks are in memory at a time.
awaitable<Result<void>> send_payload(const std::shared_ptr<PoolConnection>& connection,
                                     const TransferManifest& manifest,
                                     const std::optional<std::filesystem::path>& payload,
                                     std::int64_t offset, BlockingPool& blocking,
                                     const CancellationToken& token) {
  const std::int64_t size = manifest.size_bytes;
  if (offset < 0 || offset > size) co_return Error(kTextInvalidReceivedOffset);
  if (!payload) co_return Error(kTextMissingOutgoingFile);
  auto open_job = [path = *payload] { return ReadableFile::open(path); };
  auto opened = co_await blocking.run(std::move(open_job));
  if (!opened) co_return opened.error();
  std::shared_ptr<ReadableFile> file = std::move(*opened);
  auto length = file->size();
  if (!length) co_return length.error();
  if (*length != size) co_return Error(kTextOutgoingSizeChanged);
  if (offset == size) co_return Result<void>();

  const auto ex = co_await boost::asio::this_coro::executor;
  const std::string chunks_path = fmt::format("{}/{}/chunks", kTransfersPath, manifest.transfer_id);
  auto first = co_await read_chunk(&blocking, file, static_cast<std::uint64_t>(offset),
                                   static_cast<std::size_t>(std::min(size - offset, kPeerChunkBytes)));
  if (!first) co_return first.error();
  std::string chunk = std::move(**first);
  while (offset < size) {
    const std::int64_t next = offset + static_cast<std::int64_t>(chunk.size());
    ChunkStep step(ex, 2, token);
    const std::size_t put_index = step.add(put_step(connection, chunks_path, offset, std::move(chunk)));
    if (next < size) step.add(read_step(&blocking, file, next, std::min(size - next, kPeerChunkBytes)));
    std::optional<std::string> ahead;
    std::optional<Error> read_failure;
    for (;;) {
      auto done = co_await step.next();
      if (!done) co_return done.error();
      if (!*done) break;
      Result<std::optional<std::string>>& value = (*done)->value;
      if ((*done)->index == put_index) {
        // The chunk's own failure comes first, whatever became of the read ahead.
        if (!value) co_return value.error();
      } else if (!value) {
        read_failure = value.error();
      } else {
        ahead = std::move(*value);
      }
    }
    if (read_failure) co_return *read_failure;
    offset = next;
    if (ahead) chunk = std::move(*ahead);
  }
  co_return Result<void>();
}

// The exchange on the leased connection: status, create, chunks, complete.
awaitable<Result<Receipt>> run_transfer(std::shared_ptr<PoolConnection> connection,
                                        TransferManifest manifest,
                                        std::optional<std::filesystem::path> payload,
                                        BlockingPool* blocking, CancellationToken token) {
  if (auto valid = validate_transfer_manifest(manifest); !valid) co_return valid.error();
  if (auto id = parse_transfer_id(manifest.transfer_id); !id) co_return id.error();
  const std::string transfer_path = fmt::format("{}/{}", kTransfersPath, manifest.transfer_id);

  // What the peer knows of the transfer: only a transfer it gave up ends the call here.
  auto known = co_await receipt_request(connection, "GET", transfer_path, std::nullopt, token);
  if (known) {
    if (given_up(known->status)) co_return expired();
  } else if (!known.error().is(kNotFound)) {
    co_return known.error();
  }

  // The create answers new and known transfers alike, with the offset the peer holds.
  auto created = co_await receipt_request(connection, "POST", kTransfersPath,
                                          write_transfer_manifest(manifest), token);
  if (!created) co_return created.error();
  if (delivered(created->status)) co_return *created;
  if (created->status != transfer_status::kPending) co_return expired();

  // A text travels whole inside its manifest.
  if (manifest.kind != kKindText) {
    auto sent =
        co_await send_payload(connection, manifest, payload, created->offset, *blocking, token);
    if (!sent) co_return sent.error();
  }

  auto completed = co_await receipt_request(connection, "POST", transfer_path + "/complete",
                                            std::string(kCompleteBody), token);
  if (!completed) co_return completed.error();
  if (!delivered(completed->status)) co_return expired();
  co_return *completed;
}

}  // namespace

awaitable<Result<Receipt>> send_transfer_to_peer(std::shared_ptr<ConnectionPool> pool,
                                                 std::vector<LanRoute> routes,
                                                 TransferManifest manifest,
                                                 std::optional<std::filesystem::path> payload,
                                                 CancellationToken token) {
  if (auto valid = validate_transfer_manifest(manifest); !valid) co_return valid.error();
  if (routes.empty()) co_return Error(kTextNoLanEndpoint);
  const std::string& device_id = routes.front().device_id;
  for (const auto& route : routes) {
    if (route.device_id != device_id) co_return Error(kTextDifferentLanDevices);
  }

  auto registered = pool->register_peer(routes.front());
  if (!registered) co_return registered.error();
  std::shared_ptr<PeerEntry> entry = std::move(*registered);
  const ConnectionPlace place =
      manifest.kind == kKindText ? ConnectionPlace::text : ConnectionPlace::file;
  auto leased = co_await pool->lease(entry, place, std::move(routes), token);
  if (!leased) co_return leased.error();
  std::unique_ptr<PoolLease> lease = std::move(*leased);

  // The pool's, the entry's and the caller's cancellation all end the exchange at once; the
  // exchange that lost stops at its next wait, its request in flight closing the connection.
  const CancellationToken either = token.child();
  const CancelRegistration with_entry = forward_cancellation(entry->token, either);
  auto transfer = race_biased(either, [connection = lease->connection(), manifest, payload,
                                       blocking = pool->services().blocking](CancellationToken t) {
    return run_transfer(connection, manifest, payload, blocking, std::move(t));
  });
  Result<Receipt> result = co_await std::move(transfer);

  if (result || answered_with_code(result.error())) {
    // The connection itself is sound: it goes back to the slot while usable.
    check_leased_connection(*lease);
  } else {
    const bool cancelled =
        token.is_cancelled() || pool->token().is_cancelled() || entry->token.is_cancelled();
    pool->set_pool_problem(cancelled ? pool_problem::kCancelled : pool_problem::kRequest);
  }
  lease.reset();
  co_return result;
}

}  // namespace vessly::lan

#include "core/outbox/outbox_pass.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/server_session.hpp"
#include "core/base/async/race.hpp"
#include "core/base/sha256.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/delivery.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/pending_copy.hpp"
#include "core/outbox/server_upload.hpp"

namespace vessly::outbox {

namespace {

using db::Connection;
using db::Statement;
using db::Value;

// Statements, as they are sent.
constexpr const char* kSelectLane =
    "SELECT id,kind,text,filename,mime,size_bytes,transfer_id,temporary,title,sha256 FROM tasks "
    "WHERE state IN ('pending','uploading','waiting_network') AND (kind='text')=? ORDER BY rowid";
constexpr const char* kMarkUploading =
    "UPDATE tasks SET state='uploading',error=NULL WHERE id=? AND state IN "
    "('pending','uploading','waiting_network')";
constexpr const char* kStoreDigest =
    "UPDATE tasks SET sha256=? WHERE id=? AND state NOT IN ('sent','cancelled')";
constexpr const char* kClearExpired =
    "UPDATE tasks SET text=NULL,filename=NULL,mime=NULL,sha256=NULL,title='临时内容已过期' "
    "WHERE id=?";
constexpr const char* kStoreOutcome =
    "UPDATE tasks SET state=?,error=? WHERE id=? AND state!='cancelled'";

constexpr std::string_view kImagePrefix = "image/";
constexpr char kKindImage[] = "image";
// A task id that cannot name a pending copy.
constexpr char kInvalidInput[] = "INVALID_INPUT";

// ---- Jobs, made outside the coroutines (g++ 12 miscompiles a capturing lambda or a braced
// list beside a co_await) ----

auto lane_rows_job(bool texts) {
  return [texts](Connection& c) -> Result<std::vector<OutboxTaskRow>> {
    std::vector<OutboxTaskRow> rows;
    std::vector<Value> params;
    params.emplace_back(static_cast<std::int64_t>(texts ? 1 : 0));
    auto r = c.query(kSelectLane, params, [&](Statement& row) { rows.push_back(read_task_row(row)); });
    if (!r) return r.error();
    return rows;
  };
}

auto mark_uploading_job(std::string id) {
  return [id = std::move(id)](Connection& c) {
    std::vector<Value> params;
    params.emplace_back(id);
    return c.execute(kMarkUploading, params);
  };
}

auto store_digest_job(std::string digest, std::string id) {
  return [digest = std::move(digest), id = std::move(id)](Connection& c) {
    std::vector<Value> params;
    params.emplace_back(digest);
    params.emplace_back(id);
    return c.execute(kStoreDigest, params);
  };
}

auto clear_expired_job(std::string id) {
  return [id = std::move(id)](Connection& c) {
    std::vector<Value> params;
    params.emplace_back(id);
    return c.execute(kClearExpired, params);
  };
}

auto store_outcome_job(std::string state, std::string text, std::string id) {
  return [state = std::move(state), text = std::move(text), id = std::move(id)](Connection& c) {
    std::vector<Value> params;
    params.emplace_back(state);
    params.emplace_back(text);
    params.emplace_back(id);
    return c.execute(kStoreOutcome, params);
  };
}

// The lower-case hexadecimal SHA-256 of a pending copy, read to its end through one buffer.
Result<std::string> hash_copy(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  std::string buffer(kDigestBufferBytes, '\0');
  Sha256 digest;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error failure = last_os_error();
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.finish_hex();
}

auto hash_copy_job(std::filesystem::path path) {
  return [path = std::move(path)] { return hash_copy(path); };
}

auto remove_copy_job(std::filesystem::path path) {
  return [path = std::move(path)] { remove_pending_copy(path); };
}

// Drops the pending copy of `id`, whatever becomes of the removal.
boost::asio::awaitable<void> discard_copy(Outbox outbox, std::string id) {
  auto path = pending_copy_path(outbox.root(), id);
  if (!path) co_return;
  auto job = remove_copy_job(std::move(*path));
  (void)co_await outbox.blocking().run(std::move(job));
}

// The task's own upload to the account server, for a delivery that no LAN device took.
ServerUpload task_upload(Outbox outbox, OutboxTaskRow row) {
  return [outbox = std::move(outbox), row = std::move(row)](CancellationToken token) {
    return upload_to_server(outbox, row, std::move(token));
  };
}

// The coordinator's delivery, the default road of temporary tasks.
boost::asio::awaitable<Result<void>> deliver_through_coordinator(
    std::shared_ptr<Coordinator> coordinator, TransferManifest manifest,
    std::optional<std::filesystem::path> payload, Outbox outbox, OutboxTaskRow row,
    CancellationToken attempt) {
  DeliverySender sender;
  sender.blocking = &outbox.blocking();
  sender.clock = &outbox.clock();
  sender.upload = task_upload(std::move(outbox), std::move(row));
  co_return co_await deliver_transfer(std::move(coordinator), std::move(manifest),
                                      std::move(payload), std::move(sender), std::move(attempt));
}

// ---- One send attempt ----

// The digest and size a temporary task's manifest carries. A pending copy is hashed once and
// its digest kept in the row.
struct Content {
  std::string sha256;
  std::int64_t size_bytes = 0;
};

boost::asio::awaitable<Result<Content>> content_digest(Outbox outbox, const OutboxTaskRow& row) {
  Content content;
  if (row.text) {
    content.sha256 = sha256_hex(*row.text);
    content.size_bytes = static_cast<std::int64_t>(row.text->size());
    co_return content;
  }
  content.size_bytes = row.size_bytes;
  if (row.sha256) {
    content.sha256 = *row.sha256;
    co_return content;
  }
  auto path = pending_copy_path(outbox.root(), row.id);
  if (!path) co_return Error::code(kInvalidInput);
  auto hash = hash_copy_job(std::move(*path));
  Result<std::string> digest = co_await outbox.blocking().run(std::move(hash));
  if (!digest) co_return digest.error();
  auto store = store_digest_job(*digest, row.id);
  auto stored = co_await outbox.pool().run(std::move(store));
  if (!stored) co_return stored.error();
  content.sha256 = std::move(*digest);
  co_return content;
}

// The upload of a permanent task (and of a temporary one while no coordinator is attached). A
// saved item's upload stores the item's permanent form with the coordinator.
boost::asio::awaitable<Result<void>> send_to_server(Outbox outbox, OutboxTaskRow row,
                                                    CancellationToken token) {
  Result<Item> item = co_await upload_to_server(outbox, row, token);
  if (!item) co_return item.error();
  if (row.transfer_id) {
    auto access = co_await outbox.coordinator().read();
    if (access.coordinator) {
      Result<bool> stored = co_await access.coordinator->store_saved_result(std::move(*item), true);
      if (!stored) co_return stored.error();
    }
  }
  co_return Result<void>();
}

// Sends one task. Everything it uses is its own: when a cancellation wins the race it runs on
// detached until its next wait, where `token` (cancelled by then) stops it.
boost::asio::awaitable<Result<void>> send_attempt(Outbox outbox, OutboxTaskRow row,
                                                  TransferDelivery deliver,
                                                  CancellationToken token) {
  if (!row.temporary) co_return co_await send_to_server(std::move(outbox), std::move(row), token);

  std::shared_ptr<Coordinator> coordinator;
  {
    auto access = co_await outbox.coordinator().read();
    coordinator = access.coordinator;
  }
  if (!coordinator) co_return co_await send_to_server(std::move(outbox), std::move(row), token);

  Result<Content> content = co_await content_digest(outbox, row);
  if (!content) co_return content.error();
  if (!row.transfer_id) co_return Error(kTextNoTransferId);

  TransferManifest manifest;
  manifest.transfer_id = *row.transfer_id;
  manifest.kind = transfer_kind(row);
  manifest.title = row.title;
  manifest.text = row.text;
  manifest.filename = row.filename;
  manifest.mime = row.mime;
  manifest.size_bytes = content->size_bytes;
  manifest.sha256 = std::move(content->sha256);

  std::optional<std::filesystem::path> payload;
  if (manifest.kind != kKindText) {
    payload = pending_copy_path(outbox.root(), row.id);
    if (!payload) co_return Error::code(kInvalidInput);
  }
  co_return co_await deliver(std::move(coordinator), std::move(manifest), std::move(payload),
                             std::move(outbox), std::move(row), std::move(token));
}

// ---- Storing an outcome ----

struct Classified {
  std::string state;
  std::string text;
};

Classified classify(const Error& error) {
  Classified c;
  if (const auto& status = error.task_status()) {
    c.state = status->state;
    c.text = status->message;
  } else if (error.text() == kCodeExpired) {
    c.state = std::string(task_state::kExpired);
    c.text = kCodeExpired;
  } else {
    c.state = std::string(task_state::kFailed);
    c.text = error.text();
  }
  return c;
}

// Stores the failure of a send and returns the state it stored. A temporary task that expired
// first loses its content: its local transfer is deleted, its delivery settled, its content
// columns cleared and its pending copy removed.
boost::asio::awaitable<Result<std::string>> store_failure(Outbox outbox, const OutboxTaskRow& row,
                                                          Error error) {
  Classified outcome = classify(error);
  if (outcome.state == task_state::kExpired && row.temporary) {
    {
      auto access = co_await outbox.coordinator().read();
      if (access.coordinator && row.transfer_id) {
        Result<void> deleted =
            co_await access.coordinator->temporary().mark_transfer_deleted(*row.transfer_id);
        if (!deleted) co_return deleted.error();
        Result<void> settled = co_await access.coordinator->settle_delivery(*row.transfer_id);
        if (!settled) co_return settled.error();
      }
    }
    auto clear = clear_expired_job(row.id);
    auto cleared = co_await outbox.pool().run(std::move(clear));
    if (!cleared) co_return cleared.error();
    co_await discard_copy(outbox, row.id);
  }
  auto store = store_outcome_job(outcome.state, outcome.text, row.id);
  auto stored = co_await outbox.pool().run(std::move(store));
  if (!stored) co_return stored.error();
  co_return std::move(outcome.state);
}

// The entry of one send in `send_state`: removed however the send ends, and its token
// cancelled then, so that an attempt still running on detached stops at its next wait.
class SendEntry {
 public:
  SendEntry(SendState& sends, std::string id, CancellationToken token)
      : sends_(sends), id_(std::move(id)), token_(std::move(token)) {
    sends_.insert(id_, token_);
  }
  SendEntry(const SendEntry&) = delete;
  SendEntry& operator=(const SendEntry&) = delete;
  ~SendEntry() { end(); }

  void end() {
    if (ended_) return;
    ended_ = true;
    sends_.remove(id_);
    token_.cancel();
  }

 private:
  SendState& sends_;
  std::string id_;
  CancellationToken token_;
  bool ended_ = false;
};

bool ends_pass(std::string_view state) {
  return state == task_state::kWaitingNetwork || state == task_state::kNeedsLogin;
}

// ---- The pass ----

boost::asio::awaitable<Result<void>> run_outbox_pass(Outbox outbox, bool texts,
                                                     TransferDelivery deliver) {
  if (outbox.cancel().is_cancelled()) co_return Result<void>();

  // Tasks queued from here on wait for the next pass.
  auto query = lane_rows_job(texts);
  Result<std::vector<OutboxTaskRow>> rows = co_await outbox.pool().run(std::move(query));
  if (!rows) co_return rows.error();

  for (OutboxTaskRow& row : *rows) {
    if (outbox.cancel().is_cancelled()) co_return Result<void>();

    CancellationToken send_token = outbox.cancel().child();
    SendEntry entry(outbox.send_state(), row.id, send_token);

    auto take = mark_uploading_job(row.id);
    Result<std::int64_t> taken = co_await outbox.pool().run(std::move(take));
    if (!taken) co_return taken.error();
    // Cancelled or finished since the query.
    if (*taken == 0) continue;

    // The tokens are looked at before the attempt every time the race wakes: sign-out first,
    // then the task's own cancellation (which sign-out implies).
    auto attempt = send_attempt(outbox, row, deliver, send_token);
    Result<void> outcome = co_await race_biased(send_token, std::move(attempt));
    if (outbox.cancel().is_cancelled()) {
      outcome = Error::status(api::kStateWaitingNetwork, kTextSignedOutKept);
    } else if (send_token.is_cancelled()) {
      outcome = Error::status(api::kStateWaitingNetwork, kTextSendCancelled);
    }
    entry.end();

    if (outcome) {
      Result<void> sent = co_await mark_task_sent(outbox, row.id);
      if (!sent) co_return sent.error();
      if (row.transfer_id) {
        auto access = co_await outbox.coordinator().read();
        if (access.coordinator) {
          Result<void> settled = co_await access.coordinator->settle_delivery(*row.transfer_id);
          if (!settled) co_return settled.error();
        }
      }
      continue;
    }

    Result<std::string> stored = co_await store_failure(outbox, row, outcome.error());
    if (!stored) co_return stored.error();
    // The network, the server or the session is away: the later tasks wait for a later pass.
    if (ends_pass(*stored)) co_return Result<void>();
  }
  co_return Result<void>();
}

TransferDelivery delivery_of(PassOptions& options) {
  if (options.deliver) return std::move(options.deliver);
  return &deliver_through_coordinator;
}

}  // namespace

std::string transfer_kind(const OutboxTaskRow& row) {
  if (row.kind == kKindText) return std::string(kKindText);
  if (row.mime && std::string_view(*row.mime).substr(0, kImagePrefix.size()) == kImagePrefix) {
    return kKindImage;
  }
  return std::string(kKindFile);
}

boost::asio::awaitable<Result<void>> run_text_lane(Outbox outbox, PassOptions options) {
  auto lane = outbox.text_lane().try_lock();
  if (!lane) co_return Result<void>();
  TransferDelivery deliver = delivery_of(options);
  Result<void> pass = co_await run_outbox_pass(outbox, true, std::move(deliver));
  lane->unlock();
  co_return pass;
}

boost::asio::awaitable<Result<void>> process_outbox(Outbox outbox, PassOptions options) {
  TransferDelivery deliver = delivery_of(options);
  PassOptions text_options;
  text_options.deliver = deliver;
  Result<void> texts = co_await run_text_lane(outbox, std::move(text_options));
  if (!texts) co_return texts.error();
  auto lane = outbox.file_lane().try_lock();
  if (!lane) co_return Result<void>();
  Result<void> pass = co_await run_outbox_pass(outbox, false, std::move(deliver));
  lane->unlock();
  co_return pass;
}

}  // namespace vessly::outbox

#include "core/coordinator/delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async/blocking.hpp"
#include "core/base/async/race.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/file_io.hpp"
#include "core/db/sqlite.hpp"
#include "core/lan/routing/peer_snapshot.hpp"
#include "core/records/task_state.hpp"
#include "core/temporary/payload_files.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly {
namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;

constexpr const char* kMarkOutgoing =
    "UPDATE transfers SET status='outgoing',incoming=0 WHERE id=? AND status IN "
    "('pending','outgoing')";
constexpr const char* kMarkStaged =
    "UPDATE transfers SET offset=? WHERE id=? AND status='outgoing'";
constexpr const char* kInsertFailedDelivery = "INSERT OR IGNORE INTO failed_deliveries VALUES(?,?)";

constexpr std::string_view kKindText = "text";

Error store_error(std::string_view code) { return Error::code(std::string(code)); }

Error waiting(const char* message) {
  return Error::status(std::string(task_state::kWaitingNetwork), message);
}

// One statement whose count of changed rows does not matter.
Result<void> execute_job(const char* sql, std::vector<db::Value> params, db::Connection& conn) {
  auto changed = conn.execute(sql, params);
  if (!changed) return changed.error();
  return {};
}

Result<void> link_payload(const fs::path& payload, const fs::path& part) {
  if (::linkat(AT_FDCWD, payload.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return last_os_error();
  }
  return {};
}

// The payload copied block by block into a new `part`; a payload that turns out longer or
// shorter than its declared size fails the copy.
Result<void> copy_payload(const fs::path& payload, const fs::path& part, std::int64_t size_bytes) {
  FileDescriptor in(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return last_os_error();
  FileDescriptor out(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return last_os_error();
  std::vector<char> buffer(kStagingBlockBytes);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    total += n;
    if (total > size_bytes) return store_error(store_code::kTooLarge);
    if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !w) {
      return w.error();
    }
  }
  if (total != size_bytes) return store_error(store_code::kIncomplete);
  if (::fsync(out.get()) != 0) return last_os_error();
  if (auto closed = out.close(); !closed) return closed.error();
  return in.close();
}

Result<void> flush_file(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  return fd.close();
}

// The file work of staging, on the blocking pool: the payload's size checked, the part file
// made anew as a link of the payload (a copy when linking fails), flushed, and its directory
// flushed, so that the staged file and its name are durable before the row counts it.
Result<void> stage_payload_job(fs::path payload, fs::path part, std::int64_t size_bytes,
                               StagingFiles files) {
  struct stat st {};
  if (::stat(payload.c_str(), &st) != 0) return last_os_error();
  if (static_cast<std::int64_t>(st.st_size) != size_bytes) {
    return store_error(store_code::kIncomplete);
  }
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return last_os_error();
  Result<void> linked = files.link ? files.link(payload, part) : link_payload(payload, part);
  if (!linked) {
    if (auto copied = copy_payload(payload, part, size_bytes); !copied) return copied.error();
  }
  if (auto flushed = flush_file(part); !flushed) return flushed.error();
  const fs::path dir = part.parent_path();
  return files.sync_directory ? files.sync_directory(dir) : sync_directory(dir);
}

awaitable<Result<void>> run_on_transfers(LockedStore& store, const char* sql,
                                         std::vector<db::Value> params) {
  auto job = std::bind_front(&execute_job, sql, std::move(params));
  co_return co_await store.pool().run(std::move(job));
}

// Registers the transfer and stages its payload under one holding of the store lock. A
// transfer that the store holds in any state but pending or outgoing (a tombstone, a finished
// copy) is left as it is.
awaitable<Result<void>> stage_outgoing_transfer(TemporaryStore& temporary,
                                                const TransferManifest& manifest,
                                                const std::optional<fs::path>& payload,
                                                BlockingPool& blocking, const StagingFiles& files,
                                                const CancellationToken& attempt) {
  auto receipt = co_await temporary.register_transfer(manifest, attempt);
  if (!receipt) co_return receipt.error();
  if (receipt->status != transfer_status::kPending &&
      receipt->status != transfer_status::kOutgoing) {
    co_return Result<void>();
  }

  auto held = co_await temporary.lock(attempt);
  if (!held) co_return held.error();
  LockedStore& store = *held;

  std::vector<db::Value> outgoing;
  outgoing.emplace_back(manifest.transfer_id);
  auto marked = co_await run_on_transfers(store, kMarkOutgoing, std::move(outgoing));
  if (!marked) co_return marked.error();

  const bool needs_staging = manifest.kind != kKindText && receipt->offset != manifest.size_bytes;
  if (needs_staging) {
    if (!payload) co_return store_error(store_code::kIncomplete);
    auto part = payload_dir(temporary.data_root(), manifest.transfer_id, kPartExtension);
    if (!part) co_return part.error();
    auto job = std::bind_front(&stage_payload_job, *payload, *part, manifest.size_bytes, files);
    auto staged = co_await blocking.run(std::move(job));
    if (!staged) co_return staged.error();

    std::vector<db::Value> offset;
    offset.emplace_back(manifest.size_bytes);
    offset.emplace_back(manifest.transfer_id);
    auto counted = co_await run_on_transfers(store, kMarkStaged, std::move(offset));
    if (!counted) co_return counted.error();
  }

  auto read = co_await store.read_transfer_receipt(manifest.transfer_id);
  if (!read) co_return read.error();
  co_return Result<void>();
}

awaitable<Result<void>> insert_failed_delivery(std::shared_ptr<Coordinator> coordinator,
                                               std::string transfer_id, std::string device_id) {
  std::vector<db::Value> params;
  params.emplace_back(std::move(transfer_id));
  params.emplace_back(std::move(device_id));
  auto job = std::bind_front(&execute_job, kInsertFailedDelivery, std::move(params));
  co_return co_await coordinator->pool().run(std::move(job));
}

// The candidate collection as the race runs it: on the link, but under the race's own token,
// so that a collection that lost (or whose delivery went away) stops its search at once.
std::function<awaitable<Result<std::vector<lan::LanPeerCandidate>>>(CancellationToken)> collect_job(
    lan::LanLink link, Clock& clock) {
  return [link = std::move(link), &clock](CancellationToken token) {
    lan::LanLink scoped = link;
    scoped.token = std::move(token);
    return lan::collect_lan_peers(std::move(scoped), clock);
  };
}

}  // namespace

awaitable<Result<void>> deliver_transfer(std::shared_ptr<Coordinator> coordinator,
                                         TransferManifest manifest,
                                         std::optional<std::filesystem::path> payload,
                                         DeliverySender sender, CancellationToken attempt,
                                         DeliveryHooks hooks) {
  if (coordinator->token().is_cancelled()) co_return cancelled_error();

  // An attempt that was acknowledged before is not sent again; its local copy is finished.
  auto first = co_await coordinator->delivery_route(manifest.transfer_id);
  if (!first) co_return first.error();
  if (*first) {
    co_return co_await coordinator->retire_outgoing_transfer(
        (*first)->expires_at, manifest.transfer_id, std::move((*first)->route));
  }

  auto staged = co_await stage_outgoing_transfer(coordinator->temporary(), manifest, payload,
                                                 *sender.blocking, hooks.files, attempt);
  if (!staged) {
    if (staged.error().is(store_code::kTemporaryQuota)) co_return waiting(kTextTemporaryQuotaFull);
    co_return staged.error();
  }

  std::optional<lan::LanLink> link = co_await coordinator->lan_link();
  CancellationToken delivery_token = coordinator->token();
  if (link) delivery_token = link->token;
  // The work below also stops when the caller gives this attempt up; only the delivery's own
  // token means that the LAN side changed under it.
  const CancellationToken token = delivery_token.child();
  const CancelRegistration follow_attempt = forward_cancellation(attempt, token);

  std::vector<lan::LanPeerCandidate> candidates;
  if (link) {
    auto job = collect_job(*link, *sender.clock);
    auto collected = co_await race_biased(token, std::move(job));
    if (!collected) {
      if (delivery_token.is_cancelled()) co_return waiting(kTextLanReconfigured);
      if (token.is_cancelled()) co_return cancelled_error();
      co_return collected.error();
    }
    candidates = std::move(*collected);
  }

  auto record_failure = std::make_shared<RecordFailure>();
  auto routed = co_await route_transfer(std::move(candidates), link, manifest, payload,
                                        coordinator, std::move(sender.upload), token,
                                        record_failure);
  if (!routed) {
    if (delivery_token.is_cancelled()) co_return waiting(kTextLanReconfigured);
    co_return routed.error();
  }

  for (const auto& device_id : routed->failed) {
    auto inserted = co_await insert_failed_delivery(coordinator, manifest.transfer_id, device_id);
    if (!inserted) co_return inserted.error();
  }

  auto behind = co_await record_failure->take();
  if (behind) co_return waiting(kTextDeliveredRecordBehind);
  co_return Result<void>();
}

}  // namespace vessly

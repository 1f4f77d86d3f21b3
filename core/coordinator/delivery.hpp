#pragma once

// Sending one temporary item (a text, a file or an image) to the user's other devices: the
// coordinator's entry for every temporary task that an outbox pass takes up, also when it takes
// one up again after a waiting state. One call skips everything once an earlier attempt was
// acknowledged; otherwise it registers the transfer in the temporary store as this device's
// own, stages the payload there as the local copy of the item, collects the LAN candidates,
// routes the transfer by the LAN or the account server, records the devices that failed, and
// turns the outcomes worth a later retry into waiting task statuses.
//
// Staging. The payload (the outbox's pending copy) becomes `payloads/<id>.part` by a hard link,
// or by a copy in blocks of 1,000,000 bytes when the link fails (another file system). The
// staged file and the `payloads` directory are on stable storage before the row's offset says
// that the whole payload is staged, so a power loss never leaves a staged row without its file.
// A staged payload is not staged again; a partial one is redone from the start.
//
// Locks. The store lock is held from the row's first update to the receipt read after staging,
// with the file work done on the blocking pool meanwhile; never while the LAN link is read or
// the routing runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/routing.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly {

// The waiting messages of a delivery (task state "waiting_network").
inline constexpr char kTextTemporaryQuotaFull[] = "本机临时空间已满，清理或过期后自动重试";
inline constexpr char kTextLanReconfigured[] = "局域网配置已更新，稍后自动重试";
inline constexpr char kTextDeliveredRecordBehind[] = "内容已送达，本机记录暂不可写；恢复后自动处理";

// A payload that has to be copied is read and written in blocks of this size, through one
// buffer.
inline constexpr std::size_t kStagingBlockBytes = 1'000'000;

// The file steps of staging that a test may replace; each empty one is the real system call.
struct StagingFiles {
  // Makes `part` a hard link of `payload` (links in `payload` followed); an error makes the
  // staging copy instead.
  std::function<Result<void>(const std::filesystem::path& payload,
                             const std::filesystem::path& part)>
      link;
  // Flushes the directory `dir` to stable storage.
  std::function<Result<void>(const std::filesystem::path& dir)> sync_directory;
};

// What the sender of a task hands its delivery besides the transfer.
struct DeliverySender {
  // The task's upload to the account server, for when no LAN device takes the transfer.
  ServerUpload upload;
  // The sender's blocking pool (the staging's file work) and clock (the LAN peer snapshot's
  // deadline); both outlive the delivery.
  BlockingPool* blocking = nullptr;
  Clock* clock = nullptr;
};

// What a delivery may be given besides its arguments.
struct DeliveryHooks {
  StagingFiles files;
};

// Delivers the temporary transfer `manifest`; `payload` is the sender's pending copy for a file
// or image, none for a text; `sender` gives the server upload, the blocking pool and the clock.
//
// Results: success once some device or the server took it (or an earlier attempt had been
// acknowledged, whose local copy is then only finished). "CANCELLED" when the coordinator's
// token is already cancelled. Task statuses "waiting_network" with kTextTemporaryQuotaFull
// (the store's quota refused the transfer), kTextLanReconfigured (the LAN link's token, or the
// coordinator's without a link, fired while collecting candidates or routing) and
// kTextDeliveredRecordBehind (a device took it but a local record failed). Every other error
// as it comes: the store's codes ("INVALID_INPUT", "CONFLICT", "INCOMPLETE" for a payload
// missing or of another size, "TOO_LARGE" for one that grew while copied, "EXPIRED" when no
// device took it and one reported it expired), the server upload's status or error, file and
// database errors.
//
// `attempt` is the caller's token for this attempt: when it fires the delivery ends at its next
// wait with "CANCELLED" (and stops its LAN deliveries and upload); rows, files and records
// written so far stay for the next attempt.
boost::asio::awaitable<Result<void>> deliver_transfer(
    std::shared_ptr<Coordinator> coordinator, TransferManifest manifest,
    std::optional<std::filesystem::path> payload, DeliverySender sender,
    CancellationToken attempt = CancellationToken::never(), DeliveryHooks hooks = DeliveryHooks());

}  // namespace vessly

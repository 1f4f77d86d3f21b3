#pragma once

// Sending what the outbox holds. A pass works one lane: the text lane (tasks of kind "text") or
// the file lane (everything else). It takes the lane's waiting tasks in the order they were
// queued, marks each "uploading", sends it and stores the outcome in its row, so that a large
// file in the file lane never holds up a text. A permanent task goes to the account server; a
// temporary one to the delivery coordinator (LAN peers first, then the server), or straight to
// the server while no coordinator is attached.
//
// Lanes. A pass holds its lane's lock from start to end, taken by try-lock: a starter that finds
// the lane busy returns at once with success and sends nothing (the pass that holds it, or the
// next one, sends its tasks). The two lanes run side by side.
//
// Cancellation. Each send runs under a token of its own, a child of the outbox's `cancel`, kept
// in `send_state` while it runs. Sign-out (the outbox's `cancel`) ends the send at once and
// stores "waiting_network" with kTextSignedOutKept; cancelling the task ends it with nothing
// stored over the cancelled row. Either way the pass ends, and the outcome of the task in
// flight is still stored (the database pool stays open after a stop).
//
// Outcomes. Success marks the task sent (and settles its delivery). A task status is stored as
// it is, and "waiting_network" or "needs_login" ends the pass, leaving the later tasks for a
// later one. An error "EXPIRED" expires the task (a temporary task's content, local transfer
// and pending copy are cleared and its delivery settled); any other error fails it with its
// text. A database error ends the pass with that error, leaving the current task "uploading".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/task_records.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly {
class Coordinator;
}

namespace vessly::outbox {

// What a pass stores in a task's `error`.
inline constexpr char kTextSignedOutKept[] = "账号已退出，任务保留至下次登录";
inline constexpr char kTextSendCancelled[] = "发送已取消";
inline constexpr char kTextNoTransferId[] = "缺少传输标识";
// The error that expires a task instead of failing it (the store's and the coordinator's code).
inline constexpr char kCodeExpired[] = "EXPIRED";

// Pending copies are hashed through one buffer of this size.
inline constexpr std::size_t kDigestBufferBytes = 1'000'000;

// The delivery of one temporary task: the coordinator, its manifest, the payload (the pending
// copy for a file or an image, none for a text), the outbox and row for the server road, and
// the attempt's token. It must own what it uses: a send that lost to a cancellation runs on
// detached until its next wait.
using TransferDelivery = std::function<boost::asio::awaitable<Result<void>>(
    std::shared_ptr<Coordinator> coordinator, TransferManifest manifest,
    std::optional<std::filesystem::path> payload, Outbox outbox, OutboxTaskRow row,
    CancellationToken attempt)>;

struct PassOptions {
  // How temporary tasks are delivered; empty: the coordinator's `deliver_transfer`.
  TransferDelivery deliver;
};

// The text lane, then the file lane. The text lane's error is returned at once (the file lane is
// then not tried); a busy lane is skipped.
boost::asio::awaitable<Result<void>> process_outbox(Outbox outbox, PassOptions options = {});

// One pass of the text lane, unless one is running already.
boost::asio::awaitable<Result<void>> run_text_lane(Outbox outbox, PassOptions options = {});

// The kind a temporary task travels as: "text" for a text task; "image" for a MIME type whose
// first six bytes are exactly "image/"; "file" otherwise.
std::string transfer_kind(const OutboxTaskRow& row);

}  // namespace vessly::outbox

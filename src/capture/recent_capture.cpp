/*
 * Carries one clipboard image from reading through encoding and storing to an offer that is sent,
 * dismissed or left to expire. get_recent_capture fills the shared state and starts a timer;
 * sending and dismissing check that state through take_pending_capture, and an offer ends in
 * clear_pending_capture, which removes file and entry together. The session is looked up before
 * the state's lock is awaited, so it may have changed by the time the lock is held. Capture ids
 * let a late timer or an outdated click be told from the offer of the moment.
 */
#include "src/capture/recent_capture.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/outbox.hpp"
#include "src/app/preview_cache.hpp"
#include "src/clipboard/clipboard.hpp"
#include "src/platform/ui_thread.hpp"
#include "src/session/outbox_wake.hpp"
#include "src/session/session_runtime.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::capture::RecentCapture>() {
  using vessly::capture::RecentCapture;
  static const RecordSchema schema = describe<RecentCapture>(
      "RecentCapture", field("id", &RecentCapture::id), field("path", &RecentCapture::path),
      field("title", &RecentCapture::title), field("source", &RecentCapture::source),
      field("expires_at", &RecentCapture::expires_at));
  return schema;
}

namespace vessly::capture {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Whether the session slot still holds `live` and its session goes on.
boost::asio::awaitable<bool> still_current(app::Runtime& app,
                                           const std::shared_ptr<session::LiveRuntime>& live) {
  // Compares handles, not accounts: a runtime that replaced `live` in the slot counts as another
  // session.
  std::shared_ptr<session::LiveRuntime> now = co_await app.session_runtime();
  co_return now == live && !live->session_ended();
}

bool owned_by(const CaptureState& state, const std::shared_ptr<session::LiveRuntime>& live) {
  // A weak pointer whose session is gone locks to null, which differs from any live handle, so the
  // state then counts as not owned.
  return state.owner_session && state.owner_session->lock() == live;
}

// The clipboard's image as PNG, read under the clipboard's lock.
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_clipboard_capture(
    app::Runtime& app) {
  clipboard::HeldClipboard held = co_await clipboard::take_clipboard(app);
  Result<std::optional<std::vector<std::uint8_t>>> png =
      co_await clipboard::encode_capture_png(held);
  // The encoding is done by now, so the later digest and file write do not hold up other clipboard
  // operations.
  held.release();
  co_return png;
}

Json reply_of(const std::optional<RecentCapture>& capture) {
  return capture ? recent_capture_json(*capture) : Json(nullptr);
}

}  // namespace

Json recent_capture_json(const RecentCapture& capture) {
  return json::record_to_ordered_value(capture);
}

boost::asio::awaitable<bool> main_window_in_front(platform::DesktopShell& shell) {
  auto ask = [&shell] { return shell.main_window().in_front(); };
  Result<bool> in_front = co_await platform::on_ui(shell.ui(), std::move(ask));
  // A failed request counts as not in front, so the commands decline when the UI thread gives no
  // answer.
  co_return in_front&&* in_front;
}

void clear_pending_capture(CaptureState& state) {
  if (!state.pending) return;
  std::error_code ignored;
  // The path lives inside `pending`, so the file has to go before the entry is reset.
  fs::remove(fs::path(state.pending->path), ignored);
  state.pending.reset();
}

// On success the capture stays on offer, whatever the name suggests: the caller clears it once it
// has finished with the file. That lets a refused send be tried again.
Result<std::string> take_pending_capture(CaptureState& state,
                                         const std::shared_ptr<session::LiveRuntime>& live,
                                         std::string_view capture_id, std::int64_t now) {
  // The expiry second itself is already too late: with expires_at 1600, a call at 1599 still
  // passes and one at 1600 clears the capture.
  if (state.pending && state.pending->expires_at <= now) clear_pending_capture(state);
  if (!owned_by(state, live)) {
    clear_pending_capture(state);
    return Error(kTextAccountSwitchedFetchAgain);
  }
  // An outdated id fails here without touching the capture that is on offer now.
  if (!state.pending || state.pending->id != capture_id) return Error(kTextCaptureGone);
  std::error_code ec;
  // With an error code the check does not throw; a path whose status cannot be read counts as
  // gone.
  if (!fs::is_regular_file(fs::path(state.pending->path), ec)) return Error(kTextCaptureGone);
  return state.pending->path;
}

boost::asio::awaitable<Result<Json>> get_recent_capture(app::Runtime& app,
                                                        std::shared_ptr<CaptureState> state,
                                                        platform::DesktopShell& shell) {
  // Out of sight, nothing is offered and the clipboard is not read.
  if (!co_await main_window_in_front(shell)) co_return Json(nullptr);
  Result<std::shared_ptr<session::LiveRuntime>> current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  const std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  // Waiting without a token never fails.
  Result<AsyncMutex::Guard> guard = co_await state->lock.lock();
  Result<std::optional<std::vector<std::uint8_t>>> png = co_await read_clipboard_capture(app);
  if (!png) co_return png.error();
  // The waits for the lock and the clipboard may outlast the session, and this image must not be
  // offered under a session that is no longer current.
  if (!co_await still_current(app, live)) co_return Error(kTextAccountSwitchedRetry);

  const std::optional<std::string> previous_id =
      state->pending ? std::optional<std::string>(state->pending->id) : std::nullopt;
  // Resolved before the state is changed, so a failure here leaves the existing offer alone.
  Result<fs::path> dir = app::preview_dir(app.paths());
  if (!dir) co_return dir.error();
  if (!owned_by(*state, live)) {
    // A capture of another session is never offered to this one.
    clear_pending_capture(*state);
    state->owner_session = live;
    // Forgetting the digest lets the new owner be offered an image that the previous session had
    // already seen.
    state->last_image.reset();
  }
  const std::int64_t now = app.clock().unix_seconds_or_zero();
  // Expiry keeps last_image, so the same image yields null below and is not offered a second time.
  if (state->pending && state->pending->expires_at <= now) clear_pending_capture(*state);

  if (!*png) {
    clear_pending_capture(*state);
    // With the digest gone, copying the same image again later counts as a new capture.
    state->last_image.reset();
    co_return Json(nullptr);
  }
  const std::vector<std::uint8_t>& bytes = **png;
  // This limit is on the encoded PNG; encode_capture_png has already checked the raw pixels. A
  // refusal leaves the offer and the digest as they were.
  if (bytes.size() > clipboard::kMaxImageBytes) co_return Error(clipboard::kTextImageOver200Mb);
  Sha256 hash;
  hash.update(bytes);
  const Sha256Digest digest = hash.finish();
  // The same image gets the existing offer with its first expiry, or null once that was sent,
  // dismissed or expired. Asking again does not prolong it: offered at 1000, it still ends at 1600
  // when asked for at 1300.
  if (state->last_image == digest) co_return reply_of(state->pending);

  // A new image replaces whatever was on offer.
  clear_pending_capture(*state);
  RecentCapture capture;
  capture.id = new_uuid_v4();
  capture.expires_at = now + kCaptureOfferSeconds;
  // The name starts with the expiry: an offer made at 1000 is stored under 1600, the infix and the
  // id.
  const fs::path file =
      *dir / fmt::format("{}{}{}.png", capture.expires_at, kCaptureInfix, capture.id);
  // The closure owns all it uses, because it runs on a pool thread. It takes the PNG buffer that
  // `bytes` refers to, so `bytes` must not be read from here on.
  auto write = [dir = *dir, file, png = std::move(**png)]() -> Result<void> {
    if (auto made = create_dir_all(dir); !made) return made.error();
    return clipboard::write_image_file(file, png, clipboard::FileCreation::exclusive_synced);
  };
  Result<void> written = co_await app.blocking().run(std::move(write));
  // last_image is not yet updated, so the next request for this image tries the write again.
  if (!written) co_return written.error();
  capture.path = file.string();
  capture.title = kCaptureTitle;
  capture.source = kCaptureSource;
  state->pending = capture;
  state->last_image = digest;

  if (capture.id != previous_id) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The timer shares ownership of the state and is not cancelled by a send or a dismissal; it
    // then finds another id or no offer and does nothing.
    spawn(executor, expire_recent_capture(state, app.clock(), capture.id, capture.expires_at));
  }
  guard->unlock();
  co_return recent_capture_json(capture);
}

boost::asio::awaitable<Result<Json>> send_recent_capture(app::Runtime& app, CaptureState& state,
                                                         platform::DesktopShell& shell,
                                                         std::string capture_id) {
  // Only what the user confirms in the window is sent.
  if (!co_await main_window_in_front(shell)) co_return Error(kTextConfirmInWindow);
  Result<std::shared_ptr<session::LiveRuntime>> current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  const std::shared_ptr<session::LiveRuntime> live = std::move(*current);

  Result<AsyncMutex::Guard> guard = co_await state.lock.lock();
  // Checked again under the lock, because the session may have been exchanged while this call
  // waited.
  if (!co_await still_current(app, live)) co_return Error(kTextAccountSwitchedRetry);
  Result<std::string> path =
      take_pending_capture(state, live, capture_id, app.clock().unix_seconds_or_zero());
  if (!path) co_return path.error();
  // The outbox copies the file; a refusal keeps the capture on offer.
  Result<std::string> id = co_await outbox::new_outbox_task(
      live->outbox, outbox::TaskContent::file(fs::path(*path), clipboard::kMimePng));
  if (!id) co_return id.error();
  // Cleared only after the outbox has accepted the file, which it reads from this path. last_image
  // stays, so the sent image is not offered again.
  clear_pending_capture(state);
  guard->unlock();

  const auto executor = co_await boost::asio::this_coro::executor;
  session::wake_outbox(executor, live->outbox);
  co_return Json::array({*id});
}

boost::asio::awaitable<Result<Json>> dismiss_recent_capture(app::Runtime& app, CaptureState& state,
                                                            std::string capture_id) {
  Result<std::shared_ptr<session::LiveRuntime>> current = co_await session::current_runtime(app);
  if (!current) co_return current.error();
  Result<AsyncMutex::Guard> guard = co_await state.lock.lock();
  // Takes the same checks as a send, so an expired or unknown id is answered with an error, not
  // with a silent success.
  Result<std::string> path =
      take_pending_capture(state, *current, capture_id, app.clock().unix_seconds_or_zero());
  if (!path) co_return path.error();
  clear_pending_capture(state);
  co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> request_capture_access() { co_return Json(nullptr); }

boost::asio::awaitable<void> expire_recent_capture(std::shared_ptr<CaptureState> state,
                                                   Clock& clock, std::string capture_id,
                                                   std::int64_t expires_at) {
  // An offer until 1600 seen at 1590 sleeps 10 seconds; one that is already due skips the sleep.
  const std::int64_t left = expires_at - clock.unix_seconds_or_zero();
  if (left >= 1) {
    // Without a token the sleep cannot fail.
    (void)co_await clock.sleep_for(std::chrono::seconds(left), CancellationToken::never());
  }
  // The lock is taken only after the sleep, so the commands stay usable while the timer runs.
  Result<AsyncMutex::Guard> guard = co_await state->lock.lock();
  if (state->pending && state->pending->id == capture_id) clear_pending_capture(*state);
}

}  // namespace vessly::capture

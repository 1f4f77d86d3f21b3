#pragma once

// The recent capture: while the main window is in front, the interface asks whether the
// clipboard holds an image worth offering (typically a screenshot just taken). The image is
// written as a PNG file to the preview directory and offered as a `RecentCapture` for 600
// seconds; the user sends it as an outbox task or dismisses it. An image that was sent,
// dismissed or let expire is not offered again while it stays on the clipboard: its digest is
// remembered until the clipboard holds no image or another one, or another session asks.
//
// Everything here serialises on the state's asynchronous lock, which is taken before the
// clipboard's lock and held over the clipboard read, the encoding, the digest, the file write
// and the queueing. Runtime thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/async/mutex.hpp"
#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"
#include "core/base/sha256.hpp"
#include "src/app/runtime.hpp"
#include "src/platform/desktop_shell.hpp"
#include "src/session/live_runtime.hpp"

namespace vessly::capture {

inline constexpr char kCaptureTitle[] = "最近截图";
inline constexpr char kCaptureSource[] = "clipboard";
// How long a capture is offered, in seconds.
inline constexpr std::int64_t kCaptureOfferSeconds = 600;
// The capture file's name: its expiry in Unix seconds, this, its id and ".png".
inline constexpr std::string_view kCaptureInfix = "-capture-";

inline constexpr char kTextConfirmInWindow[] = "请在应用内确认发送截图";
inline constexpr char kTextAccountSwitchedRetry[] = "账号已切换，请重试";
inline constexpr char kTextAccountSwitchedFetchAgain[] = "账号已切换，请重新获取截图";
inline constexpr char kTextCaptureGone[] = "截图已过期或已忽略，请重新截图";

// The capture on offer, and the reply of `get_recent_capture` in this key order.
struct RecentCapture {
  std::string id;
  // The PNG file's full path; its text is made valid UTF-8 when written as JSON.
  std::string path;
  std::string title;
  std::string source;
  std::int64_t expires_at = 0;

  bool operator==(const RecentCapture&) const = default;
};

nlohmann::ordered_json recent_capture_json(const RecentCapture& capture);

// One for the whole program, made empty at start. The fields are guarded by `lock`.
struct CaptureState {
  AsyncMutex lock;
  // The capture on offer; whoever empties it deletes its file.
  std::optional<RecentCapture> pending;
  // The session `pending` belongs to; never keeps that session alive. Empty until the first
  // `get_recent_capture` that got past the session gate.
  std::optional<std::weak_ptr<session::LiveRuntime>> owner_session;
  // The digest of the PNG of the last clipboard image seen.
  std::optional<Sha256Digest> last_image;
};

// Whether the main window is visible and has the keyboard focus, asked on the UI thread; false
// once the UI thread has quit.
boost::asio::awaitable<bool> main_window_in_front(platform::DesktopShell& shell);

// Empties `pending` and deletes its file (a failed deletion is ignored); the owner and the last
// image stay. The lock must be held.
void clear_pending_capture(CaptureState& state);

// The path of the capture `capture_id` on offer to `live` at `now`: an expired one is cleared
// first; without an owner, or another (or an ended) one, the capture is cleared and it fails
// with kTextAccountSwitchedFetchAgain; another id, none on offer, or a file that is no longer a
// regular file fails with kTextCaptureGone. The lock must be held.
Result<std::string> take_pending_capture(CaptureState& state,
                                         const std::shared_ptr<session::LiveRuntime>& live,
                                         std::string_view capture_id, std::int64_t now);

// The commands. `shell` answers whether the main window is in front and must outlive them;
// `state` is the program's one capture state.
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_recent_capture(
    app::Runtime& app, std::shared_ptr<CaptureState> state, platform::DesktopShell& shell);
boost::asio::awaitable<Result<nlohmann::ordered_json>> send_recent_capture(app::Runtime& app,
                                                                   CaptureState& state,
                                                                   platform::DesktopShell& shell,
                                                                   std::string capture_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> dismiss_recent_capture(app::Runtime& app,
                                                                      CaptureState& state,
                                                                      std::string capture_id);
// Answers null and changes nothing.
boost::asio::awaitable<Result<nlohmann::ordered_json>> request_capture_access();

// The timer of one capture: sleeps on `clock` until `expires_at` (Unix seconds), then clears
// the capture if `capture_id` is still the one on offer. `clock` must outlive it.
boost::asio::awaitable<void> expire_recent_capture(std::shared_ptr<CaptureState> state,
                                                   Clock& clock, std::string capture_id,
                                                   std::int64_t expires_at);

}  // namespace vessly::capture

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::capture::RecentCapture>();

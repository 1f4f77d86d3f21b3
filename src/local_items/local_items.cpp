// Items by identifier, local payload paths and whole-or-nothing file copies.

#include "src/local_items/local_items.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/api/path_segment.hpp"
#include "core/api/server_session.hpp"
#include "core/base/file_io.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/outbox/task_records.hpp"
#include "src/session/session_expiry.hpp"

namespace vessly::local_items {
namespace {

constexpr std::string_view kItemsPathPrefix = "/items/";
constexpr std::string_view kCancelled = "CANCELLED";

// An error that carries no task status has no state, so it answers false for each state asked
// about.
bool has_state(const Error& error, std::string_view state) {
  const auto& status = error.task_status();
  return status && status->state == state;
}

boost::asio::awaitable<Result<Item>> load_local_item(session::LiveRuntime& runtime,
                                                     std::string item_id) {
  // The whole list is fetched and searched by exact id. It is a local copy, so the matching entry
  // can be moved out of it.
  auto items = co_await list_temporary_items(*runtime.coordinator);
  if (!items) co_return items.error();
  for (TemporaryItem& entry : *items) {
    if (entry.item.id == item_id) co_return std::move(entry.item);
  }
  co_return Error(kTextItemGone);
}

// The cached copy of a server item while the network is away; a relayed text shows its local
// transfer's text when the store still holds one.
boost::asio::awaitable<Result<Item>> load_cached_item(session::LiveRuntime& runtime,
                                                      std::string item_id, Error request_error) {
  Coordinator& coordinator = *runtime.coordinator;
  auto cached = co_await coordinator.cached_server_item(std::move(item_id));
  // Two layers are unwrapped here: a failed lookup returns its own error, while a lookup that
  // worked but found nothing returns the request's error, so the user reads about the network and
  // not about the cache.
  if (!cached) co_return cached.error();
  if (!*cached) co_return request_error;
  Item item = std::move(**cached);
  if (item.transfer_id) {
    auto transfer = co_await coordinator.temporary().get_temporary_transfer(*item.transfer_id);
    // A failed transfer lookup is no error here; the item then keeps the text it was cached with.
    if (transfer) item.text = transfer->manifest.text;
  }
  co_return item;
}

// Copy, flush and rename, on a thread that may block.
Result<void> copy_whole(const std::filesystem::path& source, const std::filesystem::path& temp,
                        const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::copy_file(source, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return os_error(ec);
  // `copy_file` leaves no descriptor behind, so the copy is opened again just to flush it. `fsync`
  // works on the file, not on the descriptor that wrote it.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  if (auto closed = fd.close(); !closed) return closed.error();
  // The rename comes last, after flush and close have both succeeded, so the target's name does
  // not point at data that failed to reach the disk.
  std::filesystem::rename(temp, target, ec);
  if (ec) return os_error(ec);
  return {};
}

}  // namespace

// Works on bytes in one pass. "a", tab, "b" becomes "ab"; C2 85 is dropped as a pair, while C2 A0
// (a no-break space) is kept.
std::string strip_control_chars(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and pass
    // the `<= 0x1F` test, which would strip all non-ASCII text.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x1F || byte == 0x7F) continue;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // In valid UTF-8, C2 occurs only as a lead byte, so this test cannot hit the middle of
      // another character. E2 80 A8, for instance, keeps its 80.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(text[i]);
  }
  return kept;
}

std::string display_file_name(std::string_view filename) {
  // Both separators count, whatever system the name came from: "dir\sub/a.png" gives "a.png", and
  // "dir/" gives an empty name.
  const auto separator = filename.find_last_of("/\\");
  if (separator != std::string_view::npos) filename.remove_prefix(separator + 1);
  return strip_control_chars(filename);
}

bool is_local_item_id(std::string_view item_id) {
  // `substr` clamps its length, so an id shorter than the prefix just compares unequal. The bare
  // prefix with nothing after it still counts as local.
  return item_id.substr(0, kLocalItemPrefix.size()) == kLocalItemPrefix;
}

boost::asio::awaitable<Result<Item>> load_item(app::Runtime& app,
                                               std::shared_ptr<session::LiveRuntime> runtime,
                                               std::string item_id) {
  if (is_local_item_id(item_id)) co_return co_await load_local_item(*runtime, std::move(item_id));

  // The id travels as one path segment; one that would read as a dot segment never leaves.
  std::optional<std::string> segment = api::path_segment(item_id);
  if (!segment) co_return Error(kTextBadItemId);
  std::string path = std::string(kItemsPathPrefix) + *segment;
  // The request is tied to the outbox's cancel token, which is why a cancelled request is reported
  // below as a signed-out account.
  auto reply = co_await api::request_json(runtime->session(), "GET", std::move(path),
                                          std::nullopt, runtime->outbox.cancel());
  if (!reply) {
    Error error = reply.error();
    if (error.is(kCancelled)) co_return Error(kTextSignedOut);
    if (has_state(error, api::kStateWaitingNetwork)) {
      // `item_id` is still intact here because the path was built from the separate `segment`.
      co_return co_await load_cached_item(*runtime, std::move(item_id), std::move(error));
    }
    if (has_state(error, api::kStateNeedsLogin)) {
      co_await session::handle_session_expired(app, runtime);
    }
    co_return error;
  }
  // Checked before anything is cached, so a reply that arrives after the session ended is not
  // written to the store.
  if (runtime->session_ended()) co_return Error(kTextSignedOut);
  auto item = item_from_value(*reply);
  if (!item) co_return Error(kTextBadItem);

  Coordinator& coordinator = *runtime->coordinator;
  // A copy goes through the cache and the filter; `*item` stays untouched for the return at the
  // end.
  std::vector<Item> single{*item};
  auto cached = co_await coordinator.cache_server_item(single);
  if (!cached) co_return cached.error();
  // Only whether the entry survives matters here: an empty result means the item is retired,
  // although the server still sent it.
  std::vector<Item> live = co_await coordinator.drop_retired_items(std::move(single));
  if (live.empty()) co_return Error(kTextItemGone);
  // The item as the server sent it, not the copy with a lowered expiry.
  co_return std::move(*item);
}

boost::asio::awaitable<std::optional<std::filesystem::path>> local_payload_path(
    const session::LiveRuntime& runtime, Item item) {
  std::optional<std::filesystem::path> path;
  if (!item.transfer_id) co_return path;
  auto transfer =
      co_await runtime.coordinator->temporary().get_temporary_transfer(std::move(*item.transfer_id));
  // A failed lookup and an item without a transfer both end as an empty path, so callers can fall
  // back without handling an error.
  if (transfer) path = std::move(transfer->path);
  co_return path;
}

boost::asio::awaitable<Result<void>> copy_item_file(BlockingPool& pool,
                                                    std::filesystem::path source,
                                                    std::filesystem::path target) {
  // The partial name is derived before `target` is moved into the job below. The fresh UUID keeps
  // two copies to the same target from sharing a partial file.
  Result<std::filesystem::path> partial = api::partial_download_path(target, new_uuid_v4());
  if (!partial) co_return partial.error();
  auto job = [source = std::move(source), temp = std::move(*partial),
              target = std::move(target)]() -> Result<void> {
    Result<void> copied = copy_whole(source, temp, target);
    if (!copied) {
      // The removal's outcome is dropped so that the caller sees why the copy failed. The partial
      // file may not exist at all if the first step failed.
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
    return copied;
  };
  co_return co_await blocking(pool, std::move(job));
}

}  // namespace vessly::local_items

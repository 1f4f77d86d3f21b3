/*
 * Produces short-lived preview files for items, in stages that each stop at the first error.
 * `preview_file` validates the id and the item and fills a `PreviewJob`; `download_preview` then
 * fills the partial file from the local payload or the server, has `check_partial` read it back
 * from disk, and renames it. The job lives in `preview_file`'s coroutine frame, so awaited helpers
 * borrow it by reference, while work sent to the blocking pool owns its copies. The rename must
 * happen while the session slot's guard is held, and the deletion timer starts right after it.
 * Cleanup after a failure is done in one place, at the end of `preview_file`.
 */
#include "src/media_preview/media_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/api/http_client.hpp"
#include "core/api/path_segment.hpp"
#include "core/api/server_session.hpp"
#include "core/base/file_io.hpp"
#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "src/app/preview_cache.hpp"
#include "src/local_items/local_items.hpp"
#include "src/session/session_expiry.hpp"
#include "src/session/session_runtime.hpp"

namespace vessly::media_preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kItemsPathPrefix = "/items/";
constexpr std::string_view kPreviewPathSuffix = "/preview";
constexpr std::string_view kKindText = "text";
constexpr std::string_view kPartialExtension = "partial";

// `extension` is the key looked up, and `file_extension` the one the preview file gets. They
// differ where two spellings share a format: "jpeg" is stored as "jpg" and "ogv" as "ogg".
struct TypeRow {
  std::string_view extension;
  std::string_view kind;
  std::string_view mime;
  std::string_view file_extension;
};

// Keys must be lower case, because the lookup lower-cases the name first. A new MIME type also
// needs a branch in `passes_content_check`, which refuses types it does not list.
constexpr std::array<TypeRow, 10> kPreviewTypes = {{
    {"png", "image", "image/png", "png"},
    {"jpg", "image", "image/jpeg", "jpg"},
    {"jpeg", "image", "image/jpeg", "jpg"},
    {"webp", "image", "image/webp", "webp"},
    {"gif", "image", "image/gif", "gif"},
    {"webm", "video", "video/webm", "webm"},
    {"mp4", "video", "video/mp4", "mp4"},
    {"ogg", "video", "video/ogg", "ogg"},
    {"ogv", "video", "video/ogg", "ogg"},
    {"pdf", "pdf", "application/pdf", "pdf"},
}};

// Both ends are inclusive: an empty file is refused, and one of exactly 200,000,000 bytes passes.
bool in_size_range(std::uint64_t size) { return size >= 1 && size <= kMaxPreviewBytes; }

// The length test must come first, since `substr` throws when the offset lies past the end. "WEBP"
// at offset 8, for example, needs a head of at least 12 bytes.
bool starts_at(std::string_view head, std::size_t offset, std::string_view marker) {
  return head.size() >= offset + marker.size() && head.substr(offset, marker.size()) == marker;
}

// ---- Blocking file work (each job owns what it uses) ----

Result<void> fsync_and_close(FileDescriptor& fd) {
  if (::fsync(fd.get()) != 0) return last_os_error();
  // The result of closing is passed on, so an error reported only at close still fails the
  // preview.
  return fd.close();
}

// Creates `path` as a new file for writing; one that exists already is an error.
Result<FileDescriptor> create_new(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return last_os_error();
  return fd;
}

// Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
// by a signal is tried again, so callers see only real errors.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

// Copies the local payload into the partial file, piece by piece, while `cancelled` stays
// false.
Result<void> copy_payload(const fs::path& source, const fs::path& partial, std::int64_t size_bytes,
                          const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // The cast cannot wrap: `preview_file` has already refused sizes below 1.
  const auto declared = static_cast<std::uint64_t>(size_bytes);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return last_os_error();
  // Compared before the partial file is created, so a payload that no longer matches the item
  // leaves nothing on disk.
  if (static_cast<std::uint64_t>(info.st_size) != declared) return Error(kTextSizeChanged);

  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return last_os_error();
  Result<FileDescriptor> out = create_new(partial);
  if (!out) return out.error();

  std::vector<char> buffer(kPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> n = read_some(in.get(), buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    total += *n;
    // Tested before the write, so the partial file does not grow past the declared size even if
    // the source does. Cancellation is noticed once per piece, that is, at most 65,536 bytes
    // later.
    if (total > declared || cancelled->load()) return Error(kTextCancelledOrSize);
    Result<void> written = write_all(out->get(), std::string_view(buffer.data(), *n));
    if (!written) return written.error();
  }
  // Catches a source that became shorter after the `stat` above; a longer one was stopped inside
  // the loop.
  if (!in_size_range(total) || total != declared) return Error(kTextSizeMismatch);
  return fsync_and_close(*out);
}

// Reads the finished partial file again: its size, its signature and its digest.
Result<void> check_partial(const fs::path& partial, std::int64_t size_bytes, std::string mime,
                           std::optional<std::string> expected_digest) {
  const auto declared = static_cast<std::uint64_t>(size_bytes);
  FileDescriptor in(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return last_os_error();
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return last_os_error();
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // The cheap size test runs before up to 200 MB are read and hashed.
  if (!in_size_range(length) || length != declared) return Error(kTextSizeMismatch);

  std::vector<char> buffer(kPieceBytes);
  std::string head;
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> n = read_some(in.get(), buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    total += *n;
    if (total > declared) return Error(kTextSizeChanged);
    const std::string_view piece(buffer.data(), *n);
    // Reads may come up short, so the head is collected across pieces: after a first read of 400
    // bytes, the next one adds at most 624.
    if (head.size() < kHeadBytes) head.append(piece.substr(0, kHeadBytes - head.size()));
    digest.update(piece);
  }
  if (!in_size_range(total) || total != declared) return Error(kTextSizeMismatch);
  // The signature is tested first, and the digest is finished only if it passes. Without a known
  // digest, size and signature alone decide.
  if (!passes_content_check(mime, head) || !sha256_hex_equals(expected_digest, digest)) {
    return Error(kTextCheckFailed);
  }
  return {};
}

// Callers use this for cleanup, where the file may not exist or may be gone already, so the
// outcome is dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ---- The server's reply ----

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is let through because `trim` treats it as blank space around the value.
    if ((byte < 0x20 && byte != '\t') || byte > 0x7E) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // For text that is all blanks or empty, the return here keeps the arithmetic below from running
  // on `npos`.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The media type of a Content-Type header: up to its first ";", trimmed; empty for a header
// that is missing or holds anything but visible ASCII.
std::string media_type(const std::optional<std::string>& header) {
  if (!header || !is_visible_ascii(*header)) return {};
  const std::string_view value(*header);
  // "image/png; charset=x" gives "image/png". Without a ";", `find` returns `npos` and `substr`
  // takes the whole value.
  return std::string(trim(value.substr(0, value.find(';'))));
}

bool content_length_is(const std::optional<std::string>& header, std::int64_t size_bytes) {
  // At most 19 digits are accepted: the largest, 9,999,999,999,999,999,999, still fits in 64
  // unsigned bits, so the loop below cannot overflow. A missing header counts as a mismatch.
  if (!header || header->empty() || header->size() > 19) return false;
  std::uint64_t value = 0;
  for (const char c : *header) {
    // Signs, blanks and lists such as "5, 5" are refused here, so the header must be one plain
    // decimal number.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value == static_cast<std::uint64_t>(size_bytes);
}

// Everything one preview works with.
struct PreviewJob {
  // Also the identity that `download_preview` compares with the session slot before the rename.
  std::shared_ptr<session::LiveRuntime> runtime;
  Item item;
  std::string item_id;
  std::string filename;
  PreviewType type;
  // In Unix seconds. It is fixed before the copy starts, so time spent copying shortens the
  // preview's life.
  std::int64_t expires_at = 0;
  // Both paths lie in the preview directory and share one stem, so the rename stays within a
  // directory.
  fs::path partial;
  fs::path final_path;
};

boost::asio::awaitable<Result<void>> copy_from_payload(app::Runtime& app, const PreviewJob& job,
                                                       fs::path source) {
  // The flag starts with the session's current state, so a session that has already ended stops
  // the copy at its first piece. It is shared because the cancel callback and the pool's job both
  // hold it.
  auto cancelled = std::make_shared<std::atomic<bool>>(job.runtime->session_ended());
  // `watch` has to stay in scope until the copy has been awaited, as it keeps the callback
  // registered.
  CancelRegistration watch =
      job.runtime->outbox.cancel().on_cancel([cancelled] { cancelled->store(true); });
  auto copy = [source = std::move(source), partial = job.partial,
               size = job.item.size_bytes, cancelled] {
    return copy_payload(source, partial, size, cancelled);
  };
  co_return co_await blocking(app.blocking(), std::move(copy));
}

boost::asio::awaitable<Result<void>> download_from_server(app::Runtime& app, const PreviewJob& job) {
  std::optional<std::string> segment = api::path_segment(job.item_id);
  if (!segment) co_return Error(kTextBadItemId);
  const std::string path =
      std::string(kItemsPathPrefix) + *segment + std::string(kPreviewPathSuffix);
  http::HttpRequest request = api::build_server_request(job.runtime->session(), "GET", path);
  request.set_timeout(kPreviewDownloadTimeout);
  const CancellationToken token = job.runtime->outbox.cancel();
  Result<http::HttpResponse> sent = co_await http::send(std::move(request), token);
  if (!sent) {
    // Cancelling gets its own text; other send failures share one message that points to the
    // network.
    if (sent.error().is(kCancelled)) co_return Error(kTextCancelledOrSize);
    co_return Error(kTextDownloadFailed);
  }
  http::HttpResponse& reply = *sent;
  // Handled ahead of the general status test, because a 401 must also run the session-expiry
  // handling.
  if (reply.status() == 401) {
    co_await session::handle_session_expired(app, job.runtime);
    co_return Error(kTextSessionEnded);
  }
  if (reply.status() != 200) co_return Error::msg(fmt::format(fmt::runtime(kTextHttpStatus), reply.status()));
  // The headers must match what the item promised before a file is created, so an error page or a
  // changed item costs no disk write.
  if (media_type(reply.header("Content-Type")) != job.type.mime ||
      !content_length_is(reply.header("Content-Length"), job.item.size_bytes)) {
    co_return Error(kTextReplyChanged);
  }

  Result<FileDescriptor> out = create_new(job.partial);
  if (!out) co_return out.error();
  const auto declared = static_cast<std::uint64_t>(job.item.size_bytes);
  std::uint64_t total = 0;
  for (;;) {
    Result<std::string_view> piece = co_await reply.read_chunk();
    if (!piece) {
      // A read broken off by cancelling also arrives as a failed piece, so the token is asked
      // which of the two messages fits.
      if (token.is_cancelled()) co_return Error(kTextCancelledOrSize);
      co_return Error(kTextDownloadBroken);
    }
    // An empty piece marks the end of the body. Whether the body was complete is decided by the
    // size check after the loop.
    if (piece->empty()) break;
    total += piece->size();
    // As in `copy_payload`, the total is tested before the write, so a body longer than declared
    // is not stored.
    if (total > declared || token.is_cancelled()) co_return Error(kTextCancelledOrSize);
    Result<void> written = write_all(out->get(), *piece);
    if (!written) co_return written.error();
  }
  Result<void> whole = check_preview_size(total, job.item.size_bytes);
  if (!whole) co_return whole.error();
  // Flushing can block, so it goes to the pool. The lambda takes over the descriptor and is
  // `mutable` because closing changes it.
  auto flush = [fd = std::move(*out)]() mutable { return fsync_and_close(fd); };
  co_return co_await blocking(app.blocking(), std::move(flush));
}

// Deletes the final file once its expiry has come.
boost::asio::awaitable<void> preview_cache_task(std::shared_ptr<app::Runtime> app,
                                                fs::path final_path, std::int64_t expires_at) {
  // With an expiry of 1,300 and a clock at 1,000 it sleeps for 300 seconds. A wait of zero or less
  // skips the sleep and deletes at once.
  const std::int64_t wait = expires_at - app->clock().unix_seconds_or_zero();
  if (wait >= 1) {
    (void)co_await app->clock().sleep_for(std::chrono::seconds(wait),
                                          CancellationToken::never());
  }
  remove_quietly(final_path);
}

boost::asio::awaitable<Result<PreviewHandle>> download_preview(app::Runtime& app,
                                                               const PreviewJob& job) {
  std::optional<std::string> expected_digest;
  // The digest is known only if the store holds the item's transfer. If it does not, the check
  // later runs without one.
  if (job.item.transfer_id) {
    auto transfer =
        co_await job.runtime->coordinator->temporary().get_temporary_transfer(*job.item.transfer_id);
    if (transfer) expected_digest = transfer->manifest.sha256;
  }

  // No path means the payload is not available here, for whatever reason, and the server is asked
  // instead. A local copy that starts and then fails does not fall back to the server.
  std::optional<fs::path> payload = co_await local_items::local_payload_path(*job.runtime, job.item);
  Result<void> made = Result<void>();
  if (payload) {
    made = co_await copy_from_payload(app, job, std::move(*payload));
  } else {
    made = co_await download_from_server(app, job);
  }
  if (!made) co_return made.error();

  // Both sources pass through the same check, which reads what is on disk and not what was sent.
  // The lambda copies its values because it runs on another thread.
  auto check = [partial = job.partial, size = job.item.size_bytes, mime = job.type.mime,
                expected_digest] { return check_partial(partial, size, mime, expected_digest); };
  Result<void> checked = co_await blocking(app.blocking(), std::move(check));
  if (!checked) co_return checked.error();

  // The rename happens while the slot still holds this runtime: a sign-out either comes
  // first (and this preview fails) or after (and its sweep takes the new file).
  app::Runtime::SlotReading slot = co_await app.read_session_slot();
  // Three cases end here: nobody is signed in, another runtime has taken the slot, or this runtime
  // is still in the slot but has stopped.
  if (!slot.runtime || slot.runtime != job.runtime || job.runtime->session_ended()) {
    co_return Error(kTextAccountSwitched);
  }
  // Tested again because a download may take up to 600 seconds, while a preview lives for at most
  // 300.
  if (app.clock().unix_seconds_or_zero() >= job.expires_at) co_return Error(kTextExpired);
  std::error_code ec;
  fs::rename(job.partial, job.final_path, ec);
  if (ec) co_return os_error(ec);
  auto ex = co_await boost::asio::this_coro::executor;
  // The timer runs detached and outlives this call. `shared_from_this` keeps the app alive for it,
  // and the path is passed by value because `job` will be gone by then.
  boost::asio::co_spawn(ex, preview_cache_task(app.shared_from_this(), job.final_path, job.expires_at),
                        boost::asio::detached);
  // Lets go of the slot as soon as the rename is done and the timer is started; the handle below
  // needs only `job`.
  slot.guard = {};

  PreviewHandle handle;
  handle.kind = job.type.kind;
  handle.path = job.final_path;
  handle.filename = job.filename;
  handle.expires_at = job.expires_at;
  co_return handle;
}

}  // namespace

Result<PreviewType> preview_mime_for_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "Photo.JPEG" gives "jpeg", "a.tar.gz" gives "gz", and a bare "png" counts as its own
  // extension. "name." leaves an empty text, which matches no row.
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const TypeRow& row : kPreviewTypes) {
    if (row.extension == extension) {
      return PreviewType{std::string(row.kind), std::string(row.mime),
                         std::string(row.file_extension)};
    }
  }
  return Error(kTextUnsupportedFormat);
}

Result<void> check_preview_size(std::uint64_t received, std::int64_t declared) {
  // The sign is tested first, because -1 cast to unsigned would become a huge number. With 500
  // received and 500 declared it passes; 0 and 0 fails on the range.
  if (declared < 0 || received != static_cast<std::uint64_t>(declared) || !in_size_range(received)) {
    return Error(kTextSizeMismatch);
  }
  return {};
}

bool sha256_hex_equals(const std::optional<std::string>& expected, Sha256& digest) {
  if (!expected) return true;
  // Finishing changes the digest, hence the non-const reference; call this once per digest, after
  // the last update.
  const std::string actual = digest.finish_hex();
  // Equal lengths are required before the loop, which indexes both strings with one counter.
  if (actual.size() != expected->size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    char e = (*expected)[i];
    // Only the expected side is lower-cased, since `finish_hex` already gives lower case: "AB"
    // matches "ab".
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (e != actual[i]) return false;
  }
  return true;
}

bool passes_content_check(std::string_view mime, std::string_view head) {
  if (mime == "image/png") return starts_at(head, 0, "\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return starts_at(head, 0, "\xFF\xD8\xFF");
  if (mime == "image/gif") return starts_at(head, 0, "GIF87a") || starts_at(head, 0, "GIF89a");
  // A RIFF file has four size bytes between the two markers, so "WEBP" is looked for at offset 8.
  if (mime == "image/webp") return starts_at(head, 0, "RIFF") && starts_at(head, 8, "WEBP");
  // The first four bytes hold the size of the leading box, so its type starts at offset 4.
  if (mime == "video/mp4") return starts_at(head, 4, "ftyp");
  if (mime == "video/webm") {
    // The four leading bytes are shared by other Matroska files, so the document type "webm" must
    // also appear somewhere in the head.
    return starts_at(head, 0, "\x1A\x45\xDF\xA3") && head.find("webm") != std::string_view::npos;
  }
  if (mime == "video/ogg") return starts_at(head, 0, "OggS");
  // The marker may stand anywhere in the head, so a PDF with a few bytes of junk in front still
  // passes.
  if (mime == "application/pdf") return head.find("%PDF-") != std::string_view::npos;
  // A type without a rule above is refused, not waved through.
  return false;
}

nlohmann::ordered_json preview_handle_json(const PreviewHandle& handle) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["kind"] = handle.kind;
  // A Linux path can hold any bytes, while JSON text must be valid UTF-8.
  value["path"] = json::detail::valid_utf8(handle.path.native());
  value["filename"] = handle.filename;
  value["expires_at"] = handle.expires_at;
  return value;
}

boost::asio::awaitable<Result<PreviewHandle>> preview_file(app::Runtime& app, std::string item_id) {
  auto runtime = co_await session::current_runtime(app);
  if (!runtime) co_return runtime.error();

  // `bare` is only a view into `item_id`, so that string must not be moved or changed while the
  // view is in use.
  std::string_view bare = item_id;
  if (local_items::is_local_item_id(bare)) bare.remove_prefix(kLocalItemPrefix.size());
  if (!is_canonical_uuid(bare)) co_return Error(kTextBadItemId);

  // The id is passed as a copy, prefix included, because the job still needs it further down.
  Result<Item> item = co_await local_items::load_item(app, *runtime, item_id);
  if (!item) co_return item.error();
  // The lower bound is tested first, so the cast only sees positive sizes. The later casts of this
  // size rely on this check.
  if (item->size_bytes < 1 || static_cast<std::uint64_t>(item->size_bytes) > kMaxPreviewBytes) {
    co_return Error(kTextSizeMismatch);
  }
  if (item->deleted_at || item->kind == kKindText) co_return Error(kTextNoPreview);

  PreviewJob job;
  // An item without a file name yields an empty one, which the type lookup below refuses as an
  // unsupported format.
  job.filename = local_items::display_file_name(item->filename.value_or(std::string()));
  Result<PreviewType> type = preview_mime_for_extension(job.filename);
  if (!type) co_return type.error();
  job.type = std::move(*type);

  const std::int64_t now = app.clock().unix_seconds_or_zero();
  job.expires_at = now + kPreviewLifetimeSeconds;
  // The earlier moment wins: at 1,000 the preview would last until 1,300, but an item expiring at
  // 1,120 cuts it to 1,120. One that expires at 1,000 is refused by the next line.
  if (item->expires_at && *item->expires_at < job.expires_at) job.expires_at = *item->expires_at;
  if (job.expires_at <= now) co_return Error(kTextExpired);

  // The disk is first touched here, after the id, size, kind, type and lifetime have passed.
  Result<fs::path> dir = co_await app::ensure_preview_dir(app.blocking(), app.paths());
  if (!dir) co_return dir.error();
  co_await app::sweep_preview_cache(app.blocking(), app.paths(), false, app.clock());

  // An expiry of 1,120 gives "1120-<uuid>.partial" and, for a PNG, "1120-<uuid>.png". The UUID
  // keeps two previews of one item apart.
  const std::string stem = fmt::format("{}-{}", job.expires_at, new_uuid_v4());
  job.partial = *dir / fmt::format("{}.{}", stem, kPartialExtension);
  job.final_path = *dir / fmt::format("{}.{}", stem, job.type.extension);
  // The runtime and the item are moved only now, after their last use above.
  job.runtime = std::move(*runtime);
  job.item = std::move(*item);
  job.item_id = std::move(item_id);

  Result<PreviewHandle> handle = co_await download_preview(app, job);
  // Covers each failure inside `download_preview`, so its error returns need no cleanup of their
  // own. Removing a name that was not created does nothing.
  if (!handle) {
    remove_quietly(job.partial);
    remove_quietly(job.final_path);
  }
  co_return handle;
}

}  // namespace vessly::media_preview

/*
 * Queues a list of chosen files as outbox tasks, one after another and in the order given. Paths
 * are compared by a normalized key, so the same path spelled in two ways is handled once. Each
 * remaining path ends up either in queued or in failed, and one failure does not stop the rest.
 */
#include "core/file_batch/file_batch.hpp"

#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "core/base/async/blocking.hpp"
#include "core/base/json_record.hpp"
#include "core/outbox/pending_copy.hpp"
#include "core/outbox/task_records.hpp"

namespace vessly::file_batch {
namespace {

// A path as the batch compares it: whether it starts at the root, and its components without
// empty ones (repeated or trailing separators) and ".".
struct PathKey {
  // Needed because "/" and an empty path both have no parts and would otherwise compare equal.
  bool absolute = false;
  std::vector<std::string> parts;

  auto operator<=>(const PathKey&) const = default;
};

// Works on the text alone, without touching the disk: "/a//b/./" and "/a/b" give the same key, but
// "a/../b" and "b" do not, and links are not followed.
PathKey key_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  PathKey key;
  key.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") key.parts.emplace_back(part);
    start = end + 1;
  }
  return key;
}

FileBatchFailure failure(const std::filesystem::path& path, std::string error) {
  FileBatchFailure f;
  f.name = batch_failure_name(path);
  f.error = std::move(error);
  return f;
}

}  // namespace

bool same_batch_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return key_of(a) == key_of(b);
}

std::string batch_failure_name(const std::filesystem::path& path) {
  const PathKey key = key_of(path);
  // Paths such as "/", "." or "a/.." have no file name to show, so the name stays empty.
  // "docs/x.txt/" gives "x.txt".
  if (key.parts.empty() || key.parts.back() == "..") return std::string();
  return json::detail::valid_utf8(key.parts.back());
}

boost::asio::awaitable<FileBatchResult> queue_file_batch(outbox::Outbox outbox,
                                                         std::vector<std::filesystem::path> paths) {
  FileBatchResult result;
  std::set<PathKey> seen;
  for (const auto& path : paths) {
    // A repeated path is left out of both lists, even when its first occurrence failed.
    if (!seen.insert(key_of(path)).second) continue;

    // Checked again for each path, so a sign-out midway keeps the tasks already queued and reports
    // each later path as failed.
    if (outbox.cancel().is_cancelled()) {
      result.failed.push_back(failure(path, outbox::kTextSignedOut));
      continue;
    }
    // bind_front stores its own copy of the path in the job.
    auto job = std::bind_front(&outbox::read_chosen_file, path);
    auto metadata = co_await outbox.blocking().run(std::move(job));
    if (!metadata) {
      result.failed.push_back(failure(path, metadata.error().text()));
      continue;
    }
    if (!metadata->regular) {
      result.failed.push_back(failure(path, kTextNotRegularFile));
      continue;
    }
    // A file of exactly kMaxFileBytes is still accepted.
    if (metadata->size > outbox::kMaxFileBytes) {
      result.failed.push_back(failure(path, kTextFileTooLarge));
      continue;
    }
    auto queued =
        co_await outbox::new_outbox_task(outbox, outbox::TaskContent::file(path, kBatchMime));
    if (!queued) {
      result.failed.push_back(failure(path, queued.error().text()));
      continue;
    }
    result.queued.push_back(std::move(*queued));
  }
  co_return result;
}

}  // namespace vessly::file_batch

#pragma once

// Turns a list of picked or dropped file paths into outbox file tasks: one task per distinct
// regular file of at most 200,000,000 bytes, and a reason for every other path. The batch only
// queues; its caller starts one outbox pass afterwards and shows the result its own way.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/outbox/outbox.hpp"

namespace vessly::file_batch {

// Every task of a batch is sent as an opaque file, whatever its name or content.
inline constexpr char kBatchMime[] = "application/octet-stream";
// Reasons of the batch's own checks (the outbox's enqueue answers with its own texts).
inline constexpr char kTextNotRegularFile[] = "请拖入普通文件，暂不支持文件夹";
inline constexpr char kTextFileTooLarge[] = "文件超过 200 MB";

// A path that was not queued.
struct FileBatchFailure {
  // The path's last component as text, invalid UTF-8 replaced by U+FFFD; empty when the path
  // has none (the root, a path ending in "..").
  std::string name;
  std::string error;

  bool operator==(const FileBatchFailure&) const = default;
};

struct FileBatchResult {
  std::vector<std::string> queued;       // ids of the tasks made, in input order
  std::vector<FileBatchFailure> failed;  // in input order

  bool operator==(const FileBatchResult&) const = default;
};

// Whether two paths name the same file by their spelling alone: equal component by component,
// where repeated "/" and "." components do not count and everything else compares exactly
// (".." is kept: behind a symbolic link it need not lead back). Nothing is resolved on disk.
bool same_batch_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The name a failure shows for `path` (see FileBatchFailure::name).
std::string batch_failure_name(const std::filesystem::path& path);

// Queues every path of `paths` in order, one after the other: a path equal to an earlier one
// is skipped without a record; otherwise it fails with kTextSignedOut once the outbox's session
// has ended, with the system's text when its metadata (links followed) cannot be read, with
// kTextNotRegularFile when it is not a regular file, with kTextFileTooLarge above 200,000,000
// bytes, or with the enqueue's error text; else its new task's id is queued. Never fails as a
// whole.
boost::asio::awaitable<FileBatchResult> queue_file_batch(outbox::Outbox outbox,
                                                         std::vector<std::filesystem::path> paths);

}  // namespace vessly::file_batch

#pragma once

// The outbox's vocabulary: the states a task row can be in, the texts its operations answer
// with, what a caller hands over to queue a task, and the two records in which task rows are
// read back (`OutboxTaskRow` for a pass, `OutboxTask` for lists).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db/sqlite.hpp"
#include "core/records/task_state.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly::outbox {

// The texts stored in `tasks.state`.
namespace task_state = ::vessly::task_state;

// The texts of `tasks.kind`: a text, or anything else (files and pictures).
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindFile = "file";

// What the user is told when a task is refused.
inline constexpr char kTextSignedOut[] = "账号已退出";
inline constexpr char kTextIdInUse[] = "发送标识已用于其他任务";
inline constexpr char kTextTextSize[] = "文字为空或超过 1 MB";
inline constexpr char kTextChooseFile[] = "请选择不超过 200 MB 的文件";
inline constexpr char kTextBadFileName[] = "文件名无效";
inline constexpr char kTextFileGrew[] = "文件超过 200 MB";

// Titles that replace a task's own once its content is gone.
inline constexpr char kTitleSent[] = "已发送";
inline constexpr char kTitleCancelled[] = "已取消";
inline constexpr char kTitleExpired[] = "临时内容已过期";

// Limits of what a task may carry.
inline constexpr std::size_t kMaxTextBytes = 1'000'000;
inline constexpr std::int64_t kMaxFileBytes = 200'000'000;
// A text's title is its first this many characters (Unicode scalar values).
inline constexpr std::size_t kTitleChars = 60;

// What to send: a text, or a file on this computer with its MIME type.
struct TaskContent {
  struct Text {
    std::string text;
  };
  struct File {
    std::filesystem::path path;
    std::string mime;
  };

  static TaskContent text(std::string text);
  static TaskContent file(std::filesystem::path path, std::string mime);

  std::variant<Text, File> value;
};

// A task to queue under a chosen id.
struct NewTask {
  std::string id;
  TaskContent content;
  std::optional<std::string> transfer_id;
  bool temporary = false;
  // When given, its title and filename (possibly none) replace those taken from the content.
  std::optional<TransferManifest> manifest;
};

// A task as a pass reads it.
struct OutboxTaskRow {
  std::string id;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::int64_t size_bytes = 0;
  std::optional<std::string> transfer_id;
  bool temporary = false;
  std::string title;
  std::optional<std::string> sha256;

  bool operator==(const OutboxTaskRow&) const = default;
};

// The summary of a task, as lists show it.
struct OutboxTask {
  std::string id;
  std::string state;
  std::optional<std::string> error;
  std::string title;
  std::int64_t size_bytes = 0;
  std::optional<std::string> transfer_id;
  bool temporary = false;

  bool operator==(const OutboxTask&) const = default;
};

// The columns of a pass's task query and of a summary query, in the order the statements name
// them; the readers below take each value from its named column.
inline constexpr const char* kTaskRowColumns =
    "id,kind,text,filename,mime,size_bytes,transfer_id,temporary,title,sha256";
inline constexpr const char* kTaskSummaryColumns =
    "id,state,error,title,size_bytes,transfer_id,temporary";

// Reads the current row of a statement that selected `kTaskRowColumns`.
OutboxTaskRow read_task_row(const db::Statement& row);
// Reads the current row of a statement that selected `kTaskSummaryColumns`.
OutboxTask read_task_summary_row(const db::Statement& row);

// The first `kTitleChars` characters of `text`, or all of it when it is shorter. Never splits
// a character's bytes; on bytes that are not UTF-8 it counts every byte that does not continue
// a sequence.
std::string title_of_text(std::string_view text);

}  // namespace vessly::outbox

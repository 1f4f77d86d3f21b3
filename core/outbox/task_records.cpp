/*
 * Turns the current row of a task query into a record, wraps what a caller wants sent, and cuts a
 * text down to a title. Both readers look up each value by its name in the column list from the
 * header, and that lookup happens at compile time, so reordering a list moves the indices with it.
 * The statement passed in must have selected the reader's own list in that order, because nothing
 * here checks it at run time.
 */
#include "core/outbox/task_records.hpp"

#include <utility>

namespace vessly::outbox {
namespace {

// The position of `name` in a comma-separated column list; evaluated while compiling, so a
// name missing from its statement's list does not build.
consteval int column_index(std::string_view columns, std::string_view name) {
  int index = 0;
  std::size_t start = 0;
  // In "id,kind,text", looking for "kind" compares "id" at index 0, moves start to 3 and matches
  // at index 1. The last name has no comma after it, so its end is the list's size and start then
  // passes the size, which ends the loop.
  while (start <= columns.size()) {
    std::size_t end = columns.find(',', start);
    if (end == std::string_view::npos) end = columns.size();
    if (columns.substr(start, end - start) == name) return index;
    ++index;
    start = end + 1;
  }
  // A throw cannot be part of a constant expression, so reaching it stops the build.
  throw "column not in the list";
}

constexpr std::string_view kRowColumns = kTaskRowColumns;
constexpr std::string_view kSummaryColumns = kTaskSummaryColumns;

}  // namespace

TaskContent TaskContent::text(std::string text) {
  TaskContent content;
  content.value = Text{std::move(text)};
  return content;
}

TaskContent TaskContent::file(std::filesystem::path path, std::string mime) {
  TaskContent content;
  content.value = File{std::move(path), std::move(mime)};
  return content;
}

OutboxTaskRow read_task_row(const db::Statement& row) {
  OutboxTaskRow task;
  task.id = row.column_text(column_index(kRowColumns, "id"));
  task.kind = row.column_text(column_index(kRowColumns, "kind"));
  task.text = row.column_optional_text(column_index(kRowColumns, "text"));
  task.filename = row.column_optional_text(column_index(kRowColumns, "filename"));
  task.mime = row.column_optional_text(column_index(kRowColumns, "mime"));
  task.size_bytes = row.column_int64(column_index(kRowColumns, "size_bytes"));
  task.transfer_id = row.column_optional_text(column_index(kRowColumns, "transfer_id"));
  // The flag is stored as an integer; any value but 0 reads as true.
  task.temporary = row.column_int64(column_index(kRowColumns, "temporary")) != 0;
  task.title = row.column_text(column_index(kRowColumns, "title"));
  task.sha256 = row.column_optional_text(column_index(kRowColumns, "sha256"));
  return task;
}

OutboxTask read_task_summary_row(const db::Statement& row) {
  OutboxTask task;
  task.id = row.column_text(column_index(kSummaryColumns, "id"));
  task.state = row.column_text(column_index(kSummaryColumns, "state"));
  task.error = row.column_optional_text(column_index(kSummaryColumns, "error"));
  task.title = row.column_text(column_index(kSummaryColumns, "title"));
  task.size_bytes = row.column_int64(column_index(kSummaryColumns, "size_bytes"));
  task.transfer_id = row.column_optional_text(column_index(kSummaryColumns, "transfer_id"));
  task.temporary = row.column_int64(column_index(kSummaryColumns, "temporary")) != 0;
  return task;
}

std::string title_of_text(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continues the character before
    // Tested on the first byte of a further character, so i is where the 60th one ends: 61
    // characters of three bytes each are cut at byte 180, while exactly 60 fall through and come
    // back whole.
    if (chars == kTitleChars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace vessly::outbox

// Queuing tasks: the rows they leave, the checks with their texts, the pending copies, and
// that a task that is not stored leaves no copy behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "tests/outbox/outbox_fixture.hpp"

namespace vessly::outbox::test {
namespace {

using vessly::test::read_file;
using vessly::test::write_file;

// A file of `size` bytes that takes no disk space.
void make_sparse_file(const std::filesystem::path& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // An ASSERT leaves only this helper; the calling test carries on after the recorded failure.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Repeats a whole unit, which the count constructor of std::string cannot do for a character of
// several bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

using EnqueueTest = OutboxTest;

TEST_F(EnqueueTest, TextTaskIsStoredPendingAsATemporarySendUnderItsOwnId) {
  // Moves the clock off its starting value, so created_at proves that the time is read when the
  // task is queued and not when the outbox is opened.
  set_time(kStartSeconds + 5);
  auto id = send_text("hello there");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(is_canonical_uuid(*id));
  // In the 8-4-4-4-12 form the third group starts at index 14: 8 digits, a dash, 4 digits and a
  // dash come before it.
  EXPECT_EQ((*id)[14], '4');  // version 4

  auto row = raw(*id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "text");
  EXPECT_EQ(row->text, "hello there");
  EXPECT_EQ(row->filename, std::nullopt);
  EXPECT_EQ(row->mime, std::nullopt);
  // size_bytes describes files only; a text of 11 bytes still stores 0.
  EXPECT_EQ(row->size_bytes, 0);
  EXPECT_EQ(row->title, "hello there");
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->error, std::nullopt);
  EXPECT_EQ(row->created_at, kStartSeconds + 5);
  EXPECT_EQ(row->temporary, 1);
  EXPECT_EQ(row->transfer_id, *id);
  EXPECT_EQ(row->sha256, std::nullopt);
  EXPECT_EQ(pending_files(), 0u);
}

TEST_F(EnqueueTest, TextLimitsAndTitles) {
  struct Case {
    const char* what;
    std::string text;
    bool queued;
    std::string title;
  };
  const std::string seventy = repeat("a", 70);
  const std::string wide = repeat("字", 61);  // 3 bytes each
  // The limit counts bytes and the title counts characters. 61 three-byte characters are 183 bytes
  // and give a title of 60 characters, or 180 bytes; cutting at 60 bytes would leave only 20 of
  // them. The text itself is stored whole, spaces included.
  const Case cases[] = {
      {"empty", "", false, ""},
      {"one byte", "x", true, "x"},
      {"exactly 1,000,000 bytes", std::string(1'000'000, 'b'), true, std::string(60, 'b')},
      {"1,000,001 bytes", std::string(1'000'001, 'b'), false, ""},
      {"70 characters", seventy, true, seventy.substr(0, 60)},
      {"multi-byte characters count once", wide, true, repeat("字", 60)},
      {"no trimming", "  spaced  ", true, "  spaced  "},
      {"four-byte characters", repeat("😀", 62), true, repeat("😀", 60)},
  };
  for (const auto& c : cases) {
    auto id = send_text(c.text);
    ASSERT_EQ(static_cast<bool>(id), c.queued) << c.what;
    if (!id) {
      EXPECT_EQ(id.error().text(), kTextTextSize) << c.what;
      continue;
    }
    auto row = raw(*id);
    ASSERT_TRUE(row) << c.what;
    EXPECT_EQ(row->title, c.title) << c.what;
    EXPECT_EQ(row->text, c.text) << c.what;
  }
  // Six of the eight cases are queued; the empty text and the one a byte too long must leave no
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 6);
}

TEST_F(EnqueueTest, FileTaskSendsAFlushedCopyNotTheChosenFile) {
  // The length 13 keeps the zero byte and what follows it, so a copy that treated the data as a C
  // string would stop after "binary". With the filler the file has 3,000,013 bytes.
  const std::string bytes = std::string("binary\0bytes\xff", 13) + std::string(3'000'000, 'z');
  const auto path = chosen_file("photo.png", bytes);
  auto id = send_file(path, "image/png");
  ASSERT_TRUE(id) << id.error().text();

  auto row = raw(*id);
  ASSERT_TRUE(row);
  // A picture is a file task, told apart only by its MIME type.
  EXPECT_EQ(row->kind, "file");
  EXPECT_EQ(row->mime, "image/png");
  EXPECT_EQ(row->text, std::nullopt);
  EXPECT_EQ(row->filename, "photo.png");
  EXPECT_EQ(row->title, "photo.png");
  EXPECT_EQ(row->size_bytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(row->transfer_id, *id);

  // The caller may delete its file at once: the copy is what gets sent.
  std::filesystem::remove(path);
  EXPECT_EQ(read_file(pending(*id)), bytes);
  // The word struct is required, because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(pending(*id).c_str(), &st), 0);
  // Only the owner may read or write the copy, whatever mode the chosen file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EnqueueTest, FileSizeLimitIsInclusive) {
  const auto dir = box_ / "chosen";
  std::filesystem::create_directories(dir);
  make_sparse_file(dir / "big.bin", kMaxFileBytes + 1);
  auto refused = send_file(dir / "big.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTextChooseFile);
  // Refusal at one byte over the limit must not leave even a partial copy.
  EXPECT_EQ(pending_files(), 0u);
  std::filesystem::remove(dir / "big.bin");

  make_sparse_file(dir / "exact.bin", kMaxFileBytes);
  auto id = send_file(dir / "exact.bin");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(raw(*id)->size_bytes, kMaxFileBytes);
  EXPECT_EQ(std::filesystem::file_size(pending(*id)), static_cast<std::uintmax_t>(kMaxFileBytes));
}

TEST_F(EnqueueTest, RefusedFilesLeaveNoRowAndNoCopy) {
  const auto dir = box_ / "chosen";
  std::filesystem::create_directories(dir / "folder");
  // Opening a FIFO for reading normally waits for a writer, and this one has none, so an enqueue
  // that opened it the plain way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string bad_name = std::string("bad") + '\xff' + ".txt";
  write_file(dir / bad_name, "x");
  // The link exists but its target does not; since links are followed, the result is the same
  // error as for a missing file.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string text;
  };
  // Things that exist but are not regular files get the outbox's own text, while failures to reach
  // the path carry the system's message and number. The last path goes through the badly named
  // file but ends in "x", a valid name, so it passes as a name and fails as a path.
  const Case cases[] = {
      {"a directory", dir / "folder", kTextChooseFile},
      {"the root directory", "/", kTextChooseFile},
      {"a FIFO", dir / "pipe", kTextChooseFile},
      {"a name that is not UTF-8", dir / bad_name, kTextBadFileName},
      {"a missing file", dir / "missing.txt", "No such file or directory (os error 2)"},
      {"a dangling link", dir / "dangling", "No such file or directory (os error 2)"},
      {"a file used as a directory", dir / bad_name / "x", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto id = send_file(c.path);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().text(), c.text) << c.what;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(pending_files(), 0u);
}

TEST_F(EnqueueTest, LinkIsFollowedAndNamedAsGiven) {
  const auto target = chosen_file("target.txt", "through a link");
  // The name comes from the path as given and the bytes come from the target. The copy must be a
  // regular file, or later changes to the target would change what is sent.
  std::filesystem::create_symlink(target, box_ / "chosen" / "shortcut.txt");
  auto id = send_file(box_ / "chosen" / "shortcut.txt", "text/plain");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(raw(*id)->filename, "shortcut.txt");
  EXPECT_EQ(read_file(pending(*id)), "through a link");
  EXPECT_FALSE(std::filesystem::is_symlink(pending(*id)));
}

TEST_F(EnqueueTest, ManifestTitleAndFilenameReplaceTheContentsOwn) {
  TransferManifest manifest;
  manifest.transfer_id = new_uuid_v4();
  manifest.kind = "file";
  // Title and filename both differ from the chosen file's name, so the row shows which source was
  // used. MIME type and size still come from the content: the file holds the three bytes "pdf".
  manifest.title = "Saved report";
  manifest.filename = std::nullopt;
  const auto path = chosen_file("local-name.pdf", "pdf");

  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::file(path, "application/pdf");
  task.transfer_id = manifest.transfer_id;
  task.temporary = false;
  task.manifest = manifest;
  auto id = run(enqueue_task(outbox(), task));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, task.id);

  auto row = raw(task.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Saved report");
  EXPECT_EQ(row->filename, std::nullopt);  // the manifest's absent filename wins
  EXPECT_EQ(row->mime, "application/pdf");
  EXPECT_EQ(row->temporary, 0);
  EXPECT_EQ(row->transfer_id, manifest.transfer_id);
  EXPECT_EQ(row->size_bytes, 3);
}

TEST_F(EnqueueTest, QueuingAnExistingIdAgain) {
  const auto path = chosen_file("again.txt", "first");
  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::file(path, "text/plain");
  task.transfer_id = new_uuid_v4();
  task.temporary = false;
  ASSERT_TRUE(run(enqueue_task(outbox(), task)));
  // Moves the row out of its initial state, so that a second enqueue which rewrote it would show
  // up as a return to pending.
  sql("UPDATE tasks SET state='failed',error='boom' WHERE id=?", {db::Value(task.id)});

  // The same transfer id and flag: the id comes back and nothing is written or copied again.
  write_file(path, "changed since");
  auto again = run(enqueue_task(outbox(), task));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, task.id);
  EXPECT_EQ(read_file(pending(task.id)), "first");
  EXPECT_EQ(raw(task.id)->state, "failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 1);

  // Each variant differs from the stored row in one field, so each comparison is tested alone. An
  // absent transfer id does not match a stored one.
  NewTask other_transfer = task;
  other_transfer.transfer_id = new_uuid_v4();
  NewTask no_transfer = task;
  no_transfer.transfer_id = std::nullopt;
  NewTask other_flag = task;
  other_flag.temporary = true;
  for (const NewTask* t : {&other_transfer, &no_transfer, &other_flag}) {
    auto refused = run(enqueue_task(outbox(), *t));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kTextIdInUse);
  }
  EXPECT_EQ(read_file(pending(task.id)), "first");
}

TEST_F(EnqueueTest, RowWithoutTransferIdMatchesATaskWithout) {
  // With transfer_id left unset the column is NULL. Two absent ids must count as equal, which a
  // plain = in SQL would not say of two NULLs.
  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::text("old row");
  task.temporary = false;
  ASSERT_TRUE(run(enqueue_task(outbox(), task)));
  EXPECT_EQ(raw(task.id)->transfer_id, std::nullopt);
  auto again = run(enqueue_task(outbox(), task));
  ASSERT_TRUE(again) << again.error().text();
}

TEST_F(EnqueueTest, IdThatIsNotACanonicalUuidNeverBecomesAPath) {
  const auto path = chosen_file("x.txt", "x");
  // Only the lower-case form with dashes is accepted; the same UUID in upper case or without
  // dashes is refused like a path. The id becomes a file name in the pending folder, so this has
  // to be settled before anything is copied.
  const std::string ids[] = {"../../escape",
                             "",
                             "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8",
                             "a/b",
                             ".."};
  for (const auto& bad : ids) {
    NewTask task;
    task.id = bad;
    task.content = TaskContent::file(path, "text/plain");
    task.transfer_id = bad;
    task.temporary = true;
    auto refused = run(enqueue_task(outbox(), task));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is("INVALID_INPUT")) << bad;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 0);
  // The pending folder is account/pending inside the sandbox, so "../../escape" would have landed
  // exactly here.
  EXPECT_FALSE(std::filesystem::exists(box_ / "escape"));
  EXPECT_EQ(pending_files(), 0u);
}

// Once a file is copied, every later failure of the enqueue removes the copy again.
TEST_F(EnqueueTest, ClockBefore1970FailsAndRemovesTheCopy) {
  const auto path = chosen_file("early.txt", "early");
  set_time(-30);
  auto id = send_file(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), kTextClockBeforeEpoch);
  EXPECT_EQ(pending_files(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(EnqueueTest, FailedInsertRemovesTheCopy) {
  // The trigger fires only on INSERT, so the lookup for an existing row still works and the
  // failure comes at the last step. Its message becomes the error text.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT,'disk says no'); END");
  const auto path = chosen_file("doc.txt", "document");
  auto id = send_file(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "disk says no");
  EXPECT_EQ(pending_files(), 0u);
  // Cleaning up removes the outbox's copy and never the caller's file.
  EXPECT_EQ(read_file(path), "document");
}

TEST_F(EnqueueTest, FailedInsertOfATextRemovesAnyFileOfItsName) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT,'disk says no'); END");
  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::text("hi");
  task.transfer_id = task.id;
  task.temporary = true;
  // A text task makes no copy, so this file can only go if the cleanup works by task id, whatever
  // the kind of content.
  write_file(pending(task.id), "left over");
  auto id = run(enqueue_task(outbox(), task));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "disk says no");
  EXPECT_FALSE(std::filesystem::exists(pending(task.id)));
}

TEST_F(EnqueueTest, DatabaseErrorOfTheLookupIsTheResult) {
  sql("DROP TABLE tasks");
  auto id = send_text("nowhere to go");
  ASSERT_FALSE(id);
  // SQLite's message is handed on unchanged.
  EXPECT_EQ(id.error().text(), "no such table: tasks");
}

TEST_F(EnqueueTest, ConcurrentEnqueuesOfOneIdRunOneAtATime) {
  // Without the enqueue lock both would find no row and the second insert would fail.
  const auto path = chosen_file("shared.bin", std::string(4'000'000, 's'));
  NewTask task;
  task.id = new_uuid_v4();
  task.content = TaskContent::file(path, "application/octet-stream");
  task.transfer_id = task.id;
  task.temporary = true;

  std::atomic<int> done{0};
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 3; ++i) {
    on_runtime([&] {
      // The lambda captures nothing and takes all it needs as parameters, which are copied into
      // the coroutine's frame. Captures would live in the temporary lambda, which is gone once
      // this statement ends. The two counters are passed by address and belong to the test, so it
      // has to wait for all three coroutines.
      spawn(rt_.executor(),
            [](Outbox outbox, NewTask t, std::atomic<int>* ok,
               std::atomic<int>* finished) -> awaitable<void> {
              auto r = co_await enqueue_task(std::move(outbox), std::move(t));
              if (r) ok->fetch_add(1);
              finished->fetch_add(1);
            }(outbox(), task, &succeeded, &done));
      return 0;
    });
  }
  // Each coroutine counts its success before it counts itself finished, so at three finished the
  // number of successes is final. The two later enqueues find the first one's row and return its
  // id.
  ASSERT_TRUE(vessly::test::wait_for([&] { return done.load() == 3; }));
  EXPECT_EQ(succeeded.load(), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(EnqueueTest, EachInsertedTaskNotifiesTheWakeNotifier) {
  std::atomic<bool> woken{false};
  on_runtime([&] {
    spawn(rt_.executor(), [](Notifier wake, std::atomic<bool>* flag) -> awaitable<void> {
      auto r = co_await wake.wait();
      if (r) flag->store(true);
    }(outbox().wake(), &woken));
    return 0;
  });
  // The task is sent only once the waiter is registered; otherwise the notification could come
  // before anyone was waiting for it.
  ASSERT_TRUE(vessly::test::wait_for(
      [&] { return on_runtime([&] { return outbox().wake().waiting(); }) == 1u; }));
  must_send_text("wake up");
  EXPECT_TRUE(vessly::test::wait_for([&] { return woken.load(); }));
}

}  // namespace
}  // namespace vessly::outbox::test

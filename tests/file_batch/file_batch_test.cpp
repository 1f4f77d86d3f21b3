/*
 * Checks how a list of paths becomes outbox tasks, and the two text helpers that compare paths and
 * name a failure. The table tests call the helpers directly, while the fixture tests create real
 * files, run a whole batch and check both halves of its result: the ids queued and the failures.
 * Ids are looked up again with raw(), so the tests see the stored task as well as the reply.
 * Failure texts are compared in full, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/file_batch/file_batch.hpp"
#include "core/outbox/outbox.hpp"
#include "tests/outbox/outbox_fixture.hpp"

namespace vessly::file_batch {
namespace {

namespace fs = std::filesystem;
using outbox::test::OutboxTest;

// ftruncate sets the length without writing data, so a 200 MB file costs almost no time or disk
// where the file system supports holes. A failed ASSERT returns from this helper only; the calling
// test carries on.
void make_sparse_file(const fs::path& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

FileBatchFailure failure(std::string name, std::string error) {
  FileBatchFailure f;
  f.name = std::move(name);
  f.error = std::move(error);
  return f;
}

class FileBatchTest : public OutboxTest {
 public:
  FileBatchResult batch(std::vector<fs::path> paths) {
    return run(queue_file_batch(outbox(), std::move(paths)));
  }
  fs::path chosen_dir() const { return box_ / "chosen"; }
  // The names of the tasks queued, in the order of `ids`.
  std::vector<std::string> filenames(const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const auto& id : ids) {
      auto task = raw(id);
      // A missing task or one without a filename becomes "?", which keeps the other names in
      // position and makes the comparison fail readably instead of dereferencing an empty
      // optional.
      names.push_back(task && task->filename ? *task->filename : std::string("?"));
    }
    return names;
  }
};

TEST(FileBatchPaths, EqualityIgnoresRepeatedSeparatorsAndDotsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The last row holds because dropping "." leaves no component on either side. A leading slash,
  // letter case and a backslash all still count as differences.
  const Case cases[] = {
      {"/home/u/a.bin", "/home/u/a.bin", true},
      {"/home/u/a.bin", "/home//u///a.bin", true},
      {"/home/u/a.bin", "/home/./u/./a.bin", true},
      {"/home/u/a.bin", "/home/u/a.bin/", true},
      {"rel/a.bin", "./rel/a.bin", true},
      {"/home/u/a.bin", "home/u/a.bin", false},
      {"/home/u/a.bin", "/home/u/A.bin", false},
      {"/home/u/a.bin", "/home/u\\a.bin", false},
      // Behind a symbolic link ".." need not come back, so it is never folded away.
      {"/home/u/a.bin", "/home/u/sub/../a.bin", false},
      {"/", "//", true},
      {"", ".", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_batch_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(FileBatchPaths, TheFailureNameIsTheLastComponentAsText) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Trailing separators and dots are skipped, so "photos/." gives "photos", but a path ending in
  // ".." or without any component gives an empty name. The byte 0xff is not valid UTF-8 and comes
  // out as U+FFFD, the three bytes ef bf bd.
  const std::vector<Case> cases = {
      {"/home/u/report.pdf", "report.pdf"},
      {"/home/u/photos/", "photos"},
      {"/home/u/photos/.", "photos"},
      {"/home/u/..", ""},
      {"/", ""},
      {"", ""},
      {"/home/u/r\xff"
       "port.pdf",
       "r\xef\xbf\xbdport.pdf"},
      {"C:\\Users\\u\\a.txt", "C:\\Users\\u\\a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_failure_name(c.path), c.name) << c.path;
}

TEST_F(FileBatchTest, AnEmptyListQueuesNothing) { EXPECT_EQ(batch({}), FileBatchResult()); }

TEST_F(FileBatchTest, TheSameFileSpelledTwiceIsQueuedOnce) {
  const fs::path file = chosen_file("a.bin", "alpha");
  const fs::path doubled = box_.path().string() + "//chosen/./a.bin";
  auto r = batch({file, doubled, file});
  // Three entries in two spellings make one task, and the dropped repeats are not reported as
  // failures either.
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(pending_files(), 1u);
}

TEST_F(FileBatchTest, AFolderFailsOnceHoweverOftenItIsGiven) {
  fs::create_directories(chosen_dir() / "holiday");
  const fs::path folder = chosen_dir() / "holiday";
  // Repeats are dropped for paths that fail too: three entries, one of them with a trailing slash,
  // give a single failure.
  auto r = batch({folder, chosen_dir() / "holiday/", folder});
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{failure("holiday", kTextNotRegularFile)}));
}

TEST_F(FileBatchTest, TheSizeLimitAdmitsExactly200MillionBytes) {
  fs::create_directories(chosen_dir());
  // The limit is decimal and inclusive. Read as 200 * 1024 * 1024 = 209,715,200 bytes it would let
  // over.bin through. The oversized file goes first, so the test also shows that a failure does
  // not stop the files after it.
  make_sparse_file(chosen_dir() / "exact.bin", 200'000'000);
  make_sparse_file(chosen_dir() / "over.bin", 200'000'001);
  auto r = batch({chosen_dir() / "over.bin", chosen_dir() / "exact.bin"});
  ASSERT_EQ(r.queued.size(), 1u);
  EXPECT_EQ(raw(r.queued[0])->size_bytes, 200'000'000);
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{failure("over.bin", "文件超过 200 MB")}));
}

TEST_F(FileBatchTest, AMissingPathFailsWithTheSystemsText) {
  auto r = batch({box_ / "gone" / "lost.txt"});
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{
                          failure("lost.txt", "No such file or directory (os error 2)")}));
}

TEST_F(FileBatchTest, ABackslashIsPartOfTheNameHere) {
  // This file must exist: if the backslash were taken as a separator, the path would find it and
  // queue a task instead of failing.
  chosen_file("a.bin", "alpha");
  auto r = batch({box_.path().string() + "/chosen\\a.bin"});
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{
                          failure("chosen\\a.bin", "No such file or directory (os error 2)")}));
}

TEST_F(FileBatchTest, EveryTaskIsAnOpaqueFileWhateverItsName) {
  // The length is given because the data holds zero bytes; without it the string would end after
  // the first 8 of its 16 bytes. Both content and extension say PNG, so guessing from either would
  // show up in the mime check below.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto r = batch({chosen_file("shot.png", png)});
  ASSERT_EQ(r.queued.size(), 1u);
  auto task = raw(r.queued[0]);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->mime, "application/octet-stream");
  EXPECT_EQ(task->kind, "file");
  EXPECT_EQ(task->filename, "shot.png");
  EXPECT_EQ(task->temporary, 1);
}

TEST_F(FileBatchTest, GoodFilesAreQueuedInInputOrderAroundAFailure) {
  const fs::path one = chosen_file("one.txt", "1");
  const fs::path two = chosen_file("two.txt", "22");
  fs::create_directories(chosen_dir() / "folder");
  const fs::path three = chosen_file("three.txt", "333");
  // The folder stands before the last file, so "three.txt" proves that the batch goes on after a
  // failure and keeps the input order.
  auto r = batch({one, two, chosen_dir() / "folder", three});
  EXPECT_EQ(filenames(r.queued), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{failure("folder", kTextNotRegularFile)}));
}

TEST_F(FileBatchTest, TheEnqueuesOwnRefusalIsRecorded) {
  // Readable and small enough, but its name is not text: the outbox refuses it.
  const fs::path odd = chosen_file("bad\xff.bin", "x");
  auto r = batch({odd});
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.failed,
            (std::vector<FileBatchFailure>{failure("bad\xef\xbf\xbd.bin", "文件名无效")}));
}

TEST_F(FileBatchTest, AfterSignOutEveryPathFailsAndEarlierTasksStay) {
  const fs::path before = chosen_file("before.txt", "b");
  auto first = batch({before});
  ASSERT_EQ(first.queued.size(), 1u);

  run(outbox::stop_outbox(outbox()));
  auto r = batch({chosen_file("after.txt", "a"), box_ / "missing.txt"});
  EXPECT_TRUE(r.queued.empty());
  // The missing file reports the signed-out text and not "No such file or directory", so the state
  // of the outbox takes precedence over the file's own error.
  EXPECT_EQ(r.failed, (std::vector<FileBatchFailure>{failure("after.txt", "账号已退出"),
                                                     failure("missing.txt", "账号已退出")}));
  EXPECT_EQ(raw(first.queued[0])->state, "pending");
}

}  // namespace
}  // namespace vessly::file_batch

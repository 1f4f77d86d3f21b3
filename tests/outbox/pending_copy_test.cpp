// The pending copies of file tasks and the small text rules of a task: which ids may name a
// copy, which paths have a usable name, how a copy is staged, and how titles are cut.

#include "core/outbox/pending_copy.hpp"

#include <gtest/gtest.h>

#include "core/base/uuid.hpp"
#include "core/outbox/task_records.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::outbox {
namespace {

using vessly::test::read_file;
using vessly::test::Sandbox;
using vessly::test::write_file;

// Only the lower-case hyphenated form of a UUID is accepted. The refused list holds the near
// misses: the same id in capitals, in braces, with a trailing slash, and with eleven digits in its
// last group instead of twelve.
TEST(PendingCopyPath, OnlyCanonicalUuidsNameACopy) {
  const std::filesystem::path root = "/data/account";
  const std::string good = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(pending_copy_path(root, good), root / "pending" / good);
  for (const char* bad :
       {"", ".", "..", "../outbox.db", "/etc/passwd", "a/b", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c8/",
        "67e55044-10b1-426f-9247-bb680e5fe0c"}) {
    EXPECT_FALSE(pending_copy_path(root, bad)) << bad;
  }
}

TEST(ChosenFileName, LastComponentWhenItIsUtf8) {
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> name;
  };
  // A path that ends in a slash has an empty last component, so "/home/me/" gives no name, like
  // the empty path. "." and ".." are refused although they are components. The space at the end of
  // "with space " has to survive, so names are not trimmed.
  const Case cases[] = {
      {"/home/me/report.pdf", "report.pdf"},
      {"relative/名前.txt", "名前.txt"},
      {"no-dir", "no-dir"},
      {"/home/me/with space ", "with space "},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/home/me/", std::nullopt},
      {"/home/me/.", std::nullopt},
      {"/home/me/..", std::nullopt},
      {std::string("/tmp/bad") + '\xc3' + ".txt", std::nullopt},  // a cut sequence
      {std::string("/tmp/") + "\xed\xa0\x80", std::nullopt},      // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen_file_name(c.path), c.name) << c.path;
  }
}

TEST(StagePendingCopy, CopiesFlushesAndReportsTheBytes) {
  Sandbox box;
  std::filesystem::create_directories(box / "pending");
  write_file(box / "source", "0123456789");
  const auto copy = box / "pending" / "copy";
  auto copied = stage_pending_copy(box / "source", copy, 10);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, 10);
  EXPECT_EQ(read_file(copy), "0123456789");
}

TEST(StagePendingCopy, FileThatGrewPastTheLimitLeavesNoCopy) {
  Sandbox box;
  std::filesystem::create_directories(box / "pending");
  // Eleven bytes against a limit of ten: a single byte over is enough to fail.
  write_file(box / "source", "0123456789X");
  const auto copy = box / "pending" / "copy";
  auto copied = stage_pending_copy(box / "source", copy, 10);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), kTextFileGrew);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(StagePendingCopy, ReplacesAFileOfThatNameAndNeverWritesThroughALink) {
  Sandbox box;
  std::filesystem::create_directories(box / "pending");
  write_file(box / "source", "new bytes");
  write_file(box / "outside", "must stay");
  const auto copy = box / "pending" / "copy";
  // The link occupies the copy's name. Opening that name for writing in the ordinary way would
  // follow it and overwrite "outside", so the link itself has to be replaced.
  std::filesystem::create_symlink(box / "outside", copy);

  ASSERT_TRUE(stage_pending_copy(box / "source", copy, 100));
  EXPECT_FALSE(std::filesystem::is_symlink(copy));
  EXPECT_EQ(read_file(copy), "new bytes");
  EXPECT_EQ(read_file(box / "outside"), "must stay");

  // Seven bytes now replace nine. If the old file were overwritten in place without being cut, its
  // last two bytes would remain after "shorter".
  write_file(box / "source", "shorter");
  ASSERT_TRUE(stage_pending_copy(box / "source", copy, 100));
  EXPECT_EQ(read_file(copy), "shorter");
}

TEST(StagePendingCopy, FailuresCarryTheSystemTextAndLeaveNoCopy) {
  Sandbox box;
  std::filesystem::create_directories(box / "pending");
  std::filesystem::create_directories(box / "folder");
  write_file(box / "source", "x");
  const auto copy = box / "pending" / "copy";

  auto missing = stage_pending_copy(box / "missing", copy, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // A directory as the source gets the task's own wording, not a system error text.
  auto folder = stage_pending_copy(box / "folder", copy, 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), kTextChooseFile);

  // A missing destination directory is an error and is not created. Its text equals the one for a
  // missing source, so the text alone does not tell which side was absent.
  auto no_dir = stage_pending_copy(box / "source", box / "absent" / "copy", 100);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(TitleOfText, FirstSixtyCharactersWithoutSplittingAny) {
  struct Case {
    std::string text;
    std::string title;
  };
  // Each "é" takes two bytes in UTF-8, so this is 61 characters in 122 bytes. The expected title
  // is the first 120 bytes, which a cut at sixty bytes would miss by half.
  std::string sixty_one_wide;
  for (int i = 0; i < 61; ++i) sixty_one_wide += "é";
  // In the mixed case the three-byte "字" is the sixtieth character and is kept whole, while "x" is
  // dropped. In the blank case the newline is the sixtieth and stays, so whitespace counts like
  // any other character and is not trimmed.
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a')},
      {sixty_one_wide, sixty_one_wide.substr(0, 120)},
      {std::string(59, 'a') + "字x", std::string(59, 'a') + "字"},
      {std::string(59, ' ') + "\n\t", std::string(59, ' ') + "\n"},
      // Stray continuation bytes count as no character of their own.
      {std::string(70, '\x80'), std::string(70, '\x80')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_of_text(c.text), c.title) << c.text;
  }
}

}  // namespace
}  // namespace vessly::outbox

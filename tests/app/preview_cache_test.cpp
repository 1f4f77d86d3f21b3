/*
 * Checks which entries a sweep of the preview directory deletes. A file name starts with its
 * expiry in Unix seconds, and the sweep compares that number with the given time or, in remove-all
 * mode, ignores it. Directories and symbolic links stay in both modes, and failures are passed
 * over without stopping. The tests call the plain directory form, the form that takes paths and a
 * clock, and the coroutine form on a blocking pool.
 */
#include "src/app/preview_cache.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

// Sorted because directory iteration has no fixed order, which lets the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts an expiry in front of a name: at(kNow + 1, "-photo.png") gives "1700000001-photo.png".
std::string at(std::int64_t seconds, std::string_view rest) {
  return std::to_string(seconds) + std::string(rest);
}

class PreviewSweep : public ::testing::Test {
 protected:
  PreviewSweep() : paths_(AppPaths::under(box_.path())) {
    // Has to be the directory the sweep derives from paths_, as some tests sweep through the paths
    // and others pass dir_ directly.
    dir_ = box_ / "cache" / "preview";
    fs::create_directories(dir_);
  }

  void file(const std::string& name) { test::write_file(dir_ / name, "x"); }

  // Must be declared before paths_, which is built from it in the constructor's initialiser list.
  test::Sandbox box_;
  AppPaths paths_;
  fs::path dir_;
};

// The expiry is the text before the first hyphen, read as a signed 64-bit number with at most one
// plus sign, and it must be greater than now. A name that does not parse counts as expired.
TEST_F(PreviewSweep, KeepsOnlyFilesWhoseLeadingExpiryIsStillAhead) {
  struct Case {
    std::string name;
    bool kept;
  };
  // An expiry equal to now is already due. "-5-negative" has nothing before its first hyphen, so
  // it has no number. The largest 64-bit value is kept while a longer one overflows and goes.
  // Invalid UTF-8 removes a file even behind a good expiry, but a valid "caf\xc3\xa9" stays.
  const Case cases[] = {
      {at(kNow + 1, "-photo.png"), true},
      {at(kNow + 100, "-clip.partial-0f8fad5b"), true},
      {at(kNow + 100, ""), true},  // no hyphen: the whole name is the expiry
      {"+" + at(kNow + 100, "-signed.png"), true},
      {at(kNow, "-due-now.png"), false},
      {at(kNow - 1, "-old.png"), false},
      {"0-zero", false},
      {"photo-1.png", false},
      {"-5-negative", false},
      {"+-x", false},
      {"++" + at(kNow + 100, "-two-signs"), false},
      {at(kNow + 100, "x-suffix"), false},
      {"99999999999999999999-overflow", false},
      {"9223372036854775807-max", true},
      {std::string("\xff\xfe") + "-bad-utf8", false},
      {at(kNow + 100, "-\xc3\x28-bad-after"), false},
      {at(kNow + 100, "-caf\xc3\xa9"), true},
  };
  for (const Case& c : cases) file(c.name);
  // Directory and link carry a past expiry, so their survival comes from their type and not from
  // their name.
  fs::create_directory(dir_ / at(kNow - 1, "-old-dir"));
  test::write_file(box_ / "outside", "target");
  fs::create_symlink(box_ / "outside", dir_ / at(kNow - 1, "-old-link"));

  sweep_preview_dir(dir_, false, kNow);

  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / at(kNow - 1, "-old-dir")));
  EXPECT_TRUE(fs::is_symlink(dir_ / at(kNow - 1, "-old-link")));
  EXPECT_EQ(test::read_file(box_ / "outside"), "target");
}

TEST_F(PreviewSweep, RemoveAllTakesEveryFileButNeverDirectoriesOrLinks) {
  file(at(kNow + 1000, "-future.png"));
  file(at(kNow + 1000, "-in-progress.partial-1"));
  file("junk");
  fs::create_directory(dir_ / "sub");
  // An expired name one level down: it survives because the sweep does not descend into
  // directories.
  test::write_file(dir_ / "sub" / "0-inside", "x");
  test::write_file(box_ / "outside", "target");
  fs::create_symlink(box_ / "outside", dir_ / "link");

  // With true even expiries 1000 seconds ahead are removed, partial files included.
  sweep_preview_cache(paths_, true, ManualClock(system_time_from_unix_seconds(kNow)));

  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"link", "sub"}));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "0-inside"));
  EXPECT_TRUE(fs::exists(box_ / "outside"));
}

TEST_F(PreviewSweep, ExpiryComesWithTheClock) {
  const std::string name = at(kNow + 10, "-photo.png");
  file(name);
  ManualClock clock(system_time_from_unix_seconds(kNow));
  sweep_preview_cache(paths_, false, clock);
  EXPECT_TRUE(fs::exists(dir_ / name));
  // Nine seconds on, the expiry is still one second away; the next single second makes it equal to
  // now and the file goes.
  clock.advance(std::chrono::seconds(9));
  sweep_preview_cache(paths_, false, clock);
  EXPECT_TRUE(fs::exists(dir_ / name));
  clock.advance(std::chrono::seconds(1));
  sweep_preview_cache(paths_, false, clock);
  EXPECT_FALSE(fs::exists(dir_ / name));
}

TEST_F(PreviewSweep, AClockBefore1970KeepsEveryFileWithAPositiveExpiry) {
  file("1-early");
  file("0-zero");
  // Zero is greater than -100, so comparing with the raw clock would keep "0-zero"; its removal
  // shows that an expiry of zero never counts as ahead.
  sweep_preview_cache(paths_, false, ManualClock(system_time_from_unix_seconds(-100)));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"1-early"});
}

// Holds a file undeletable (even for root) while it lives.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { ok_ = set(true); }
  ~ImmutableFile() {
    // Cleared just when it was set, and before the sandbox goes, since an immutable file could not
    // be deleted with it.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the flags, changes one bit and writes them back, so the file's other flags survive.
  // Returns false when the file cannot be opened or either ioctl is refused, for example for lack
  // of privilege.
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

TEST_F(PreviewSweep, AFileThatCannotBeRemovedDoesNotStopTheSweep) {
  const std::vector<std::string> names = {"0-a", "0-b", "0-c", "0-d"};
  for (const auto& name : names) file(name);
  ImmutableFile stuck(dir_ / "0-b");
  // Setting the flag needs a privilege and a file system that supports it, so the test is skipped
  // where it cannot be set up.
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
  sweep_preview_dir(dir_, false, kNow);
  // The other three are gone whatever order the directory was read in.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"0-b"});
}

TEST(PreviewSweepFailures, MissingDirectoriesAreIgnored) {
  test::Sandbox box;
  const ManualClock clock;
  sweep_preview_cache(AppPaths::under(box.path()), false, clock);
  sweep_preview_cache(AppPaths::under(box.path()), true, clock);
  // Here no cache directory can be worked out at all, and the sweep simply does nothing.
  sweep_preview_cache(AppPaths::from_environment([](std::string_view) { return std::nullopt; }),
                      true, clock);
  fs::create_directories(box / "cache");
  // A plain file in the directory's place must survive even remove-all mode.
  test::write_file(box / "cache" / "preview", "a file where the directory should be");
  sweep_preview_cache(AppPaths::under(box.path()), true, clock);
  EXPECT_EQ(test::read_file(box / "cache" / "preview"), "a file where the directory should be");
}

// The clock is passed by pointer and read during the sweep, so it must outlive the coroutine.
boost::asio::awaitable<void> sweep_on_pool(BlockingPool* pool, AppPaths paths, const Clock* clock) {
  co_await sweep_preview_cache(*pool, std::move(paths), false, *clock);
}

TEST_F(PreviewSweep, RunsOnTheBlockingPoolAndResumesWhenDone) {
  file("0-old");
  file(at(kNow + 1, "-new"));
  BlockingPool pool(1);
  RuntimeThread runtime;
  const ManualClock clock(system_time_from_unix_seconds(kNow));
  // Returns once the sweep is done, so the directory can be listed right after.
  runtime.block_on(sweep_on_pool(&pool, paths_, &clock));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{at(kNow + 1, "-new")});
}

}  // namespace
}  // namespace vessly::app

// Which files the preview scheme serves: only regular files whose real path lies inside the
// preview directory, decided both on the URL's text and on the opened file.

#include "src/platform/preview_files.hpp"
#include "src/platform/web_content.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vessly::platform {
namespace {

namespace fs = std::filesystem;

// Exercises the preview file lookup against a real directory tree that is built afresh for each
// test. A path is turned into a preview URL and back into URL text, which is resolved against the
// directory and then opened. Tests that need spellings the URL builder might not produce enter at
// the second step with raw text. Failures are told apart by error code, so a refusal is not
// confused with a missing file.
class PreviewFiles : public ::testing::Test {
 protected:
  PreviewFiles() {
    fs::create_directories(sandbox_ / "cache" / "preview");
    fs::create_directories(sandbox_ / "outside");
    // Canonical paths need existing directories, so this follows their creation. It also keeps a
    // link in the sandbox's own location from affecting the comparisons.
    dir_ = fs::canonical(sandbox_ / "cache" / "preview");
    outside_ = fs::canonical(sandbox_ / "outside");
    test::write_file(dir_ / "1700000000-note.txt", "preview text");
    test::write_file(outside_ / "secret.txt", "secret");
  }

  // Resolves and opens as the scheme does for a URL made from `path`.
  Result<PreviewFile> open_url_of(const fs::path& path) {
    const auto url_path = local_url_path(preview_url_for(path.string()), kPreviewScheme);
    if (!url_path) return Error("not a preview url");
    return open_url_path(*url_path);
  }

  // Takes text that may still be percent-encoded. An error from either stage comes back as is, so
  // callers see the code but not which stage gave it.
  Result<PreviewFile> open_url_path(std::string_view url_path) {
    auto resolved = preview_file_path(url_path, dir_);
    if (!resolved) return resolved.error();
    return open_preview_file(*resolved, dir_);
  }

  test::Sandbox sandbox_;
  fs::path dir_;
  fs::path outside_;
};

TEST_F(PreviewFiles, ServesARegularFileInsideTheDirectory) {
  auto file = open_url_of(dir_ / "1700000000-note.txt");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size(), std::string_view("preview text").size());
  char buffer[16] = {};
  // The buffer has room for 16 bytes, so a result of 12 also shows that nothing follows the text.
  ASSERT_EQ(::pread(file->fd(), buffer, sizeof buffer, 0), 12);
  EXPECT_EQ(std::string_view(buffer, 12), "preview text");
}

TEST_F(PreviewFiles, ServesNamesThatNeedEncoding) {
  // Left unencoded, `#` or `?` would end the URL's path early and the lookup would miss the file.
  const auto path = dir_ / "1700000000-照片 #1?.png";
  test::write_file(path, "png");
  auto file = open_url_of(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size(), 3u);
}

TEST_F(PreviewFiles, RefusesLinksDirectoriesAndPipes) {
  fs::create_symlink(outside_ / "secret.txt", dir_ / "1700000000-link-out.txt");
  // The target is itself servable, so this case shows that the link alone is reason to refuse.
  fs::create_symlink(dir_ / "1700000000-note.txt", dir_ / "1700000000-link-in.txt");
  fs::create_directory_symlink(outside_, dir_ / "linked-dir");
  fs::create_directory(dir_ / "1700000000-folder");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo((dir_ / "1700000000-pipe").c_str(), 0600), 0);

  for (const auto& path :
       std::vector<fs::path>{dir_ / "1700000000-link-out.txt", dir_ / "1700000000-link-in.txt",
                             dir_ / "linked-dir" / "secret.txt", dir_ / "1700000000-folder",
                             dir_ / "1700000000-pipe"}) {
    auto file = open_url_of(path);
    ASSERT_FALSE(file) << path;
    EXPECT_TRUE(file.error().is(kCodePreviewRefused)) << path << ": " << file.error().text();
  }
}

TEST_F(PreviewFiles, RefusesPathsOutsideTheDirectoryOnTheirText) {
  const std::string dir = dir_.string();
  const std::string parent = dir_.parent_path().string();
  // Some entries name a servable file in another spelling, such as `/./` or `//`. The `X` entry
  // would pass a bare prefix comparison that ignores the separator.
  const std::vector<std::string> url_paths = {
      outside_.string() + "/secret.txt",
      dir + "/../../outside/secret.txt",
      dir + "/%2e%2e/%2E%2E/outside/secret.txt",
      dir + "/..%2F..%2Foutside%2Fsecret.txt",
      dir + "/./1700000000-note.txt",
      dir + "//1700000000-note.txt",
      dir,
      dir + "/",
      dir + "X/1700000000-note.txt",
      parent + "/preview",
      "1700000000-note.txt",
      dir + "/%00.txt",
      dir + "/%zz.txt",
      "",
  };
  for (const auto& url_path : url_paths) {
    auto file = open_url_path(url_path);
    ASSERT_FALSE(file) << url_path;
    EXPECT_TRUE(file.error().is(kCodePreviewRefused)) << url_path << ": " << file.error().text();
  }
}

TEST_F(PreviewFiles, MissingFilesAreNotFound) {
  auto file = open_url_of(dir_ / "1700000000-gone.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(kCodePreviewMissing)) << file.error().text();
}

TEST_F(PreviewFiles, ADirectoryReplacedByALinkLeadsNowhere) {
  // The directory as the host knew it is swapped for a link to another folder.
  const fs::path kept = sandbox_ / "cache" / "preview-kept";
  fs::rename(dir_, kept);
  fs::create_directory_symlink(outside_, dir_);
  // With a file of the same name behind the link, a plain lookup would succeed, so the refusal
  // cannot come from absence.
  test::write_file(outside_ / "1700000000-note.txt", "not a preview");
  auto file = open_url_of(dir_ / "1700000000-note.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(kCodePreviewRefused)) << file.error().text();
}

}  // namespace
}  // namespace vessly::platform

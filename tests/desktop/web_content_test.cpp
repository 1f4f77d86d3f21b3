// The rules of the web view's schemes: the policy text, MIME types, which URLs are the
// interface's own, which embedded file a path names, and byte ranges.

#include "src/platform/web_content.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessly::platform {
namespace {

// The comparison covers the whole string, so a change in the order or spacing of directives fails
// too. The literals join into one, which is why each line but the last ends in a space.
TEST(ContentSecurityPolicy, KeepsEveryDirectiveWithThePreviewSchemeAsAssetSource) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' preview: blob:; media-src 'self' preview: blob:; "
            "connect-src 'self' preview:; worker-src 'self' blob:; object-src 'none'; "
            "base-uri 'none'");
}

TEST(ContentSecurityPolicy, NamesNoOtherOrigin) {
  const auto policy = content_security_policy();
  // "http:" is not found inside "https:", where an s stands before the colon, so both are listed.
  for (const std::string_view foreign : {"ipc:", "asset:", "localhost", "http:", "https:", "*"}) {
    EXPECT_EQ(policy.find(foreign), std::string::npos) << foreign;
  }
}

TEST(MimeTypes, FollowTheLastExtensionWithoutRegardToCase) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // What counts is the text after the last dot of the last path segment: "pdf.worker.min.mjs" is
  // mjs, and the dot in "dir.js/file" belongs to the directory. Unknown, missing and empty
  // extensions fall back to application/octet-stream.
  const std::vector<Case> cases = {
      {"index.html", "text/html"},
      {"assets/index-3f2a9c.js", "text/javascript"},
      {"pdf.worker.min.mjs", "text/javascript"},
      {"assets/index.CSS", "text/css"},
      {"logo.svg", "image/svg+xml"},
      {"1700000000-photo.JPG", "image/jpeg"},
      {"clip.webm", "video/webm"},
      {"clip.OGV", "video/ogg"},
      {"doc.pdf", "application/pdf"},
      {"cmaps/UniGB-UCS2-H.bcmap", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

TEST(AppOrigin, AcceptsOnlyTheExactAppHost) {
  struct Case {
    std::string_view uri;
    bool app;
  };
  const std::vector<Case> cases = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost", true},
      {"app://localhost/index.html#inbox", true},
      {"app://localhost?x=1", true},
      {"APP://LOCALHOST/index.html", true},
      {"app://localhost.evil/index.html", false},
      {"app://localhost:8080/index.html", false},
      {"app://user@localhost/", false},
      {"app://other/index.html", false},
      {"app:/localhost/index.html", false},
      {"preview://localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"https://127.0.0.1/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.uri), c.app) << c.uri;
}

// The path comes back still escaped; percent_decode is a separate step. An empty path means a
// match with nothing after the host, whereas nullopt means another scheme, so callers must keep
// the two apart.
TEST(AppOrigin, UrlPathStopsAtQueryAndFragment) {
  EXPECT_EQ(local_url_path("app://localhost/a/b.js?v=1#x", "app"), "/a/b.js");
  EXPECT_EQ(local_url_path("preview://localhost/tmp/x%20y.png", "preview"), "/tmp/x%20y.png");
  EXPECT_EQ(local_url_path("app://localhost", "app"), "");
  EXPECT_EQ(local_url_path("app://localhost/x", "preview"), std::nullopt);
}

// The leading slash is dropped and escapes are decoded: %E4%B8%AD are the three UTF-8 bytes of one
// character.
TEST(EmbeddedFiles, RootAndPathsNameTheirFile) {
  EXPECT_EQ(asset_path_for(""), "index.html");
  EXPECT_EQ(asset_path_for("/"), "index.html");
  EXPECT_EQ(asset_path_for("/index.html"), "index.html");
  EXPECT_EQ(asset_path_for("/assets/index-3f2a.js"), "assets/index-3f2a.js");
  EXPECT_EQ(asset_path_for("/assets/%E4%B8%AD.png"), "assets/中.png");
}

TEST(EmbeddedFiles, PathsThatCannotNameAFileAreRefused) {
  // Dot segments are judged after decoding, or "%2e%2e" would pass as an ordinary name. Empty
  // segments are refused too, and "index.html" fails for want of a leading slash, although the
  // empty path is accepted.
  for (const std::string_view path :
       {"/../index.html", "/assets/../index.html", "/assets/%2e%2e/index.html", "/./index.html",
        "/assets//index.js", "/assets/", "/%00", "/%zz", "/%4", "index.html"}) {
    EXPECT_EQ(asset_path_for(path), std::nullopt) << path;
  }
}

TEST(PercentEncoding, PreviewUrlsRoundTripAnyPath) {
  // The name holds characters that would break the URL if left raw: local_url_path cuts at "#" and
  // "?", and the "%" before ".png" would read as a malformed escape.
  const std::string path = "/home/李雷/.cache/app.vessly.client/preview/1700000000-a b#?%.png";
  const auto url = preview_url_for(path);
  EXPECT_EQ(url.rfind("preview://localhost/home/", 0), 0u) << url;
  EXPECT_EQ(url.find_first_of(" #?"), std::string::npos) << url;
  const auto url_path = local_url_path(url, "preview");
  ASSERT_TRUE(url_path.has_value());
  EXPECT_EQ(percent_decode(*url_path), path);
}

// Hex digits may be of either case. "%00" is well formed but still refused, since a NUL would end
// the path early wherever it is used as a C string.
TEST(PercentEncoding, MalformedEscapesAndNulAreRefused) {
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(percent_decode("%e4%b8%ad"), "中");
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("%g0"), std::nullopt);
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}

TEST(ByteRanges, ResolveAgainstTheFileSize) {
  using Kind = ByteRange::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    // Both ends are inclusive, so 0 to 9 is 10 bytes. The zeros in whole and unsatisfiable rows
    // are fillers that the loop does not compare.
    std::uint64_t first;
    std::uint64_t last;
  };
  // An end past the file is cut to the last byte: 90-200 of 100 gives 90 to 99. A suffix counts
  // from the end, so -10 starts at 100 - 10 = 90, and -500 starts at 0. A start at or beyond the
  // size is unsatisfiable, which is why "0-" fails on an empty file. The 20-digit start does not
  // fit in 64 bits and counts as malformed, hence whole.
  const std::vector<Case> cases = {
      {std::nullopt, 100, Kind::whole, 0, 0},
      {"bytes=0-9", 100, Kind::partial, 0, 9},
      {"bytes=10-", 100, Kind::partial, 10, 99},
      {"bytes=90-200", 100, Kind::partial, 90, 99},
      {"bytes=99-99", 100, Kind::partial, 99, 99},
      {"bytes=-10", 100, Kind::partial, 90, 99},
      {"bytes=-500", 100, Kind::partial, 0, 99},
      {"BYTES=5-6", 100, Kind::partial, 5, 6},
      {"bytes= 5 - 6 ", 100, Kind::partial, 5, 6},
      {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=150-160", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::unsatisfiable, 0, 0},
      // Ignored, so the whole file is sent:
      {"bytes=9-5", 100, Kind::whole, 0, 0},
      {"bytes=0-1,5-6", 100, Kind::whole, 0, 0},
      {"items=0-5", 100, Kind::whole, 0, 0},
      {"bytes=", 100, Kind::whole, 0, 0},
      {"bytes=-", 100, Kind::whole, 0, 0},
      {"bytes=a-5", 100, Kind::whole, 0, 0},
      {"bytes=+1-5", 100, Kind::whole, 0, 0},
      {"bytes=1-5x", 100, Kind::whole, 0, 0},
      {"bytes=99999999999999999999-", 100, Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    const auto range = parse_range_header(c.header, c.size);
    const std::string label(c.header.value_or("(none)"));
    EXPECT_EQ(range.kind, c.kind) << label;
    if (c.kind == Kind::partial) {
      EXPECT_EQ(range.first, c.first) << label;
      EXPECT_EQ(range.last, c.last) << label;
      EXPECT_EQ(range.length(), c.last - c.first + 1) << label;
    }
  }
}

}  // namespace
}  // namespace vessly::platform

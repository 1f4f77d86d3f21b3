/*
 * Checks which addresses the URL opener hands to the desktop and in what form, with a fake
 * launcher that records launches in place of a real browser. The table test and the length test
 * call the synchronous function directly; the last test drives the coroutine through a runtime
 * thread and a blocking pool. Refusals are compared by their exact text, and the launcher's record
 * shows whether an address got past the checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "src/platform/fake_url_launcher.hpp"
#include "src/url_open/url_open.hpp"

namespace vessly::test {
namespace {

using url_open::kTextNotPlainWebLink;
using url_open::kTextNotWebLink;

struct LinkCase {
  std::string url;
  // The address the desktop gets, or the refusal text.
  std::string opened;
  // Empty marks a row that must open; otherwise `opened` is left empty and never read.
  std::string refusal;
};

TEST(OpenUrlTest, OnlyPlainWebLinksReachTheDesktopInTheirNormalForm) {
  // The two refusal texts split the bad rows: no scheme, whitespace, control characters, a
  // backslash or a stray percent sign give the first; another scheme, user information or missing
  // slashes give the second. Among the accepted rows, port 443 is dropped as the https default
  // while 8080 stays.
  const std::vector<LinkCase> cases = {
      {"HTTPS://Example.COM", "https://example.com/", ""},
      {"http://example.com/a/../b?q=1#top", "http://example.com/b?q=1#top", ""},
      {"https://example.com/path@with/at?mail=a@b", "https://example.com/path@with/at?mail=a@b", ""},
      {"https://example.com:443/x", "https://example.com/x", ""},
      {"https://[::1]:8080/", "https://[::1]:8080/", ""},
      {"https://例え.jp/", "https://xn--r8jz45g.jp/", ""},
      {"", "", kTextNotWebLink},
      {"example.com", "", kTextNotWebLink},
      {"https://exa mple.com/", "", kTextNotWebLink},
      {"https://example.com/\t", "", kTextNotWebLink},
      {"https://example.com/\n", "", kTextNotWebLink},
      {"https://example.com/\xC2\xA0", "", kTextNotWebLink},      // no-break space
      {"https://example.com/\xE3\x80\x80", "", kTextNotWebLink},  // ideographic space
      {"https://example.com/\xC2\x85", "", kTextNotWebLink},      // next line
      {"https://example.com/\x7F", "", kTextNotWebLink},
      {"https://example.com\\path", "", kTextNotWebLink},
      {"https://exa%mple.com/", "", kTextNotWebLink},
      {"https:host", "", kTextNotPlainWebLink},
      {"https:///host", "", kTextNotPlainWebLink},
      {"https://user@example.com/", "", kTextNotPlainWebLink},
      {"https://user:pw@example.com/", "", kTextNotPlainWebLink},
      {"https://:pw@example.com/", "", kTextNotPlainWebLink},
      {"https://@example.com/", "", kTextNotPlainWebLink},
      {"mailto:someone@example.com", "", kTextNotPlainWebLink},
      {"file:///etc/passwd", "", kTextNotPlainWebLink},
      {"javascript:alert(1)", "", kTextNotPlainWebLink},
      {"ftp://example.com/", "", kTextNotPlainWebLink},
  };
  for (const LinkCase& c : cases) {
    // A fresh launcher for each row, so that the record holds this row's launches alone.
    platform::FakeUrlLauncher launcher;
    Result<void> opened = url_open::open_url_in_browser(c.url, launcher);
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened) << c.url << ": " << opened.error().text();
      // Comparing the whole list also catches a second launch of the same address.
      EXPECT_EQ(launcher.launched(), std::vector<std::string>{c.opened}) << c.url;
    } else {
      ASSERT_FALSE(opened) << c.url;
      EXPECT_EQ(opened.error().text(), c.refusal) << c.url;
      EXPECT_TRUE(launcher.launched().empty()) << c.url;
    }
  }
}

TEST(OpenUrlTest, TheLengthLimitIsCountedInBytes) {
  const std::string prefix = "https://example.com/";
  platform::FakeUrlLauncher launcher;
  // The prefix is 20 bytes, so 8,172 letters bring the address to exactly 8,192, the largest
  // accepted size.
  const std::string longest = prefix + std::string(url_open::kMaxUrlBytes - prefix.size(), 'a');
  EXPECT_TRUE(url_open::open_url_in_browser(longest, launcher));
  auto too_long = url_open::open_url_in_browser(longest + "a", launcher);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), kTextNotWebLink);
  // Three bytes a character: fewer than 8,192 characters, more than 8,192 bytes.
  std::string wide = prefix;
  while (wide.size() <= url_open::kMaxUrlBytes) wide += "\xE4\xB8\xAD";
  // The loop stops at 20 + 2,725 * 3 = 8,195 bytes, which is only 2,745 characters, so a limit
  // counted in characters would let it pass.
  ASSERT_GT(wide.size(), url_open::kMaxUrlBytes);
  EXPECT_FALSE(url_open::open_url_in_browser(wide, launcher));
  // Only `longest` was launched.
  EXPECT_EQ(launcher.launched().size(), 1u);
}

TEST(OpenUrlTest, TheCommandRunsOnTheBlockingPoolAndPassesTheDesktopsRefusalOn) {
  RuntimeThread thread;
  BlockingPool pool(1);
  platform::FakeUrlLauncher launcher;
  EXPECT_TRUE(thread.block_on(url_open::open_url(pool, launcher, "http://example.com")));
  launcher.refuse(Error::msg("无法打开浏览器，请检查默认浏览器设置（系统错误 15）"));
  auto refused = thread.block_on(url_open::open_url(pool, launcher, "http://example.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "无法打开浏览器，请检查默认浏览器设置（系统错误 15）");
  // The launcher is still set to refuse, so getting the link check's own text shows that the check
  // comes before the launch.
  auto bad = thread.block_on(url_open::open_url(pool, launcher, "mailto:x@example.com"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kTextNotPlainWebLink);
  // The refused launch is recorded too; the mailto address is not.
  EXPECT_EQ(launcher.launched().size(), 2u);
}

}  // namespace
}  // namespace vessly::test

/*
 * Checks parse_url against the shared conformance corpus and against hand-written tables of inputs
 * with their expected href or error text. Corpus cases go through parse_with_base, and the
 * accessors of the result are gathered into JSON to be compared with the expected object. Most
 * tables go through href_or_error, which turns a failure into text, so a refused input shows up as
 * a mismatch with its reason. Where a base is used, it is parsed first and checked, because
 * parse_url takes it by pointer. The tests share no state and can run in any order.
 */
#include "core/base/url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "tests/base/url_corpus.hpp"

namespace vessly {
namespace {

// The keys must match kUrlComponents, since the corpus test compares this object with one built
// from that list. Their order here doesn't matter: nlohmann::json keeps object keys sorted.
nlohmann::json components(const Url& url) {
  return {{"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
          {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
          {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
          {"hash", url.hash()}};
}

// Parses the way a browser's `new URL(input, base)` does: a base that fails fails the whole.
Result<Url> parse_with_base(std::string_view input, const std::optional<std::string>& base) {
  // With no base, a relative input fails in parse_url itself.
  if (!base) return parse_url(input);
  auto parsed_base = parse_url(*base);
  // The input is not looked at once the base has failed; the caller gets the base's error.
  if (!parsed_base) return parsed_base.error();
  return parse_url(input, &*parsed_base);
}

// No href expected in the tables starts with "error: ", so a failed parse can't pass for a match,
// and the test output shows why the input was refused.
std::string href_or_error(std::string_view input, const Url* base = nullptr) {
  auto url = parse_url(input, base);
  return url ? url->href() : "error: " + url.error().text();
}

// The scheme the text starts with, in lower case; empty when it starts with none.
std::string leading_scheme(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::string scheme;
  for (const char c : text) {
    if (c == ':') return scheme;
    // The URL reader ignores tabs and line breaks anywhere, so a scheme broken by one must still
    // be recognised here.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // The cast matters for UTF-8 input: where char is signed, bytes from 0x80 up are negative, and
    // passing those to isalnum is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return {};
}

// Compares exactly, so it relies on leading_scheme having lower-cased the text. Schemes such as ws
// and ftp count as other.
bool is_web_scheme(const std::string& s) { return s == "http" || s == "https"; }

// Every case of the shared corpus: those whose input or base is http or https, which are the
// ones the program relies on, and the rest (other schemes), which this reader parses too.
TEST(UrlCorpus, EveryCaseMatchesTheConformanceCorpus) {
  const auto cases = test::load_url_corpus();
  if (!cases) GTEST_SKIP() << "shared URL corpus not present";
  // The tallies feed the printed summary and the final count; the expectations in the loop are
  // what fail the test on a wrong result.
  struct Tally {
    int total = 0, passed = 0;
  } web, other;
  for (const auto& c : *cases) {
    // The base counts too: an input such as "?q" has no scheme of its own but resolves to a web
    // URL when its base is one.
    const bool is_web =
        is_web_scheme(leading_scheme(c.input)) || (c.base && is_web_scheme(leading_scheme(*c.base)));
    Tally& tally = is_web ? web : other;
    // Counted before parsing, so the total covers failed cases as well.
    ++tally.total;
    const auto url = parse_with_base(c.input, c.base);
    // Dumping as JSON shows control characters as escapes, which keeps odd inputs readable in a
    // failure message. A missing base and an empty one both print as "".
    const auto where = fmt::format("input {} base {}", nlohmann::json(c.input).dump(),
                                   nlohmann::json(c.base.value_or("")).dump());
    if (c.failure()) {
      EXPECT_FALSE(url) << where << " should fail, gave " << url->href();
      if (!url) ++tally.passed;
    } else if (!url) {
      // Records the failure without leaving the test, so one run reports every mismatch in the
      // corpus.
      ADD_FAILURE() << where << " failed: " << url.error().text();
    } else {
      const auto got = components(*url);
      // Compared as text so that a mismatch prints both sides in full.
      EXPECT_EQ(got.dump(), c.expected.dump()) << where;
      if (got == c.expected) ++tally.passed;
    }
  }
  std::cout << fmt::format("URL corpus: http/https {} of {} pass; other schemes {} of {} pass\n",
                           web.passed, web.total, other.passed, other.total);
  // Pins how many cases are sorted as web cases, not how many pass. A changed corpus, or a change
  // to leading_scheme or is_web_scheme that moves a case, shows up here.
  EXPECT_EQ(web.total, 433);
}

TEST(UrlParse, FailuresCarryAShortReason) {
  const struct {
    const char* input;
    const char* text;
  } cases[] = {
      {"example.com", kUrlRelativeWithoutBase},
      {"", kUrlRelativeWithoutBase},
      {"//example.com/", kUrlRelativeWithoutBase},
      {"1http://example.com/", kUrlRelativeWithoutBase},
      {"http://", kUrlEmptyHost},
      {"https://user:pass@/", kUrlEmptyHost},
      {"http://:80/", kUrlEmptyHost},
      {"http://example.com:65536/", kUrlInvalidPort},
      {"http://example.com:99999999999999999999/", kUrlInvalidPort},
      {"http://example.com:8O/", kUrlInvalidPort},
      {"http://example.com:-1/", kUrlInvalidPort},
      {"http://1.2.3.256/", kUrlInvalidIpv4},
      {"http://4294967296/", kUrlInvalidIpv4},
      {"http://1.2.3.4.5/", kUrlInvalidIpv4},
      {"http://1.2.3.09/", kUrlInvalidIpv4},
      {"http://[::1/", kUrlInvalidIpv6},
      {"http://[1::2::3]/", kUrlInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", kUrlInvalidIpv6},
      {"http://[::1.2.3]/", kUrlInvalidIpv6},
      {"http://[::01.2.3.4]/", kUrlInvalidIpv6},
      {"http://exa mple.com/", kUrlInvalidDomainCharacter},
      {"http://a%25b/", kUrlInvalidDomainCharacter},
      {"http://a%00b/", kUrlInvalidDomainCharacter},
      {"http://a<b/", kUrlInvalidDomainCharacter},
      {"http://xn--/", kUrlInvalidIdn},
      {"http://\xEF\xBF\xBD.com/", kUrlInvalidIdn},
      {"http://%C3%28.com/", kUrlInvalidIdn},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    // Must be an ASSERT: error() on the next line needs a failed result.
    ASSERT_FALSE(url) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error().text(), c.text) << c.input;
  }
  // A relative reference needs a base with a hierarchical path.
  const auto opaque = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  // The mailto base parses, but its path is opaque text without segments, so "x" has nothing to
  // resolve against.
  EXPECT_EQ(parse_url("x", &*opaque).error().text(), kUrlRelativeWithOpaqueBase);
}

TEST(UrlParse, ServerAddressComponentsShowWhatWasWritten) {
  // The address rules look at these to tell "https://h" from "https://h/?" or "https://h/#".
  const auto plain = parse_url("  HTTPS://Example.COM:8443\n");
  // The surrounding spaces and the line break are stripped before parsing, so they don't make the
  // input fail.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme(), "https");
  EXPECT_EQ(plain->hostname(), "example.com");
  // 8443 is not the default for https, so it is kept; compare port 80 on http below.
  EXPECT_EQ(plain->port_number(), 8443);
  EXPECT_EQ(plain->pathname(), "/");
  // An absent query is an empty optional, unlike the present but empty one in the next case.
  EXPECT_FALSE(plain->query());
  EXPECT_FALSE(plain->fragment());
  EXPECT_EQ(plain->href(), "https://example.com:8443/");

  // Here query() and fragment() hold empty strings, while search() and hash() return "" just as
  // they would with nothing written. Only the optionals, or the href, tell the two apart.
  const auto lone = parse_url("https://example.com/?#");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->query(), "");
  EXPECT_EQ(lone->fragment(), "");
  EXPECT_EQ(lone->search(), "");
  EXPECT_EQ(lone->hash(), "");
  EXPECT_EQ(lone->href(), "https://example.com/?#");

  const auto creds = parse_url("http://user:p%61ss@[::1]:80");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username(), "user");
  // Escapes in credentials stay as written; "%61" is not decoded to "a".
  EXPECT_EQ(creds->password(), "p%61ss");
  EXPECT_EQ(creds->hostname(), "[::1]");
  // 80 is the default for http, so it is dropped from port_number(), host() and href() alike.
  EXPECT_FALSE(creds->port_number());
  EXPECT_EQ(creds->host(), "[::1]");
  EXPECT_EQ(creds->href(), "http://user:p%61ss@[::1]/");

  // An empty user name with an empty password leaves no credentials, so the "@" goes too.
  const auto only_user = parse_url("http://:@localhost/");
  ASSERT_TRUE(only_user);
  EXPECT_EQ(only_user->href(), "http://localhost/");
}

TEST(UrlParse, HostsAreWrittenInNormalForm) {
  // The last IPv4 part fills all remaining bytes: in "192.168.257", 257 is 1 * 256 + 1, giving
  // 1.1. A bare "0x" counts as zero. Some literals are split, as in "\xBC" "cher", because a hex
  // escape takes in every hex digit after it and would swallow the "c".
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      // IPv4: decimal, hexadecimal and octal parts; fewer parts fill the low bytes.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.1./", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://%30%78%37%66.1/", "http://127.0.0.1/"},
      // A last label that is not a number keeps the host a domain.
      {"http://1.2.3.x/", "http://1.2.3.x/"},
      {"http://0x1g/", "http://0x1g/"},
      // IPv6: the first longest run of zeros becomes "::", hex in lower case.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::]/", "http://[::]/"},
      // Domains: case folded, international names in their ASCII form.
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
      {"http://\xEF\xBD\x85x.com/", "http://ex.com/"},
      {"http://a\xE3\x80\x82" "b/", "http://a.b/"},
      {"http://xn--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
      {"http://a_b.-c-.ab--d/", "http://a_b.-c-.ab--d/"},
      {"http://ab--c.B\xC3\xBC" "cher/", "http://ab--c.xn--bcher-kva/"},
  };
  // In the IPv6 rows, a run of three zeros beats an earlier run of two, the first of two equal
  // runs wins, and a single zero is not shortened.
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input), c.href) << c.input;
}

TEST(UrlParse, PathsQueriesAndFragmentsArePercentEncoded) {
  // The sets differ by part: a path encodes the backtick but a query keeps it, and an http query
  // encodes the apostrophe but a fragment keeps it. Existing escapes stay, even a broken "%zz". In
  // credentials the last "@" ends them and the first colon splits them, so later ones are encoded.
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"http://h/a b/\"<>`{}?x", "http://h/a%20b/%22%3C%3E%60%7B%7D?x"},
      {"http://h/?a b'\"<>`", "http://h/?a%20b%27%22%3C%3E`"},
      {"http://h/#a b\"<>`'", "http://h/#a%20b%22%3C%3E%60'"},
      {"http://h/\xC3\xBC?\xC3\xBC#\xC3\xBC", "http://h/%C3%BC?%C3%BC#%C3%BC"},
      {"http://h/%zz%2F", "http://h/%zz%2F"},
      {"http://a:b c@h/", "http://a:b%20c@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      // Bytes that are not UTF-8 read as U+FFFD.
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/\xC0\xAF", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      // Tabs and line breaks anywhere are ignored; other controls are encoded.
      {"ht\ttp://h/a\nb\r", "http://h/ab"},
      {"http://h/\x01\x7F", "http://h/%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input), c.href) << c.input;
}

TEST(UrlParse, DotSegmentsAndBackslashesResolve) {
  // "%2e" counts as a dot in either letter case, ".." at the root stays there, and a final dot
  // segment leaves a trailing slash. Ports compare by value, so "0080" is the http default and
  // disappears, while 80 on https stays.
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E", "http://h/"},
      {"http://h/../../..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/...", "http://h/a/..."},
      {"http:\\\\h\\a\\..\\b", "http://h/b"},
      {"http:h/a", "http://h/a"},
      {"http:/\\/h", "http://h/"},
      {"HTTP://h:80/", "http://h/"},
      {"https://h:443/", "https://h/"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:/", "http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input), c.href) << c.input;
}

TEST(UrlParse, RelativeReferencesResolveAgainstTheBase) {
  const auto base = parse_url("http://a/b/c/d;p?q#f");
  // The loop dereferences base for every row, so a failed parse has to end the test here.
  ASSERT_TRUE(base);
  // Each reference replaces the base from the part it starts with: "?y" keeps the path, "#s" keeps
  // path and query, and the empty one drops only the fragment. "http:g" is relative because the
  // scheme matches the base; "https:g" does not match, so g becomes the host.
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},     {"/g", "http://a/g"},
      {"//g", "http://g/"},          {"\\\\g\\x", "http://g/x"},
      {"?y", "http://a/b/c/d;p?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},    {"..", "http://a/b/"},
      {"../../../../g", "http://a/g"}, {"http:g", "http://a/b/c/g"},
      {"https:g", "https://g/"},     {"g?y#s", "http://a/b/c/g?y#s"},
      {"mailto:x", "mailto:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input, &*base), c.href) << c.input;
}

TEST(UrlParse, OtherSchemesParseSoCallersCanTellThemApart) {
  // A host under an unknown scheme keeps its case and escapes, unlike a web host. For file URLs
  // "C|" becomes "C:", ".." can't remove the drive, and localhost is dropped. The "/." in "/.//p"
  // has to stay, as "//p" alone would read as a host.
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"data:,a b", "data:,a b"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"foo://H%41st:9/p?q", "foo://H%41st:9/p?q"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"non-special:/.//p", "non-special:/.//p"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(c.input), c.href) << c.input;
}

// The URL standard's domain rules without STD3 and DNS lengths: symbols and emoji, hyphens
// anywhere, ASCII punctuation beside other letters, labels longer than 63 after conversion and
// empty labels all convert; a NUL in a name fails wherever it stands, also in a label that
// needs converting (a C-string reading would cut the name off there and keep "localhost").
TEST(UrlParse, InternationalDomainsFollowTheUrlStandardsRules) {
  // Seventy copies of one letter make a single label. Punycode writes the first as "tda" and each
  // repeat as "a", so with "xn--" the label is 7 + 69 = 76 characters, past the DNS limit of 63.
  const std::string long_label = [] {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "\xC3\xBC";
    return text;
  }();
  // Rows without a third value take the default error, which is read only when href is empty. The
  // inputs hold "%00" as text, so the NUL appears only once the reader decodes the host.
  const struct {
    std::string input;
    std::string href;                                     // empty: the input fails
    std::string_view error = kUrlInvalidDomainCharacter;  // with this text
  } cases[] = {
      {"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
      {"http://xn--n3h.net/", "http://xn--n3h.net/"},
      {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
      {"http://-\xC3\xBC.de/", "http://xn----eha.de/"},
      {"http://\xC3\xBC-.de/", "http://xn----dha.de/"},
      {"http://ab--\xC3\xBC.de/", "http://xn--ab---3ra.de/"},
      {"http://a_\xC3\xBC.de/", "http://xn--a_-yka.de/"},
      {"http://a..\xC3\xBC/", "http://a..xn--tda/"},
      {"http://\xC3\xBC./", "http://xn--tda./"},
      {"http://" + long_label + ".de/", "http://xn--tda" + std::string(69, 'a') + ".de/"},
      {"http://localhost%00\xC3\xBC:8787/", ""},
      {"http://\xC3\xBC%00localhost/", ""},
      {"http://xn--zca%00.de/", "", kUrlInvalidIdn},  // a NUL is no Punycode digit
      {"http://localhost%00:8787/", ""},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (c.href.empty()) {
      ASSERT_FALSE(url) << c.input << " gave " << url->href();
      EXPECT_EQ(url.error().text(), c.error) << c.input;
    } else {
      // Stops the test at the first refused input, because href() below needs a parsed URL.
      ASSERT_TRUE(url) << c.input << ": " << url.error().text();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

}  // namespace
}  // namespace vessly

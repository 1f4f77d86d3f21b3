// The URL reader against the URL class of the Node.js runtime, which follows the same rules as
// browsers: both read the same inputs and must give the same accessors (or both fail).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/url.hpp"
#include "tests/base/url_corpus.hpp"

namespace vessly {
namespace {

using Input = std::pair<std::string, std::optional<std::string>>;

std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

constexpr const char* kHosts[] = {
    // names
    "example.com", "EXAMPLE.COM.", "a.b.c.d.e", "localhost", "LocalHost", "a..b", ".", "..",
    ".a", "-a-.com", "ab--c.com", "_srv.example", "a%2eb", "%41.com", "%zz.com", "%C3%BC.de",
    "x%2", "a%", "a%25", "%2525", "a|b", "a^b", "a<b", "exa mple", "a%00b", "a%20b", "a\\b",
    // international names
    "b\u00FCcher.de", "B\u00DCCHER.DE", "xn--bcher-kva.de", "XN--BCHER-KVA.de", "xn--", "xn--a",
    "xn--zca.de", "fa\u00DF.de", "\u03A3\u038C\u039B\u039F\u03A3.gr", "\u03C2.gr",
    "\uFF45\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45.com", "\u4F8B\u5B50.\u6D4B\u8BD5",
    "m\u00FCnchen\u3002de", "a\uFF0Eb", "a\uFF61b", "\u00AD.com", "a\u00ADb.com", "a\u200Bb.com",
    "a\u200Db.com", "\u0661.com", "\u05D0\u05D1.com", "\u05D0.1", "1.\u05D0", "\u0627\u0661.eg",
    "\u1E9E.de", "\u212A.com", "\u2024.com", "\uFFFD.com", "\u0301a.de", "a\u0301.de",
    "ab--c.b\u00FCcher", "-x.b\u00FCcher", "\u00FC.xn--zca", "%E4%BD%A0%E5%A5%BD.com",
    "%ef%bc%85.com", "\uFF05\uFF14\uFF11.com",
    // IPv4
    "0x7f.1", "0X7F.0.0.1", "0177.0.0.1", "0177.0.0.08", "127.1", "127.0.1", "2130706433",
    "4294967295", "4294967296", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4..", "1.2.3.0x", "0x",
    "0x.0x", "09", "08.1", "0x100000000", "1.256", "1.65536", "1.16777216", "1.0xffffff",
    "999999999999999999999", "1.2.3.x", "x.1.2.3", "0x1g", "1e1", "0..0x300", "00000000000000",
    "0xffffffff", "0x0000000000000001", "%31.2.3.4", "\uFF11\uFF12\uFF17.0.0.1", "1.2.3.4%2e",
    // IPv6
    "[::1]", "[::]", "[0:0:0:0:0:0:0:1]", "[1:0:0:2:0:0:0:3]", "[1:0:0:0:2:0:0:3]",
    "[0:0:1:0:0:1:0:0]", "[1:2:3:4:5:6:7:8]", "[::ffff:192.168.0.1]", "[::ffff:1.2.3.04]",
    "[::1.2.3.4]", "[1::2::3]", "[::1.2.3]", "[::1.2.3.4.5]", "[1:2:3:4:5:6:7:8:9]",
    "[1:2:3:4:5:6:7::]", "[::1:2:3:4:5:6:7]", "[::1", "::1]", "[::1]x", "[fe80::1%25eth0]",
    "[FFFF:0:0:0:0:0:0:FFFF]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "[:1]",
    "[1:]", "[12345::]", "[0x1::]", "[::%31]", "[%3A%3A1]", "[]",
    // ports and credentials
    "x:0", "x:65535", "x:65536", "x:080", "x:80", "x:443", "x:a", "x:", "x:1:2", "x: 1",
    "x:00000000000000000000080", "[::1]:8080", "user:pass@x", "@x", "a@b@c", ":@x", "u:@x",
    ":p@x", "%40@x", "u%3Ap@x", "u:p:q@x", "\u00FC:\u00FC@x", "u@p@x:99999",
};

constexpr const char* kPaths[] = {
    "", "/", "/a/./b/../c", "/a/%2e/b/%2E%2e/c", "/a/.%2E", "/a/%2e%2", "/../../x", "/a/..",
    "/a/.", "/a/...", "\\a\\b", "/a%2fb", "/a b", "/\u00FC", "/%7e?x y#z w", "?q='\"<>`",
    "#f`'\"<> ", "/{}|^`", "/a;b=c", "//x", "/./", "/.//x", "?", "#", "?#", "/?a#b#c", "/%",
    "/%%41", "/\U0001F600", "/a\t/b\n", "/\x01\x1F\x7F", "/%2E./%2e%2E/x", "/..%2f", "?\u00FC#\u00FC",
    "/a/b/c/../../../../d", "/C|/x", "/C:/../..",
};

constexpr const char* kBases[] = {"http://a/b/c/d;p?q", "https://u:p@h:8443/x/y/",
                                  "http://[::1]/a", "http://h/"};

constexpr const char* kReferences[] = {
    "g", "./g", "g/", "/g", "//g", "\\\\g", "\\g", "?y", "#s", "", "..", "../..",
    "../../../../g", ".", "./", "g;x?y#s", "http:g", "https:g", "HTTP:g", "http:/g", "http://",
    "///g", "/./g", "/../g", "g.", ".g", "g..", "..g", "./../g", "g?y/./x", "g#s/../x",
    "%2e%2e/g", " g ", "\tg\n", "mailto:x", "//[::1]:0/", "//u@g", "//@g", "//g:65536", "//g:",
    "?\u00FC", "\u00FC", "//\u00FC", "ftp:g", "file:g", "x:", "1:2", "a:b:c",
};

constexpr const char* kWholeInputs[] = {
    " http://x \n", "HTTP://X", "http:/x", "http:\\\\x", "http:///x", "https:x", "http://x:80",
    "\x01https://x\x1F", "http\n://x", "h\ttps://x", "file:///C|/a",
    "file://localhost/x", "file://h/C:/x/../..", "file:/x", "file:x", "data:,a b",
    "javascript:alert(1)", "mailto:A@B", "foo://H%41st/", "foo://h:0x/", "blob:https://a/b",
    "about:blank", "non-special://[::1]/", "non-special://[1::2::3]/", "sc://\u00F1/", "sc://a b/",
    "sc:/..//p", "sc:x x?y#z z", "ws://h:80/", "wss://h:443/", "ftp://h:21/", "ws:h",
};

std::string ascii_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string with_backslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::vector<Input> differential_inputs(const std::vector<test::UrlCase>& corpus) {
  std::vector<Input> out;
  for (const auto& c : corpus) {
    if (test::decided_by_idna_tables(c.input)) continue;
    out.emplace_back(c.input, c.base);
    // Variants of the web cases: other letter case, slashes as backslashes, dot segments.
    if (c.input.starts_with("http") || (c.base && c.base->starts_with("http"))) {
      out.emplace_back(ascii_upper(c.input), c.base);
      out.emplace_back(with_backslashes(c.input), c.base);
      out.emplace_back(c.input + "/./x/%2e./y/.%2E", c.base);
    }
  }
  for (const char* scheme : {"http", "https", "sc"}) {
    for (const char* host : kHosts) out.emplace_back(fmt::format("{}://{}/", scheme, host), std::nullopt);
  }
  for (const char* path : kPaths) {
    out.emplace_back(fmt::format("http://example.com{}", path), std::nullopt);
    out.emplace_back(fmt::format("sc://example.com{}", path), std::nullopt);
  }
  for (const char* base : kBases) {
    for (const char* ref : kReferences) out.emplace_back(ref, base);
  }
  for (const char* input : kWholeInputs) out.emplace_back(input, std::nullopt);
  return out;
}

nlohmann::json ours(const Input& input) {
  std::optional<Result<Url>> base;
  if (input.second) {
    base = parse_url(*input.second);
    if (!*base) return {{"failure", true}};
  }
  const auto url = parse_url(input.first, base ? &**base : nullptr);
  if (!url) return {{"failure", true}};
  return {{"href", url->href()},         {"protocol", url->protocol()},
          {"username", url->username()}, {"password", url->password()},
          {"host", url->host()},         {"hostname", url->hostname()},
          {"port", url->port()},         {"pathname", url->pathname()},
          {"search", url->search()},     {"hash", url->hash()}};
}

// Inputs where the runtime's URL class is the one that strays, pinned to what this reader
// gives. A label of Arabic-Indic digits begins with a number of Arabic type, which the Bidi
// rule refuses in a domain that holds right-to-left text, and the runtime lets through. In a
// non-special URL a ".." that finds the path already empty still leaves the path "/", which
// the runtime drops.
constexpr struct {
  const char* input;
  const char* href;  // nullptr: the input fails
} kRuntimeStrays[] = {
    {"http://\u0661.com/", nullptr},
    {"https://\u0661.com/", nullptr},
    {"sc://example.com/C:/../..", "sc://example.com/"},
};

TEST(UrlDifferential, MatchesTheNodeUrlClass) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node not found on PATH";
  const auto corpus = test::load_url_corpus();
  if (!corpus) GTEST_SKIP() << "shared URL corpus not present";
  const auto inputs = differential_inputs(*corpus);

  test::Sandbox sandbox;
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [input, base] : inputs) {
    pairs.push_back({input, base ? nlohmann::json(*base) : nlohmann::json(nullptr)});
  }
  test::write_file(sandbox / "inputs.json", pairs.dump());
  const auto script = std::filesystem::path(VESSLY_SOURCE_DIR) / "tests/base/url_reference.js";
  const auto command = fmt::format("'{}' '{}' '{}' > '{}'", node->string(), script.string(),
                                   (sandbox / "inputs.json").string(),
                                   (sandbox / "outputs.jsonl").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::istringstream lines(test::read_file(sandbox / "outputs.jsonl"));
  std::size_t compared = 0, same = 0, pinned = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_LT(compared, inputs.size());
    const auto& input = inputs[compared++];
    const auto expected = nlohmann::json::parse(line);
    const auto got = ours(input);
    const auto stray = std::find_if(std::begin(kRuntimeStrays), std::end(kRuntimeStrays),
                                    [&](const auto& s) { return input.first == s.input; });
    if (stray != std::end(kRuntimeStrays)) {
      ++pinned;
      EXPECT_EQ(got.value("href", "failure"), stray->href ? stray->href : "failure")
          << nlohmann::json(input.first);
      continue;
    }
    EXPECT_EQ(got.dump(), expected.dump())
        << "input " << nlohmann::json(input.first).dump() << " base "
        << nlohmann::json(input.second.value_or("")).dump();
    if (got == expected) ++same;
  }
  EXPECT_EQ(compared, inputs.size());
  std::cout << fmt::format("URL differential: {} of {} inputs agree with node ({} pinned)\n",
                           same, compared, pinned);
}

}  // namespace
}  // namespace vessly

// The URL reader against the URL class of the Node.js runtime, which follows the same rules as
// browsers: both read the same inputs and must give the same accessors (or both fail).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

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

// --- generated hosts ------------------------------------------------------------------------

// A small deterministic generator (the same sequence on every machine and library).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // splitmix64
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Pieces that hosts are made of: plain and odd ASCII, letters of other scripts, characters
// that the domain rules map, drop or refuse, joiners, right-to-left letters and digits,
// symbols and emoji, "xn--" labels, and dots of other scripts.
constexpr const char* kLabelPieces[] = {
    "a", "example", "EXAMPLE", "xn--", "xn--zca", "xn--bcher-kva", "xn--n3h", "xn--a", "xn--9",
    "XN--ZCA", "1", "09", "0x1f", "-", "--", "_", "~", "!", "$", "&", "'", "(", ")", "*", "+",
    ",", ";", "=", "`", "{", "}", "\"", "\u00FC", "\u00DF", "\u03C2", "\u03A3", "\u4F8B\u5B50",
    "\u6D4B\u8BD5", "\u00E9", "e\u0301", "\u0301", "\u00AD", "\u200B", "\u200C", "\u200D",
    "\u05D0", "\u05D1\u05D2", "\u0627", "\u0661", "\u06F1", "\u05D0\u0661", "\u0627\u0031",
    "\u2603", "\U0001F4A9", "\u2024", "\u212A", "\u1E9E", "\uFF21", "\uFF45\uFF58",
    "\uFF10", "\u3002", "\uFF0E", "\uFF61", "\u0130", "\u0131", "\uFFFD", "\u2028", "\u00A0",
    "\uFE0F", "\u0640", "\u30FB", "\u0F0B", "\u19DA", "\u2488", "\u2160", "\u3164",
    "localhost", "LOCALHOST",
    // letters of recent Unicode versions, where the two sides' tables may differ
    "\U0002EBF0", "\u1C89", "\u0897", "\U0001E030",
};

// Percent-escapes, as they are written in a URL: of ASCII, of UTF-8 sequences, of NUL and of
// bytes that are not UTF-8, and escapes that are not escapes.
constexpr const char* kEscapes[] = {
    "%41", "%61", "%2e", "%2E", "%2d", "%5f", "%00", "%20", "%25", "%2525", "%7f", "%80",
    "%ff", "%c3%bc", "%C3%9F", "%e2%98%83", "%f0%9f%92%a9", "%e3%80%82", "%ef%bc%8e",
    "%ef%bc%85", "%d7%90", "%d9%a1", "%e2%80%8d", "%c2%ad", "%zz", "%", "%4", "%3A", "%2F",
    "%40", "%5B", "%23", "%3F", "%5C", "%09", "%0a",
};

// Characters written into a host as they are, which the reader strips, splits at or refuses.
constexpr const char* kRawBytes[] = {
    "\x00", "\t", "\n", " ", "#", "/", ":", "<", ">", "?", "@", "[", "\\", "]", "^", "|", "%",
    "\x7F", "\x01", ".", "..",
};

constexpr const char* kIpv4Forms[] = {
    "127.0.0.1", "0x7f.1", "0177.0.0.1", "2130706433", "0x7F000001", "1.2.3", "1.2", "1",
    "255.255.255.255", "256.0.0.1", "1.2.3.4.", "1.2.3.4..", "0x100000000", "4294967296",
    "08.0.0.1", "0x.0x.0", "1.0x", "01.02.03.04", "1.2.3.4.5", "\uFF11.\uFF12.\uFF13.\uFF14",
    "1%2e2.3.4", "0000000001.2.3.4", "1.2.3.09", "1e2.3.4.5",
};

constexpr const char* kIpv6Forms[] = {
    "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1::8", "::ffff:1.2.3.4", "::1.2.3.4", "0::0:0",
    "FFFF::", "1:0:0:0:0:0:0:0", "1:0:0:2:0:0:0:3", "::ffff:0x1.2.3.4", "1:2:3:4:5:6:7:8:9",
    "1::2::3", "::1.2.3", "::1.2.3.4.5", "1.2.3.4::", ":1", "1:", "12345::", "::%31", "::1%25x",
    "g::", "::ffff:256.1.1.1", "0:0:0:0:0:0:1.2.3.4", "1:2:3:4:5:6:7::",
};

constexpr const char* kPorts[] = {"80", "443", "8787", "0", "65535", "65536", "x", ""};

// A label: one to three pieces, now and then with an escape or a raw character inside.
std::string generated_label(Random& random) {
  std::string label;
  const std::size_t pieces = 1 + random.below(3);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t kind = random.below(10);
    if (kind < 6) {
      label += random.pick(kLabelPieces);
    } else if (kind < 9) {
      label += random.pick(kEscapes);
    } else {
      const char* raw = random.pick(kRawBytes);
      label += raw[0] == '\0' ? std::string(1, '\0') : std::string(raw);
    }
  }
  return label;
}

std::string generated_host(Random& random) {
  const std::size_t kind = random.below(10);
  if (kind == 0) return random.pick(kIpv4Forms);
  if (kind == 1) return fmt::format("[{}]", random.pick(kIpv6Forms));
  std::string host;
  const std::size_t labels = 1 + random.below(4);
  for (std::size_t i = 0; i < labels; ++i) {
    if (i > 0) host += random.one_in(8) ? random.pick(kLabelPieces) : ".";
    host += generated_label(random);
  }
  if (random.one_in(6)) host += ".";
  if (random.one_in(8)) host += random.pick(kIpv4Forms);
  return host;
}

// One ASCII byte of `text` changed: dropped, doubled, upper-cased or written as an escape
// (bytes of longer UTF-8 sequences stay whole, so the input stays valid UTF-8).
std::string mutated(std::string text, Random& random) {
  if (text.empty()) return text;
  std::size_t at = random.below(text.size());
  while (static_cast<unsigned char>(text[at]) >= 0x80) at = (at + 1) % text.size();
  switch (random.below(4)) {
    case 0:
      text.erase(at, 1);
      break;
    case 1:
      text.insert(at, 1, text[at]);
      break;
    case 2:
      text[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
      break;
    default:
      text.replace(at, 1, fmt::format("%{:02X}", static_cast<unsigned char>(text[at])));
      break;
  }
  return text;
}

// Web URLs around generated hosts, with a port, credentials or a path now and then, some of
// them with one byte changed afterwards. The seed is fixed: the same inputs every run.
std::vector<Input> generated_inputs(std::size_t count) {
  Random random(20260101);
  std::vector<Input> out;
  out.reserve(count);
  while (out.size() < count) {
    std::string url = random.one_in(2) ? "http://" : "https://";
    if (random.one_in(10)) url += "u:p@";
    url += generated_host(random);
    if (random.one_in(5)) url += fmt::format(":{}", random.pick(kPorts));
    url += random.one_in(3) ? "/p?q#f" : "/";
    if (random.one_in(4)) url = mutated(std::move(url), random);
    out.emplace_back(std::move(url), std::nullopt);
  }
  return out;
}

// What node's URL class makes of each input, one JSON value per input in their order.
std::vector<nlohmann::json> node_results(const std::filesystem::path& node,
                                         const std::vector<Input>& inputs) {
  test::Sandbox sandbox;
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [input, base] : inputs) {
    pairs.push_back({input, base ? nlohmann::json(*base) : nlohmann::json(nullptr)});
  }
  test::write_file(sandbox / "inputs.json",
                   pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const auto script = std::filesystem::path(VESSLY_SOURCE_DIR) / "tests/base/url_reference.js";
  const auto command =
      fmt::format("'{}' '{}' '{}' > '{}'", node.string(), script.string(),
                  (sandbox / "inputs.json").string(), (sandbox / "outputs.jsonl").string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<nlohmann::json> results;
  std::istringstream lines(test::read_file(sandbox / "outputs.jsonl"));
  for (std::string line; std::getline(lines, line);) results.push_back(nlohmann::json::parse(line));
  return results;
}

// --- where the runtime strays ---------------------------------------------------------------

// The host as written in a web URL, percent-decoded: what the reader hands to the domain
// rules. Nothing for an IPv6 host or an input that is not a plain "scheme://" URL.
std::optional<std::string> written_host(std::string input) {
  // What the reader strips first: C0 controls and spaces around it, tabs and line breaks in it.
  const auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_edge(input.back())) input.pop_back();
  input.erase(input.begin(), std::find_if_not(input.begin(), input.end(), is_edge));
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::size_t scheme_end = input.find(':');
  if (scheme_end == std::string::npos) return std::nullopt;
  std::size_t start = scheme_end + 1;
  while (start < input.size() && (input[start] == '/' || input[start] == '\\')) ++start;
  const std::size_t end = input.find_first_of("/\\?#", start);
  std::string authority = input.substr(start, end == std::string::npos ? end : end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  if (authority.starts_with('[')) return std::nullopt;
  authority = authority.substr(0, authority.find(':'));
  std::string host;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '%' && i + 2 < authority.size() &&
        std::isxdigit(static_cast<unsigned char>(authority[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(authority[i + 2]))) {
      host.push_back(static_cast<char>(std::stoi(authority.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      host.push_back(authority[i]);
    }
  }
  return host;
}

// A UTS #46 conversion the way the URL standard runs it (no STD3 rules, no hyphen and length
// checks), with or without the Bidi rule: the ASCII name (nothing on an error) and the errors
// ICU reported, those the standard ignores left out.
struct Uts46 {
  std::optional<std::string> ascii;
  std::uint32_t errors = 0;
};
Uts46 uts46_to_ascii(std::string_view domain, bool check_bidi) {
  std::uint32_t options =
      UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  if (check_bidi) options |= UIDNA_CHECK_BIDI;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(uidna_openUTS46(options, &status),
                                                      &uidna_close);
  if (U_FAILURE(status)) return {};
  std::string out(4096, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  Uts46 result;
  result.errors = info.errors & ~ignored;
  if (U_SUCCESS(status) && result.errors == 0) {
    out.resize(static_cast<std::size_t>(length));
    result.ascii = std::move(out);
  }
  return result;
}

// A kind of input that this reader and node's URL class decide differently, where the
// runtime is the one that strays: the reason, whether it explains the disagreement on an
// input (given node's answer), and what this reader gives (nullptr: failure).
struct Pin {
  const char* reason;
  bool (*explains)(const Input& input, const nlohmann::json& node);
  const char* href;
};

// The runtime does not apply the Bidi rule: in a domain that holds right-to-left text
// ("üא", "١", "1.א", ";.ـ") every label must start with a letter of type L, R or AL, and a
// right-to-left label may hold no left-to-right letter. This reader refuses such a domain;
// node's answer is what the conversion gives without the rule.
bool breaks_only_the_bidi_rule(const Input& input, const nlohmann::json& node) {
  if (input.second || node.contains("failure")) return false;
  const auto host = written_host(input.first);
  if (!host || uts46_to_ascii(*host, true).ascii) return false;
  const auto without_rule = uts46_to_ascii(*host, false).ascii;
  return without_rule && *without_rule == node.value("hostname", "");
}

// The runtime keeps an "xn--" label whose Punycode is broken ("xn---zca": a delimiter with
// nothing before it is no digit) or decodes to what a label may not hold: only ASCII
// ("xn--90xf-" decodes to "90xf"), or capital letters ("xn--EXAMPLExn--"). Its answer then
// holds a label that the domain rules refuse on its own.
bool keeps_an_invalid_ace_label(const Input& input, const nlohmann::json& node) {
  if (input.second || node.contains("failure")) return false;
  return (uts46_to_ascii(node.value("hostname", ""), false).errors &
          (UIDNA_ERROR_INVALID_ACE_LABEL | UIDNA_ERROR_PUNYCODE)) != 0;
}

// In a non-special URL a ".." that finds the path already empty still leaves the path "/",
// which the runtime drops.
bool climbs_past_an_empty_opaque_path(const Input& input, const nlohmann::json&) {
  return input.first == "sc://example.com/C:/../..";
}

const Pin kRuntimeStrays[] = {
    {"no Bidi rule", &breaks_only_the_bidi_rule, nullptr},
    {"invalid xn-- label kept", &keeps_an_invalid_ace_label, nullptr},
    {"dot segments past an empty path", &climbs_past_an_empty_opaque_path, "sc://example.com/"},
};

// Compares this reader with node input by input. Every disagreement must be one that a pin
// explains, and this reader must then give the pin's answer.
void expect_same_as_node(const std::vector<Input>& inputs,
                         const std::vector<nlohmann::json>& expected, std::span<const Pin> pins,
                         std::string_view what) {
  ASSERT_EQ(expected.size(), inputs.size());
  std::size_t same = 0;
  std::vector<std::size_t> pinned(pins.size(), 0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const auto got = ours(input);
    if (got == expected[i]) {
      ++same;
      continue;
    }
    const std::string shown =
        nlohmann::json(input.first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto pin = std::find_if(pins.begin(), pins.end(),
                                  [&](const Pin& p) { return p.explains(input, expected[i]); });
    if (pin == pins.end()) {
      ADD_FAILURE() << "input " << shown << " base "
                    << nlohmann::json(input.second.value_or("")).dump()
                    << "\n  this reader: " << got.dump()
                    << "\n  node:        " << expected[i].dump();
      continue;
    }
    ++pinned[static_cast<std::size_t>(pin - pins.begin())];
    EXPECT_EQ(got.value("href", "failure"), pin->href ? pin->href : "failure")
        << shown << " (" << pin->reason << ")";
  }
  std::string pinned_text;
  for (std::size_t p = 0; p < pins.size(); ++p) {
    pinned_text += fmt::format("{}{} {}", p == 0 ? "" : ", ", pinned[p], pins[p].reason);
  }
  std::cout << fmt::format("URL differential ({}): {} of {} inputs agree with node; pinned: {}\n",
                           what, same, inputs.size(), pinned_text);
}

TEST(UrlDifferential, MatchesTheNodeUrlClass) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node not found on PATH";
  const auto corpus = test::load_url_corpus();
  if (!corpus) GTEST_SKIP() << "shared URL corpus not present";
  const auto inputs = differential_inputs(*corpus);
  expect_same_as_node(inputs, node_results(*node, inputs), kRuntimeStrays, "corpus and tables");
}

TEST(UrlDifferential, MatchesTheNodeUrlClassOnGeneratedWebHosts) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node not found on PATH";
  const auto inputs = generated_inputs(10000);
  expect_same_as_node(inputs, node_results(*node, inputs), kRuntimeStrays, "generated hosts");
}

}  // namespace
}  // namespace vessly

#pragma once

// Reads the shared URL conformance corpus (urltestdata.json) for the URL reader's suites.

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace vessly::test {

// The accessors a case may list, in the order the corpus gives them.
inline constexpr std::array<const char*, 10> kUrlComponents = {
    "href", "protocol", "username", "password", "host",
    "hostname", "port", "pathname", "search", "hash"};

struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  // Empty when the input must fail; otherwise every accessor in kUrlComponents.
  nlohmann::json expected;
  bool failure() const { return expected.is_null(); }
};

// Browsers read a lone UTF-16 surrogate in a URL as U+FFFD. The corpus writes such surrogates
// as "\uD800" escapes, which a strict JSON reader refuses; this rewrites each unpaired one.
inline std::string replace_lone_surrogate_escapes(std::string_view json) {
  auto unit_at = [&](std::size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    const std::string hex(json.substr(i + 2, 4));
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stoi(hex, nullptr, 16);
  };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out.push_back(json[i]);
      continue;
    }
    const int unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = unit_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      // Any other escape: copy it whole so an escaped backslash is not read as a start.
      out.append(json.substr(i, 2));
      ++i;
    }
  }
  return out;
}

// The corpus's cases; nothing when the shared folder is absent.
inline std::optional<std::vector<UrlCase>> load_url_corpus() {
  const auto dir = shared_testdata_dir();
  if (!dir || !std::filesystem::exists(*dir / "urltestdata.json")) return std::nullopt;
  const auto json = nlohmann::json::parse(
      replace_lone_surrogate_escapes(read_file(*dir / "urltestdata.json")));
  std::vector<UrlCase> cases;
  for (const auto& entry : json) {
    if (!entry.is_object()) continue;  // comment lines
    UrlCase c;
    c.input = entry.at("input").get<std::string>();
    if (entry.at("base").is_string()) c.base = entry.at("base").get<std::string>();
    if (!entry.value("failure", false)) {
      c.expected = nlohmann::json::object();
      for (const char* key : kUrlComponents) c.expected[key] = entry.at(key);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace vessly::test

// The public JSONTestSuite parsing corpus through the syntax layer of the strict reader: every
// y_ file parses, every n_ file is refused, and no i_ file (implementation-defined) crashes.

#include "core/base/json_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace vessly::json {
namespace {

// Paths sorted into groups by the two-letter prefix of the file name; a .json file with any other
// prefix lands in none of them.
struct Corpus {
  std::vector<std::filesystem::path> accepted;
  std::vector<std::filesystem::path> refused;
  std::vector<std::filesystem::path> either;
};

// Returns nothing when the shared folder or its test_parsing directory is absent, which the tests
// turn into a skip rather than a failure.
std::optional<Corpus> load_corpus() {
  const auto shared = test::shared_testdata_dir();
  if (!shared) return std::nullopt;
  const std::filesystem::path dir = *shared / "json-test-suite" / "test_parsing";
  // With an error code, is_directory answers false for a missing path instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  Corpus corpus;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    if (name.starts_with("y_")) corpus.accepted.push_back(entry.path());
    if (name.starts_with("n_")) corpus.refused.push_back(entry.path());
    if (name.starts_with("i_")) corpus.either.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting makes failures appear in the same order
  // on every run.
  for (auto* list : {&corpus.accepted, &corpus.refused, &corpus.either}) {
    std::sort(list->begin(), list->end());
  }
  return corpus;
}

TEST(JsonTestSuite, AcceptsEveryValidText) {
  const auto corpus = load_corpus();
  if (!corpus) GTEST_SKIP() << "JSONTestSuite corpus not present";
  // Without this floor an empty or cut-down folder would pass, since the loop would have nothing
  // to check.
  ASSERT_GT(corpus->accepted.size(), 90u);
  for (const auto& path : corpus->accepted) {
    auto parsed = parse_json(test::read_file(path));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a parsed value.
    EXPECT_TRUE(parsed) << path.filename() << ": " << parsed.error().text();
  }
}

TEST(JsonTestSuite, RefusesEveryInvalidText) {
  const auto corpus = load_corpus();
  if (!corpus) GTEST_SKIP() << "JSONTestSuite corpus not present";
  ASSERT_GT(corpus->refused.size(), 180u);
  for (const auto& path : corpus->refused) {
    auto parsed = parse_json(test::read_file(path));
    EXPECT_FALSE(parsed) << path.filename() << " was accepted as " << parsed->dump();
    // EXPECT_FALSE lets the loop go on after a wrongly accepted file, so error() needs its own
    // guard.
    if (!parsed) {
      EXPECT_NE(parsed.error().text().find(" at line "), std::string::npos) << path.filename();
    }
  }
}

TEST(JsonTestSuite, ImplementationDefinedTextsEitherParseOrFailCleanly) {
  const auto corpus = load_corpus();
  if (!corpus) GTEST_SKIP() << "JSONTestSuite corpus not present";
  ASSERT_GT(corpus->either.size(), 20u);
  for (const auto& path : corpus->either) {
    auto parsed = parse_json(test::read_file(path));
    // Either outcome passes; each branch only checks that its result is usable.
    if (parsed) {
      // What parses must also dump, even where the corpus holds odd UTF-8.
      EXPECT_NO_THROW((void)parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << path.filename();
    } else {
      EXPECT_FALSE(parsed.error().text().empty()) << path.filename();
    }
  }
}

}  // namespace
}  // namespace vessly::json

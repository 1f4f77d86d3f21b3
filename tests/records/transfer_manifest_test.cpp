/*
 * Checks the two stages a transfer manifest goes through: a reader that looks at JSON shape and
 * field types, and a check that applies the rules on content. A negative size or an unknown kind
 * reads without error and is refused only in the second stage, so code that reads a manifest must
 * also validate it before relying on its values. Two valid manifests, one for text and one for a
 * file, are the starting points for the rule cases. Reader failures differ in message and
 * position, while a broken rule gives the same error code whichever rule it was.
 */
#include "core/records/transfer_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vessly {
namespace {

constexpr std::string_view kId = "3b241101-e2bb-4255-8caf-4136c566a962";
// SHA-256 of the three bytes of "€".
constexpr std::string_view kEuroDigest =
    "c4cc90ed3d26f12d4b08a75140970a7904035c31cbb4515a83f19b9003c00d1d";
// SHA-256 of 1,000,000 and 1,000,001 times "a".
constexpr std::string_view kMillionDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr std::string_view kMillionAndOneDigest =
    "9710f0882e9694259bf237c37b53b170f63b30b2addce6d498107ab6e4f9c3a5";

// The size 3 is the byte length of the one character in text, and the digest is taken over the
// same three bytes. A case that changes the text has to change both, or it fails for the wrong
// reason.
TransferManifest text_manifest() {
  return TransferManifest{std::string(kId), "text",       "note", "\xe2\x82\xac",
                          std::nullopt,     std::nullopt, 3,      std::string(kEuroDigest)};
}

// With text absent there is nothing in the manifest to hash, so the digest only needs the right
// form. Sixty-four times A is enough, and it also shows that upper-case hex is accepted for a
// file.
TransferManifest file_manifest() {
  return TransferManifest{
      std::string(kId),    "file", "report", std::nullopt, "report.pdf", "application/pdf", 1048576,
      std::string(64, 'A')};
}

// Converts ASCII letters only; digits and hyphens stay. Both the id and the text digest contain
// letters, so the result really differs from the input.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(TransferManifest, WritesEightKeysInDeclarationOrderAndReadsBack) {
  const TransferManifest manifest = file_manifest();
  // The digest comes back in upper case as it was given: neither writing nor reading normalises
  // it.
  const std::string text = write_transfer_manifest(manifest);
  EXPECT_EQ(text, R"({"transfer_id":"3b241101-e2bb-4255-8caf-4136c566a962","kind":"file",)"
                  R"("title":"report","text":null,"filename":"report.pdf",)"
                  R"("mime":"application/pdf","size_bytes":1048576,"sha256":")" +
                      std::string(64, 'A') + "\"}");
  auto again = parse_transfer_manifest(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, manifest);

  auto text_again = parse_transfer_manifest(write_transfer_manifest(text_manifest()));
  ASSERT_TRUE(text_again) << text_again.error().text();
  EXPECT_EQ(*text_again, text_manifest());
}

TEST(TransferManifest, ReaderChecksTypesOnly) {
  // Values that the check refuses still read: the reader leaves them to the check.
  auto read = parse_transfer_manifest(R"(["NOT-A-UUID","weird","",null,null,null,-1,"xyz"])");
  // A malformed id, an unknown kind, a size of -1 and a short digest all pass, since each has the
  // right JSON type.
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->kind, "weird");
  EXPECT_EQ(read->size_bytes, -1);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"transfer_id":"x","kind":"text","title":"","size_bytes":3.0,"sha256":""})",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 60"},
      {R"({"transfer_id":"x","kind":"text","title":"","size_bytes":3})",
       "missing field `sha256` at line 1 column 59"},
      {R"(["x","text","",null,null,null,3])",
       "invalid length 7, expected struct TransferManifest with 8 elements at line 1 column 32"},
      {R"(["x","text","",null,null,null,3,"",""])",
       "invalid length 9, expected fewer elements in array at line 1 column 38"},
      {R"("x")",
       R"(invalid type: string "x", expected struct TransferManifest at line 1 column 3)"},
      {R"({"mime":null,"mime":"a"})", "duplicate field `mime` at line 1 column 19"},
  };
  // Positions follow the same scheme as for items: 3.0 occupies columns 58 to 60 and is reported
  // at 60, while a missing field is reported at the closing brace.
  for (const Case& c : cases) {
    auto failed = parse_transfer_manifest(c.text);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().text(), c.message) << c.text;
  }
}

TEST(TransferManifest, CheckAppliesEveryRule) {
  struct Case {
    const char* name;
    std::function<TransferManifest()> make;
    bool valid;
  };
  // Returns a function that builds a fresh valid manifest and applies one change, so a refusal can
  // be traced to that change. The change is captured by value because the parameter is gone by the
  // time the case runs.
  const auto text_with = [](const std::function<void(TransferManifest&)>& change) {
    return [change] {
      TransferManifest m = text_manifest();
      change(m);
      return m;
    };
  };
  const auto file_with = [](const std::function<void(TransferManifest&)>& change) {
    return [change] {
      TransferManifest m = file_manifest();
      change(m);
      return m;
    };
  };
  const std::string three_byte = "\xe2\x82\xac";
  std::string title_510;
  std::string title_513;
  for (int i = 0; i < 170; ++i) title_510 += three_byte;
  // 170 characters of three bytes make 510 bytes, and one more makes 513. The title cases thus
  // place the limit from 510 to 512 bytes without fixing it exactly. The lambdas refer to both
  // strings, which must live until the loop is done.
  title_513 = title_510 + three_byte;

  // The rules depend on the kind. A text must have no filename, may have any mime, and needs a
  // lower-case digest that matches its bytes. A file or image must have no text, not even an empty
  // one, and needs a filename that is not empty and a mime that may be. Kinds are compared with
  // case, and the id must be in lower-case hyphenated form.
  const Case cases[] = {
      {"text manifest", text_manifest, true},
      {"file manifest", file_manifest, true},
      {"upper-case id", file_with([](auto& m) { m.transfer_id = upper(m.transfer_id); }), false},
      {"braced id", file_with([](auto& m) { m.transfer_id = "{" + m.transfer_id + "}"; }), false},
      {"urn id", file_with([](auto& m) { m.transfer_id = "urn:uuid:" + m.transfer_id; }), false},
      {"simple id", file_with([](auto& m) { std::erase(m.transfer_id, '-'); }), false},
      {"not an id", file_with([](auto& m) { m.transfer_id = "transfer-1"; }), false},
      {"nil id", file_with([](auto& m) { m.transfer_id = "00000000-0000-0000-0000-000000000000"; }),
       true},
      {"empty title", file_with([](auto& m) { m.title.clear(); }), true},
      {"title of 510 bytes", file_with([&](auto& m) { m.title = title_510; }), true},
      {"title of 513 bytes", file_with([&](auto& m) { m.title = title_513; }), false},
      {"digest of 63", file_with([](auto& m) { m.sha256.pop_back(); }), false},
      {"digest of 65", file_with([](auto& m) { m.sha256 += 'a'; }), false},
      {"digest not hex", file_with([](auto& m) { m.sha256[10] = 'g'; }), false},
      {"digest with a space", file_with([](auto& m) { m.sha256[0] = ' '; }), false},
      {"text of size 4", text_with([](auto& m) { m.size_bytes = 4; }), false},
      {"text with a filename", text_with([](auto& m) { m.filename = "a.txt"; }), false},
      {"text with an empty filename", text_with([](auto& m) { m.filename = ""; }), false},
      {"text with a mime", text_with([](auto& m) { m.mime = "anything"; }), true},
      {"text digest in upper case", text_with([](auto& m) { m.sha256 = upper(m.sha256); }), false},
      {"text digest of other bytes", text_with([](auto& m) { m.sha256 = std::string(64, 'a'); }),
       false},
      {"text absent", text_with([](auto& m) { m.text.reset(); }), false},
      {"empty text", text_with([](auto& m) {
         m.text = "";
         m.size_bytes = 0;
         m.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
       }),
       false},
      {"text of 1,000,000 bytes", text_with([](auto& m) {
         // Size and digest change along with the text, so the length limit is the only rule in
         // question. One byte more, in the next case, is refused although its size and digest
         // match as well.
         m.text = std::string(1'000'000, 'a');
         m.size_bytes = 1'000'000;
         m.sha256 = std::string(kMillionDigest);
       }),
       true},
      {"text of 1,000,001 bytes", text_with([](auto& m) {
         m.text = std::string(1'000'001, 'a');
         m.size_bytes = 1'000'001;
         m.sha256 = std::string(kMillionAndOneDigest);
       }),
       false},
      {"file of 200,000,000", file_with([](auto& m) { m.size_bytes = 200'000'000; }), true},
      {"file of 200,000,001", file_with([](auto& m) { m.size_bytes = 200'000'001; }), false},
      {"file of -1", file_with([](auto& m) { m.size_bytes = -1; }), false},
      {"empty file", file_with([](auto& m) { m.size_bytes = 0; }), true},
      {"file with text", file_with([](auto& m) { m.text = "x"; }), false},
      {"file with empty text", file_with([](auto& m) { m.text = ""; }), false},
      {"file without filename", file_with([](auto& m) { m.filename.reset(); }), false},
      {"file with empty filename", file_with([](auto& m) { m.filename = ""; }), false},
      {"file name of 512", file_with([](auto& m) { m.filename = std::string(512, 'n'); }), true},
      {"file name of 513", file_with([](auto& m) { m.filename = std::string(513, 'n'); }), false},
      {"file without mime", file_with([](auto& m) { m.mime.reset(); }), false},
      {"file with empty mime", file_with([](auto& m) { m.mime = ""; }), true},
      {"mime of 200", file_with([](auto& m) { m.mime = std::string(200, 'm'); }), true},
      {"mime of 201", file_with([](auto& m) { m.mime = std::string(201, 'm'); }), false},
      {"file digest in lower case", file_with([](auto& m) { m.sha256 = std::string(64, 'a'); }),
       true},
      {"image like a file", file_with([](auto& m) { m.kind = "image"; }), true},
      {"image without mime", file_with([](auto& m) {
         // An image with a mime has just been accepted, so the refusal here comes from the missing
         // mime and not from the kind.
         m.kind = "image";
         m.mime.reset();
       }),
       false},
      {"capitalised kind", file_with([](auto& m) { m.kind = "File"; }), false},
      {"capitalised text kind", text_with([](auto& m) { m.kind = "Text"; }), false},
      {"other kind", file_with([](auto& m) { m.kind = "video"; }), false},
      {"empty kind", file_with([](auto& m) { m.kind = ""; }), false},
  };
  for (const Case& c : cases) {
    const TransferManifest manifest = c.make();
    const Result<void> checked = validate_transfer_manifest(manifest);
    // Compared with the expected outcome in both directions, so a manifest accepted by mistake
    // fails as well as one refused by mistake. The case name tells which rule it was.
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      // The error does not say which rule was broken: code and text are the same for every refused
      // case.
      EXPECT_TRUE(checked.error().is("INVALID_INPUT")) << c.name;
      EXPECT_EQ(checked.error().text(), "INVALID_INPUT") << c.name;
    }
  }
}

}  // namespace
}  // namespace vessly

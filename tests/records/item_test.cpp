/*
 * Pins the JSON forms of an item record: compact text with keys, an array by position, and an
 * already parsed value. Many cases start from one minimal object and edit it, so the expected
 * output or error position follows from the edit. Reads that succeed are compared as items or
 * written back to text; reads that fail are compared by their exact message. The text reader and
 * the value reader share the wording of their messages, but only the text reader adds a line and
 * column.
 */
#include "core/records/item.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vessly {
namespace {

// Holds exactly the seven required keys in 96 bytes on one line. The columns expected further down
// are counted in this text, so adding or removing a single byte shifts them.
constexpr std::string_view kRequiredOnly =
    R"({"id":"i1","kind":"text","title":"T","size_bytes":3,"version":1,"created_at":10,"updated_at":11})";

// The same item as the writer renders it: fourteen keys, with null for each absent optional field.
constexpr std::string_view kRequiredOnlyWritten =
    R"({"id":"i1","kind":"text","title":"T","text":null,"blob_id":null,"filename":null,)"
    R"("size_bytes":3,"folder_id":null,"version":1,"created_at":10,"updated_at":11,)"
    R"("deleted_at":null,"transfer_id":null,"expires_at":null})";

// Sets every optional field and picks awkward values: quotes and a newline that need escaping, a
// two-byte UTF-8 character, negative numbers, zero and both ends of the signed 64-bit range.
Item full_item() {
  Item item;
  item.id = "7f1c";
  item.kind = "image";
  item.title = "Ferien \"2024\"\n";
  item.text = "caf\xc3\xa9";
  item.blob_id = "b-9";
  item.filename = "IMG_1.png";
  item.size_bytes = -5;
  item.folder_id = "f";
  item.version = 9223372036854775807;
  // The smallest 64-bit value has to be computed: the minus sign is applied after the literal is
  // read, and 9223372036854775808 alone does not fit a signed 64-bit integer.
  item.created_at = -9223372036854775807 - 1;
  item.updated_at = 0;
  item.deleted_at = 1700000000;
  item.transfer_id = "3b241101-e2bb-4255-8caf-4136c566a962";
  item.expires_at = -1;
  return item;
}

// Success turns into a marker that equals none of the expected messages, so an input that is
// accepted by mistake shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
  auto read = parse_item_json(text);
  return read ? std::string("(read)") : read.error().text();
}

TEST(Item, RequiredKeysAloneReadWithOptionalFieldsAbsentAndWriteAllFourteen) {
  auto item = parse_item_json(kRequiredOnly);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->id, "i1");
  EXPECT_EQ(item->size_bytes, 3);
  EXPECT_EQ(item->updated_at, 11);
  // Tests presence, not content: an optional that held an empty string or 0 would fail here.
  EXPECT_FALSE(item->text || item->blob_id || item->filename || item->folder_id ||
               item->deleted_at || item->transfer_id || item->expires_at);
  EXPECT_EQ(write_item_json(*item), kRequiredOnlyWritten);
}

TEST(Item, UnknownKeysAreDroppedAndFilenamesIsNotFilename) {
  std::string text(kRequiredOnly);
  // Position 1 is just behind the opening brace, so the unknown keys are met first. The key
  // filenames appears twice and the nested object repeats id, yet neither is an error: the
  // duplicate check covers the record's own keys only.
  text.insert(1, R"("filenames":["a.txt"],"extra":{"id":1,"id":[{}]},"filenames":null,)");
  auto item = parse_item_json(text);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_FALSE(item->filename.has_value());
  EXPECT_EQ(write_item_json(*item), kRequiredOnlyWritten);
}

TEST(Item, NullAndMissingOptionalFieldsReadAlike) {
  std::string text(kRequiredOnly);
  text.insert(1, R"("text":null,"expires_at":null,)");
  auto with_nulls = parse_item_json(text);
  auto without = parse_item_json(kRequiredOnly);
  ASSERT_TRUE(with_nulls && without);
  EXPECT_EQ(*with_nulls, *without);
}

TEST(Item, TextAndValueFormsRoundTrip) {
  const Item item = full_item();
  const std::string text = write_item_json(item);
  // The writer escapes the quotes and the newline but leaves é as UTF-8, and the integers at both
  // ends of the range keep every digit.
  EXPECT_EQ(text,
            R"({"id":"7f1c","kind":"image","title":"Ferien \"2024\"\n","text":"café",)"
            R"("blob_id":"b-9","filename":"IMG_1.png","size_bytes":-5,"folder_id":"f",)"
            R"("version":9223372036854775807,"created_at":-9223372036854775808,"updated_at":0,)"
            R"("deleted_at":1700000000,"transfer_id":"3b241101-e2bb-4255-8caf-4136c566a962",)"
            R"("expires_at":-1})");
  auto again = parse_item_json(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, item);

  const nlohmann::json value = item_to_value(item);
  auto from_value = item_from_value(value);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, item);
}

TEST(Item, ValueFormRendersKeysInByteOrder) {
  // The value form sorts its keys, so its text differs from that of write_item_json for the same
  // item: blob_id comes first here, id there.
  const std::string rendered = item_to_value(*parse_item_json(kRequiredOnly)).dump();
  EXPECT_EQ(rendered, R"({"blob_id":null,"created_at":10,"deleted_at":null,"expires_at":null,)"
                      R"("filename":null,"folder_id":null,"id":"i1","kind":"text","size_bytes":3,)"
                      R"("text":null,"title":"T","transfer_id":null,"updated_at":11,"version":1})");
}

TEST(Item, ArrayFormTakesTheFieldsInOrder) {
  // Position alone decides the field here, in the same order in which write_item_json writes the
  // keys. Reordering the fields would therefore change the meaning of stored arrays.
  auto item =
      parse_item_json(R"(["7f1c","image","Ferien \"2024\"\n","café","b-9","IMG_1.png",-5,"f",)"
                      R"(9223372036854775807,-9223372036854775808,0,1700000000,)"
                      R"("3b241101-e2bb-4255-8caf-4136c566a962",-1])");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(*item, full_item());
}

TEST(Item, WhitespaceMaySurroundTheValue) {
  std::string text = " \t\r\n" + std::string(kRequiredOnly) + "\n\r\t ";
  EXPECT_EQ(parse_error(text), "(read)");
}

TEST(Item, ReadFailuresGiveTheReadersMessagesWithPositions) {
  // Each case replaces `from` in the required-only object with `to`.
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view message;
  };
  // Columns count from 1. A refused scalar is reported at its last character: size_bytes has its
  // value at column 51, so 1.0 ends at 53. A refused object or array is reported at its opening
  // bracket (7), a repeated key at the end of its second name (31), and a missing field at the
  // closing brace: 96 characters less the 16 removed give 80.
  const Case cases[] = {
      {R"("size_bytes":3)", R"("size_bytes":1.0)",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 53"},
      {R"("size_bytes":3)", R"("size_bytes":1e5)",
       "invalid type: floating point `100000.0`, expected i64 at line 1 column 53"},
      {R"("size_bytes":3)", R"("size_bytes":-2.5E-3)",
       "invalid type: floating point `-0.0025`, expected i64 at line 1 column 57"},
      {R"("size_bytes":3)", R"("size_bytes":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 69"},
      {R"("size_bytes":3)", R"("size_bytes":18446744073709551616)",
       "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 70"},
      {R"("size_bytes":3)", R"("size_bytes":-9223372036854775809)",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 70"},
      {R"("size_bytes":3)", R"("size_bytes":"3")",
       R"(invalid type: string "3", expected i64 at line 1 column 53)"},
      {R"("size_bytes":3)", R"("size_bytes":null)",
       "invalid type: null, expected i64 at line 1 column 54"},
      {R"("id":"i1")", R"("id":null)", "invalid type: null, expected a string at line 1 column 10"},
      {R"("id":"i1")", R"("id":5)",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"("id":"i1")", R"("id":{"a":1})",
       "invalid type: map, expected a string at line 1 column 7"},
      {R"("id":"i1")", R"("id":[])",
       "invalid type: sequence, expected a string at line 1 column 7"},
      {R"("id":"i1")", R"("id":false)",
       "invalid type: boolean `false`, expected a string at line 1 column 11"},
      {R"("title":"T")", R"("title":"T","text":7)",
       "invalid type: integer `7`, expected a string at line 1 column 45"},
      {R"("title":"T")", R"("title":"T","deleted_at":"x")",
       R"(invalid type: string "x", expected i64 at line 1 column 53)"},
      {R"("kind":"text")", R"("kind":"text","kind":"file")",
       "duplicate field `kind` at line 1 column 31"},
      {R"("kind":"text")", R"("kind":"text","text":null,"text":null)",
       "duplicate field `text` at line 1 column 43"},
      {R"(,"updated_at":11)", "", "missing field `updated_at` at line 1 column 80"},
      {R"("id":"i1",)", "", "missing field `id` at line 1 column 86"},
      {R"("updated_at":11})", R"("updated_at":11}{})", "trailing characters at line 1 column 97"},
      {R"("updated_at":11})", R"("updated_at":11} x)", "trailing characters at line 1 column 98"},
  };
  for (const Case& c : cases) {
    std::string text(kRequiredOnly);
    // The first match is replaced, and it must exist: if find returned npos, replace would throw
    // std::out_of_range.
    text.replace(text.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(parse_error(text), c.message) << text;
  }
}

TEST(Item, WholeRecordOfTheWrongShapeIsRefused) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::string long_integer = "1" + std::string(400, '0');
  // The number stands seventh, in the place of size_bytes. The text before it takes 28 columns and
  // it has 401 digits, so it ends at column 429. The message must repeat all digits, which a
  // conversion to floating point would lose.
  const std::string long_field = R"(["a","b","c",null,null,null,)" + long_integer + "]";
  const std::string long_message =
      "invalid value: integer `" + long_integer + "`, expected i64 at line 1 column 429";
  // Arrays are read to their end before the length is refused: 13 elements fail at the closing
  // bracket, column 56, and the surplus object in the next case is passed over up to column 70. A
  // newline starts the column count again. The byte c3 opens a two-byte UTF-8 character, which the
  // closing quote at column 9 cuts short.
  const Case cases[] = {
      {R"("abc")", R"(invalid type: string "abc", expected struct Item at line 1 column 5)"},
      {"  12", "invalid type: integer `12`, expected struct Item at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {"null", "invalid type: null, expected struct Item at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Item with 14 elements at line 1 column 2"},
      {R"(["i","text","T",null,null,null,3,null,1,10,11,null,null])",
       "invalid length 13, expected struct Item with 14 elements at line 1 column 56"},
      {R"(["i","text","T",null,null,null,3,null,1,10,11,null,null,null,{"x":[]}])",
       "invalid length 15, expected fewer elements in array at line 1 column 70"},
      {R"(["i","text","T",null,null,null,3.5])",
       "invalid type: floating point `3.5`, expected i64 at line 1 column 34"},
      {long_field, long_message},
      {"{\n\"id\":\"i1\",\n\"kind\":1}",
       "invalid type: integer `1`, expected a string at line 3 column 8"},
      {"{\"id\":\"i1\"", "EOF while parsing an object at line 1 column 10"},
      {"{\"id\":\"\xc3\"}", "invalid UTF-8 in string at line 1 column 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

TEST(Item, ValueInputFailsWithTheSameMessagesWithoutPosition) {
  struct Case {
    nlohmann::json value;
    std::string_view message;
  };
  nlohmann::json base = nlohmann::json::parse(kRequiredOnly);
  // Changes a copy, so each case differs from the base in one key and no case affects another. A
  // key the base lacks is added.
  const auto with = [&base](const char* key, nlohmann::json v) {
    nlohmann::json copy = base;
    copy[key] = std::move(v);
    return copy;
  };
  nlohmann::json missing = base;
  missing.erase("version");
  const Case cases[] = {
      {"abc", R"(invalid type: string "abc", expected struct Item)"},
      {with("size_bytes", 1.0), "invalid type: floating point `1.0`, expected i64"},
      {with("size_bytes", 18446744073709551615u),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {with("id", nullptr), "invalid type: null, expected a string"},
      {with("expires_at", nlohmann::json::object()), "invalid type: map, expected i64"},
      {missing, "missing field `version`"},
      {nlohmann::json::array({"i", "text"}),
       "invalid length 2, expected struct Item with 14 elements"},
  };
  for (const Case& c : cases) {
    auto read = item_from_value(c.value);
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error().text(), c.message) << c.value.dump();
  }

  // Unknown keys are dropped in the value form too, so writing the item back gives the minimal
  // record.
  auto read = item_from_value(with("filenames", nlohmann::json::array({"x"})));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(write_item_json(*read), kRequiredOnlyWritten);
}

}  // namespace
}  // namespace vessly

#include "core/base/json_record.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vessly::test_records {

// Records shaped like the program's own: a nested record, an optional one, lists of texts and
// records, any-value fields and integers of several widths.
struct Enrollment {
  std::string serial;
  std::int64_t expires_at = 0;
  bool operator==(const Enrollment&) const = default;
};

struct Identity {
  std::string device_id;
  Enrollment enrollment;
  std::optional<Enrollment> previous;
  std::vector<std::string> revoked_serials;
  std::vector<Enrollment> history;
  nlohmann::json user;
  std::optional<nlohmann::json> extra;
  bool active = false;
  std::uint8_t level = 0;
  std::optional<std::int32_t> offset;
  std::uint64_t counter = 0;
  bool operator==(const Identity&) const = default;
};

struct Preferences {
  bool notifications = true;
  bool shortcut_enabled = false;
  std::string theme = "light";
  bool operator==(const Preferences&) const = default;
};

}  // namespace vessly::test_records

namespace vessly::json {

using test_records::Enrollment;
using test_records::Identity;
using test_records::Preferences;

template <>
const RecordSchema& record_schema<Enrollment>() {
  static const auto schema =
      describe<Enrollment>("Enrollment", field("serial", &Enrollment::serial),
                           field("expires_at", &Enrollment::expires_at));
  return schema;
}

template <>
const RecordSchema& record_schema<Identity>() {
  static const auto schema = describe<Identity>(
      "Identity", field("device_id", &Identity::device_id),
      field("enrollment", &Identity::enrollment), field("previous", &Identity::previous),
      field("revoked_serials", &Identity::revoked_serials), field("history", &Identity::history),
      field("user", &Identity::user), field("extra", &Identity::extra),
      field("active", &Identity::active), field("level", &Identity::level),
      field("offset", &Identity::offset), field("counter", &Identity::counter));
  return schema;
}

template <>
const RecordSchema& record_schema<Preferences>() {
  static const auto schema = describe<Preferences>(
      "Preferences", defaulted_field("notifications", &Preferences::notifications),
      defaulted_field("shortcut_enabled", &Preferences::shortcut_enabled),
      defaulted_field("theme", &Preferences::theme));
  return schema;
}

namespace {

constexpr std::string_view kIdentityText =
    R"({"device_id":"d1","enrollment":{"serial":"01ab","expires_at":1700000000},)"
    R"("previous":null,"revoked_serials":["00ff","0a"],)"
    R"("history":[{"serial":"0001","expires_at":-1},["0002",2]],)"
    R"("user":{"id":"u1","admin":false,"tags":[1,2.5,null]},"extra":null,"active":true,)"
    R"("level":255,"offset":-2147483648,"counter":18446744073709551615})";

Identity sample_identity() {
  Identity identity;
  identity.device_id = "d1";
  identity.enrollment = {"01ab", 1700000000};
  identity.revoked_serials = {"00ff", "0a"};
  identity.history = {{"0001", -1}, {"0002", 2}};
  identity.user = nlohmann::json::parse(R"({"id":"u1","admin":false,"tags":[1,2.5,null]})");
  identity.active = true;
  identity.level = 255;
  identity.offset = -2147483648;
  identity.counter = 18446744073709551615u;
  return identity;
}

std::string read_error(std::string_view text) {
  auto read = parse_record<Identity>(text);
  return read ? std::string("(read)") : read.error().text();
}

std::string value_error(const nlohmann::json& value) {
  auto read = record_from_value<Identity>(value);
  return read ? std::string("(read)") : read.error().text();
}

TEST(JsonRecord, ReadsNestedRecordsListsAndAnyValues) {
  auto read = parse_record<Identity>(kIdentityText);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, sample_identity());
}

TEST(JsonRecord, ReadsTheArrayFormAtEveryLevel) {
  const std::string text =
      R"(["d1",["01ab",1700000000],null,["00ff","0a"],[["0001",-1],{"expires_at":2,"serial":"0002"}],)"
      R"({"tags":[1,2.5,null],"admin":false,"id":"u1"},null,true,255,-2147483648,18446744073709551615])";
  auto read = parse_record<Identity>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, sample_identity());
}

TEST(JsonRecord, WritesDeclarationOrderWithEveryKeyAndReadsItBack) {
  const std::string text = write_record(sample_identity());
  EXPECT_EQ(text,
            R"({"device_id":"d1","enrollment":{"serial":"01ab","expires_at":1700000000},)"
            R"("previous":null,"revoked_serials":["00ff","0a"],)"
            R"("history":[{"serial":"0001","expires_at":-1},{"serial":"0002","expires_at":2}],)"
            R"("user":{"admin":false,"id":"u1","tags":[1,2.5,null]},"extra":null,"active":true,)"
            R"("level":255,"offset":-2147483648,"counter":18446744073709551615})");
  auto again = parse_record<Identity>(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, sample_identity());
}

TEST(JsonRecord, ValueFormRoundTripsAndSortsKeys) {
  const nlohmann::json value = record_to_value(sample_identity());
  EXPECT_EQ(value.begin().key(), "active");
  EXPECT_TRUE(value.at("previous").is_null());
  EXPECT_EQ(value.at("history").at(1).at("serial"), "0002");
  auto again = record_from_value<Identity>(value);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, sample_identity());
}

TEST(JsonRecord, AnyValueFieldKeepsItsValueAsGivenAndAllowsDuplicateKeysInside) {
  Identity expected = sample_identity();
  expected.user = nlohmann::json::parse(R"({"a":2,"deep":[[[{}]]]})");
  expected.extra = "x";
  std::string text(kIdentityText);
  text.replace(text.find(R"({"id":"u1")"),
               std::string(R"({"id":"u1","admin":false,"tags":[1,2.5,null]})").size(),
               R"({"a":1,"deep":[[[{}]]],"a":2})");
  text.replace(text.find(R"("extra":null)"), 12, R"("extra":"x")");
  auto read = parse_record<Identity>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, expected);

  // A required any-value field takes null as its value; an optional one reads null as absent.
  std::string with_null(kIdentityText);
  with_null.replace(with_null.find(R"({"id":"u1")"),
                    std::string(R"({"id":"u1","admin":false,"tags":[1,2.5,null]})").size(), "null");
  read = parse_record<Identity>(with_null);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->user.is_null());
  EXPECT_FALSE(read->extra.has_value());
}

TEST(JsonRecord, UnknownKeysAreSkippedWithTheirWholeValueHoweverOften) {
  std::string text(kIdentityText);
  text.insert(1, R"("zz":{"a":[1,{"b":[[]]}],"a":2},"zz":[1e400000000000000000],"zz":"\u00e9",)");
  // A number too large for a double is refused even where it would be skipped.
  EXPECT_EQ(read_error(text), "number out of range at line 1 column 59");
  text = std::string(kIdentityText);
  text.insert(1, R"("zz":{"a":[1,{"b":[[]]}],"a":2},"zz":[1e40],"zz":"\u00e9","history ":1,)");
  auto read = parse_record<Identity>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, sample_identity());
}

TEST(JsonRecord, IntegersMustFitTheFieldsType) {
  struct Case {
    std::string_view field;
    std::string_view value;
    std::string_view message;  // empty when the value fits
  };
  const Case cases[] = {
      {"level", "0", ""},
      {"level", "255", ""},
      {"level", "256", "invalid value: integer `256`, expected u8"},
      {"level", "-1", "invalid value: integer `-1`, expected u8"},
      {"offset", "2147483647", ""},
      {"offset", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"offset", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"offset", "1.5", "invalid type: floating point `1.5`, expected i32"},
      {"counter", "18446744073709551615", ""},
      {"counter", "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"counter", "-0", ""},
      {"counter", "true", "invalid type: boolean `true`, expected u64"},
      {"enrollment", R"({"serial":"s","expires_at":-9223372036854775808})", ""},
      {"enrollment", R"({"serial":"s","expires_at":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
  };
  for (const Case& c : cases) {
    std::string text(kIdentityText);
    const std::string key = fmt::format("\"{}\":", c.field);
    const std::size_t at = text.find(key) + key.size();
    const std::size_t end =
        c.field == "enrollment" ? text.find('}', at) + 1 : text.find_first_of(",}", at);
    text.replace(at, end - at, c.value);
    const std::string message = read_error(text);
    if (c.message.empty()) {
      EXPECT_EQ(message, "(read)") << text;
    } else {
      EXPECT_TRUE(message.starts_with(std::string(c.message) + " at line 1 column "))
          << message << " for " << text;
    }
  }
}

TEST(JsonRecord, NestedAndListFailuresNameTheInnerType) {
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"serial":"01ab","expires_at":1700000000})", R"({"serial":"01ab"})",
       "missing field `expires_at` at line 1 column 48"},
      {R"({"serial":"01ab","expires_at":1700000000})", R"("01ab")",
       R"(invalid type: string "01ab", expected struct Enrollment at line 1 column 37)"},
      {R"({"serial":"01ab","expires_at":1700000000})", "null",
       "invalid type: null, expected struct Enrollment at line 1 column 35"},
      {R"({"serial":"01ab","expires_at":1700000000})", R"(["01ab"])",
       "invalid length 1, expected struct Enrollment with 2 elements at line 1 column 39"},
      {R"({"serial":"01ab","expires_at":1700000000})", R"(["01ab",1,2])",
       "invalid length 3, expected fewer elements in array at line 1 column 43"},
      {R"(["00ff","0a"])", R"(["00ff",10])",
       "invalid type: integer `10`, expected a string at line 1 column 117"},
      {R"(["00ff","0a"])", R"({"a":"0a"})",
       "invalid type: map, expected a sequence at line 1 column 108"},
      {R"(["00ff","0a"])", R"("00ff")",
       R"(invalid type: string "00ff", expected a sequence at line 1 column 113)"},
      {R"([{"serial":"0001","expires_at":-1},["0002",2]])", R"([null])",
       "invalid type: null, expected struct Enrollment at line 1 column 136"},
      {R"([{"serial":"0001","expires_at":-1},["0002",2]])", R"([{"serial":"0001","serial":"x"}])",
       "duplicate field `serial` at line 1 column 157"},
      {R"("active":true)", R"("active":"yes")",
       R"(invalid type: string "yes", expected a boolean at line 1 column 258)"},
      {R"("extra":null)", R"("extra":{"a":[1e40000]})", "number out of range at line 1 column 252"},
  };
  for (const Case& c : cases) {
    std::string text(kIdentityText);
    text.replace(text.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(read_error(text), c.message) << text;
  }
}

TEST(JsonRecord, ValueInputGivesTheSameMessagesWithoutPosition) {
  nlohmann::json value = nlohmann::json::parse(kIdentityText);
  value["enrollment"].erase("expires_at");
  EXPECT_EQ(value_error(value), "missing field `expires_at`");

  value = nlohmann::json::parse(kIdentityText);
  value["history"][0] = nullptr;
  EXPECT_EQ(value_error(value), "invalid type: null, expected struct Enrollment");

  value = nlohmann::json::parse(kIdentityText);
  value["counter"] = 1e20;
  EXPECT_EQ(value_error(value),
            "invalid type: floating point `100000000000000000000.0`, expected u64");

  value = nlohmann::json::parse(kIdentityText);
  value["level"] = -3;
  EXPECT_EQ(value_error(value), "invalid value: integer `-3`, expected u8");

  EXPECT_EQ(value_error(nlohmann::json::array({"d1"})),
            "invalid length 1, expected struct Identity with 11 elements");
  EXPECT_EQ(value_error(nlohmann::json(5)), "invalid type: integer `5`, expected struct Identity");
  EXPECT_EQ(value_error(nlohmann::json("a\"b\n")),
            R"(invalid type: string "a\"b\n", expected struct Identity)");
}

TEST(JsonRecord, DefaultedFieldsKeepTheirDefaultWhenMissing) {
  auto read = parse_record<Preferences>(R"({"shortcut_enabled":true})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (Preferences{true, true, "light"}));

  read = parse_record<Preferences>("[false]");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (Preferences{false, false, "light"}));

  read = parse_record<Preferences>(R"({"notifications":null})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid type: null, expected a boolean at line 1 column 21");

  EXPECT_EQ(write_record(Preferences{}),
            R"({"notifications":true,"shortcut_enabled":false,"theme":"light"})");
}

TEST(JsonRecord, NestingDeeperThanTheLimitIsRefusedEvenWhenSkipped) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  std::string text(kIdentityText);
  text.insert(1, "\"skipped\":" + nested(kMaxDepth - 1) + ",");
  EXPECT_EQ(read_error(text), "(read)");
  text = std::string(kIdentityText);
  text.insert(1, "\"skipped\":" + nested(kMaxDepth) + ",");
  EXPECT_EQ(read_error(text), "recursion limit exceeded at line 1 column 523");

  auto any = parse_json(nested(kMaxDepth));
  EXPECT_TRUE(any) << any.error().text();
  any = parse_json(nested(100000));
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().text(), "recursion limit exceeded at line 1 column 513");
}

TEST(JsonRecord, WriterEscapesTextsAndReplacesInvalidUtf8) {
  const std::string serial = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + '\0' +
                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" +
                             "\xff|\xc3|\xe2\x82|\xed\xa0\x80|\xf4\x90\x80\x80|\xc0\xaf";
  const Enrollment odd{serial, 0};
  const std::string text = write_record(odd);
  EXPECT_EQ(text,
            "{\"serial\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000"
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
            "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\","
            "\"expires_at\":0}");
  auto again = parse_record<Enrollment>(text);
  ASSERT_TRUE(again) << again.error().text();
  // The value form is valid UTF-8 too, so dumping it cannot throw.
  EXPECT_EQ(record_to_value(odd).dump(), nlohmann::json::parse(text).dump());
}

TEST(JsonRecord, WriterDumpsAnyValuesWithInvalidUtf8Replaced) {
  Identity identity = sample_identity();
  identity.user = nlohmann::json{{"name", "\xff"}};
  const std::string text = write_record(identity);
  EXPECT_NE(text.find(R"("user":{"name":")"
                      "\xef\xbf\xbd"
                      R"("})"),
            std::string::npos)
      << text;
}

// The syntax layer's messages, positions included: the line and the byte column of the last
// byte read when the fault was found.
TEST(JsonSyntax, MalformedTextGivesShortMessagesWithPositions) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,\n", "EOF while parsing an object at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[tru]", "expected value at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
      {"[1 x]", "expected `,` or `]` at line 1 column 4"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u12\"]", "invalid escape at line 1 column 7"},
      {"[\"\\ud800\"]", "unpaired surrogate in string escape at line 1 column 9"},
      {"[\"\\udc00\"]", "unpaired surrogate in string escape at line 1 column 8"},
      {"[\"\xff\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 in string at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\xef\xbb", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf"
       "7",
       "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1]  \n {}", "trailing characters at line 2 column 2"},
      {std::string_view("[1]\0", 4), "trailing characters at line 1 column 4"},
      {std::string_view("123\0", 4), "trailing characters at line 1 column 4"},
      {std::string_view("[\0]", 3), "unexpected null byte at line 1 column 2"},
      {"{\n  \"a\": [1,\n  2 3]}", "expected `,` or `]` at line 3 column 5"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.message) << c.text;
  }
}

TEST(JsonSyntax, AcceptsAnyValueWithSurroundingWhitespace) {
  auto parsed = parse_json(" \t\r\n{\"a\":[1,-2,3.5,\"\\u00e9\",true,null],\"a\":{}} \n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":{}})"));
  // A record read from text takes the same whitespace, and nothing else, around its value.
  EXPECT_EQ(read_error(fmt::format(" \r\n\t{} \n", kIdentityText)), "(read)");
  EXPECT_EQ(read_error(fmt::format("\xef\xbb\xbf{}", kIdentityText)),
            "expected value at line 1 column 1");
  EXPECT_EQ(read_error(fmt::format("\v{}", kIdentityText)), "expected value at line 1 column 1");
  parsed = parse_json("123456789012345678901234567890");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_DOUBLE_EQ(parsed->get<double>(), 1.2345678901234568e29);
}

}  // namespace
}  // namespace vessly::json

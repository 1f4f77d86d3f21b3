/*
 * Pins the text forms of the LAN protocol: which ids, offset queries and receipts are accepted,
 * and the exact bytes of the answers written back. The parsers and writers are called directly
 * with tables of literals, without a server or a store. Written JSON is compared as a whole
 * string, so key order and explicit nulls count as part of the format. Refusals are checked by
 * their error text where that text matters.
 */
#include "core/lan/transport/protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"

namespace vessly::lan {
namespace {

TEST(LanProtocol, TransferIdsMustBeCanonical) {
  const std::string id = new_uuid_v4();
  EXPECT_TRUE(parse_transfer_id(id));
  std::string upper = id;
  // `toupper` is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = id;
  std::erase(simple, '-');
  // The same id in upper case, without hyphens or in braces is refused rather than normalised, so
  // one transfer has one spelling. All the refusals share one text.
  for (const std::string& bad : {upper, simple, "{" + id + "}", std::string(".."), std::string()}) {
    const auto r = parse_transfer_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid transfer ID");
  }
}

TEST(LanProtocol, TheOffsetQueryIsReadAsAForm) {
  struct OffsetCase {
    const char* query;
    std::optional<std::int64_t> offset;
  };
  // Form rules come before number rules. `%2B1` decodes to `+1`, which is a valid number, while a
  // raw `+` means a space and fails. `%73` is an `s`, so an encoded key still matches. A semicolon
  // does not separate pairs, which makes `1;offset=2` one bad value. Both ends of the 64-bit range
  // are accepted and one past the top is refused. Negative offsets parse; turning them down is
  // left to later steps.
  const std::vector<OffsetCase> cases = {
      {"offset=0", 0},
      {"offset=1000000", 1'000'000},
      {"offset=-0", 0},
      {"offset=-5", -5},
      {"offset=007", 7},
      {"offset=%2B1", 1},
      {"off%73et=3", 3},
      {"a=1&offset=4&b", 4},
      {"&&offset=4&", 4},
      {"offset=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"offset=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"offset=9223372036854775808", std::nullopt},
      {"offset=+1", std::nullopt},
      {"offset=1e3", std::nullopt},
      {"offset=1.0", std::nullopt},
      {"offset=", std::nullopt},
      {"offset", std::nullopt},
      {"offset=-", std::nullopt},
      {"offset=0x10", std::nullopt},
      {"offset=%zz", std::nullopt},
      {"offset=1&offset=1", std::nullopt},
      {"offset=1;offset=2", std::nullopt},
      {"Offset=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_offset_query(c.query);
    if (c.offset) {
      ASSERT_TRUE(r) << c.query << ": " << r.error().text();
      EXPECT_EQ(*r, *c.offset) << c.query;
    } else {
      EXPECT_FALSE(r) << c.query;
    }
  }
  // A repeated key is refused even when both values agree, as the `offset=1&offset=1` row shows,
  // and it has a text different from that of a missing key.
  EXPECT_EQ(parse_offset_query("offset=1&offset=2").error().text(), kTextDuplicateOffset);
  EXPECT_EQ(parse_offset_query("x=1").error().text(), kTextMissingOffset);
}

TEST(LanProtocol, ErrorsTakeTheStatusOfTheirCodeWord) {
  struct StatusCase {
    Error error;
    int status;
    const char* body;
  };
  // Code words are matched whole: `NOT_FOUND_X` does not count as `NOT_FOUND` but falls to 409
  // with its word passed through. An error without a code word becomes 503 `STORAGE_UNAVAILABLE`,
  // and its own text, here a disk message, does not reach the peer.
  const std::vector<StatusCase> cases = {
      {Error::code("INVALID_INPUT"), 400, R"({"code":"INVALID_INPUT","retryable":false})"},
      {Error::code("NOT_FOUND"), 404, R"({"code":"NOT_FOUND","retryable":false})"},
      {Error::code("EXPIRED"), 410, R"({"code":"EXPIRED","retryable":false})"},
      {Error::code("TOO_LARGE"), 413, R"({"code":"TOO_LARGE","retryable":false})"},
      {Error::code("TEMPORARY_QUOTA"), 503, R"({"code":"TEMPORARY_QUOTA","retryable":true})"},
      {Error::code("CONFLICT"), 409, R"({"code":"CONFLICT","retryable":false})"},
      {Error::code("DIGEST_MISMATCH"), 409, R"({"code":"DIGEST_MISMATCH","retryable":false})"},
      {Error::code("NOT_FOUND_X"), 409, R"({"code":"NOT_FOUND_X","retryable":false})"},
      {Error("disk I/O error"), 503, R"({"code":"STORAGE_UNAVAILABLE","retryable":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_error_status(c.error), c.status) << c.body;
    EXPECT_EQ(write_lan_error_body(lan_error_body(c.error)), c.body);
  }
  EXPECT_EQ(write_lan_error_body(progress_timeout_body()),
            R"({"code":"PROGRESS_TIMEOUT","retryable":true})");
}

TEST(LanProtocol, ReceiptsAreWrittenInTheirKeyOrderWithANullExpiry) {
  // An absent expiry is written as null instead of being left out. The negative one below shows
  // that the writer passes the number on without a range check.
  EXPECT_EQ(write_receipt(Receipt{"id", "pending", 0, std::nullopt}),
            R"({"transfer_id":"id","status":"pending","offset":0,"expires_at":null})");
  EXPECT_EQ(write_receipt(Receipt{"id", "completed", 5, -3}),
            R"({"transfer_id":"id","status":"completed","offset":5,"expires_at":-3})");
  EXPECT_EQ(write_chunk_ack(ChunkAck{42}), R"({"offset":42})");
  EXPECT_EQ(write_identity_reply(IdentityReply{"d", 1}), R"({"device_id":"d","protocol":1})");
}

TEST(LanProtocol, ReceiptsAreReadFromObjectsAndArraysOfTheRightTypes) {
  struct ReadCase {
    const char* json;
    std::optional<Receipt> receipt;
    // Searching for an empty string finds it at position 0, so rows without an error text check
    // only that the receipt is refused.
    const char* error = "";
  };
  // An object may order its keys freely, carry unknown ones and omit `expires_at`. An array has no
  // names to go by, so it needs exactly four elements: three and five are both refused, even when
  // only the optional expiry is absent. `1e3` is refused although its value is whole.
  const std::vector<ReadCase> cases = {
      {R"({"transfer_id":"t","status":"pending","offset":3})", Receipt{"t", "pending", 3, {}}},
      {R"({"offset":3,"status":"s","transfer_id":"t","expires_at":null,"more":[1]})",
       Receipt{"t", "s", 3, {}}},
      {R"({"transfer_id":"t","status":"completed","offset":9,"expires_at":77})",
       Receipt{"t", "completed", 9, 77}},
      {R"(["t","pending",0,null])", Receipt{"t", "pending", 0, {}}},
      {R"(["t","pending",0])", std::nullopt, "struct Receipt with 4 elements"},
      {R"(["t","pending",0,null,1])", std::nullopt, "fewer elements in array"},
      {R"({"transfer_id":"t","status":"pending","offset":1.5})", std::nullopt},
      {R"({"transfer_id":"t","status":"pending","offset":1e3})", std::nullopt},
      {R"({"transfer_id":"t","status":"pending","offset":"1"})", std::nullopt},
      {R"({"transfer_id":"t","status":"pending","offset":9223372036854775808})", std::nullopt},
      {R"({"transfer_id":"t","status":"pending"})", std::nullopt, "missing field `offset`"},
      {R"({"transfer_id":1,"status":"pending","offset":0})", std::nullopt},
      {R"({"transfer_id":"t","status":"pending","offset":0,"expires_at":"soon"})", std::nullopt},
      {R"("receipt")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = json::parse_json(c.json);
    // Every row is valid JSON, so a refusal further down comes from reading the receipt, not from
    // the JSON parser.
    ASSERT_TRUE(value) << c.json;
    const auto r = receipt_from_value(*value);
    if (c.receipt) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text();
      EXPECT_EQ(*r, *c.receipt) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  // A key given twice is refused where the text still shows it.
  EXPECT_FALSE(json::parse_record<Receipt>(
      R"({"transfer_id":"t","status":"pending","offset":1,"offset":2})"));
}

}  // namespace
}  // namespace vessly::lan

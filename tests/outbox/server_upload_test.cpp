// The account server's road for one task: request bodies, the chunked upload from the server's
// offset, every refusal of a malformed reply, upload ids that must stay one path segment, and
// the item that must carry the task's transfer id. Protocol details are pinned against a
// scripted server that shows every request as it arrived; the local account server confirms
// the main road and the routing of hostile ids.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <future>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/server_upload.hpp"
#include "core/records/item.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::outbox {
namespace {

using nlohmann::json;
using vessly::test::TestHttpServer;
using vessly::test::TestReply;
using vessly::test::TestRequest;

constexpr char kToken[] = "token-1";

// Bytes that differ from one position to the next, so a chunk read from the wrong place shows.
std::string pattern_bytes(std::size_t size) {
  // The sequence depends on nothing but the fixed seed, so equal sizes give equal bytes, and a
  // shorter result is a prefix of a longer one.
  std::string bytes(size, '\0');
  // The seed must not be zero: shifts and exclusive-ors of zero stay zero, and every position
  // would then hold the same byte.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// All fields except the two parameters are fixed, so two calls with equal arguments compare equal.
// The chunk test relies on this when it compares the returned item with a freshly built one.
Item server_item(std::optional<std::string> transfer_id, std::string kind = "file") {
  Item item;
  item.id = "7d3c1a52-0c1b-4e4b-9a0e-3a3f2b1c0d9e";
  item.kind = std::move(kind);
  item.title = "t";
  item.size_bytes = 0;
  item.version = 1;
  item.created_at = 1'700'000'000;
  item.updated_at = 1'700'000'000;
  item.transfer_id = std::move(transfer_id);
  return item;
}

std::uint64_t query_offset(const std::string& target) {
  // The 8 below is the length of "?offset=", so "/api/v1/uploads/u-1?offset=1000000" yields
  // 1000000. A target without an offset yields the largest 64-bit value, which matches none of the
  // offsets the tests look for.
  const auto at = target.find("?offset=");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(target.substr(at + 8));
}

bool ends_with(const std::string& text, std::string_view tail) {
  // The size check has to come first: with a tail longer than the text, the unsigned subtraction
  // would wrap to a huge position.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A scripted account server that answers the upload protocol correctly unless a test replaces
// one of its answers.
class ScriptedServer {
 public:
  using Override = std::function<std::optional<TestReply>(const TestRequest&)>;

  // The handler captures this, so the object must stay where it was built for as long as the HTTP
  // server can call it.
  ScriptedServer() : http_([this](const TestRequest& r) { return answer(r); }) {}

  void set_start_offset(std::uint64_t offset) {
    // The setters take the same mutex as answer(), so a reply is built from settings that do not
    // change halfway through.
    std::lock_guard lock(mutex_);
    start_offset_ = offset;
  }
  void set_upload_id(std::string id) {
    std::lock_guard lock(mutex_);
    upload_id_ = std::move(id);
  }
  void set_item(Item item) {
    std::lock_guard lock(mutex_);
    item_ = std::move(item);
  }
  // Consulted first; no reply falls through to the protocol's answer.
  void set_override(Override o) {
    std::lock_guard lock(mutex_);
    override_ = std::move(o);
  }

  std::string url() const { return http_.url(); }
  std::vector<TestRequest> requests() const { return http_.requests(); }
  // Keeps the order of the request log, so index i is the i-th chunk that arrived. The result is a
  // copy taken now; a test that wants later requests has to ask again.
  std::vector<TestRequest> chunks() const {
    std::vector<TestRequest> found;
    for (auto& r : requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }

 private:
  TestReply answer(const TestRequest& r) {
    // The lock is held while the override runs. The mutex is not recursive, so an override that
    // called one of this object's setters would block forever.
    std::lock_guard lock(mutex_);
    if (override_) {
      if (auto reply = override_(r)) return *reply;
    }
    if (r.method == "GET" && r.target == "/api/v1/capabilities") {
      json caps = json::object();
      caps["temporary_transfers"] = true;
      return vessly::test::json_reply(200, caps);
    }
    // The same start offset and id are returned for every new session; nothing is remembered
    // between uploads.
    if (r.method == "POST" && r.target == "/api/v1/uploads") {
      json session = json::object();
      session["upload_id"] = upload_id_;
      session["offset"] = start_offset_;
      return vessly::test::json_reply(200, session);
    }
    if (r.method == "PUT") {
      json held = json::object();
      // The new total is computed from the request alone: a chunk of 500000 bytes at offset
      // 2000000 is answered with 2500000. The server keeps no count, so gaps or repeats between
      // chunks have to be caught by the test's own comparison of targets and bodies.
      held["offset"] = query_offset(r.target) + r.body.size();
      return vessly::test::json_reply(200, held);
    }
    // A text item and a finished file upload get the same item_, so one set_item() call covers
    // both roads.
    if (r.method == "POST" && (r.target == "/api/v1/items" || ends_with(r.target, "/complete"))) {
      return vessly::test::json_reply(201, item_to_value(item_));
    }
    return vessly::test::json_reply(404, json{{"message", "unknown"}});
  }

  mutable std::mutex mutex_;
  std::uint64_t start_offset_ = 0;
  std::string upload_id_ = "u-1";
  Item item_ = server_item(std::nullopt);
  Override override_;
  // Declared last, so it is built after the settings its handler reads and destroyed before them.
  TestHttpServer http_;
};

class ServerUploadTest : public ::testing::Test {
 protected:
  // An outbox whose session talks to `base`.
  Outbox outbox_for(const std::string& base, const std::string& token = kToken) {
    // A test may call this for several servers, and each outbox then opens the same account
    // directory in the sandbox. EXPECT is used because the ASSERT macros return without a value
    // and do not compile in a function that returns one.
    auto session = api::validate_server_url(base, token);
    EXPECT_TRUE(session) << session.error().text();
    auto opened = rt_.block_on(open_outbox(box_ / "account", *session, clock_, blocking_));
    EXPECT_TRUE(opened) << opened.error().text();
    return *opened;
  }

  // A file task whose pending copy holds `bytes`.
  OutboxTaskRow file_row(const Outbox& outbox, const std::string& bytes,
                         std::optional<std::string> transfer_id = std::nullopt,
                         bool temporary = false) {
    // The row is handed straight to the upload and is not put into the outbox's records. What ties
    // it to its bytes is the file name: the copy lies in "pending" under the row's id.
    OutboxTaskRow row;
    row.id = new_uuid_v4();
    row.kind = "file";
    row.filename = "a.bin";
    row.mime = "application/octet-stream";
    // Size and copy agree here. Tests of a short copy raise size_bytes afterwards and leave the
    // file alone.
    row.size_bytes = static_cast<std::int64_t>(bytes.size());
    row.title = "a.bin";
    row.transfer_id = std::move(transfer_id);
    row.temporary = temporary;
    vessly::test::write_file(outbox.root() / "pending" / row.id, bytes);
    return row;
  }

  OutboxTaskRow text_row(std::string text, std::optional<std::string> transfer_id = std::nullopt,
                         bool temporary = false) {
    OutboxTaskRow row;
    row.id = new_uuid_v4();
    row.kind = "text";
    // The title is copied before the text is moved from on the next line; in the other order it
    // could end up empty.
    row.title = text;
    row.text = std::move(text);
    row.transfer_id = std::move(transfer_id);
    row.temporary = temporary;
    return row;
  }

  Result<Item> upload(const Outbox& outbox, const OutboxTaskRow& row) {
    // Blocks the test's thread until the upload has finished, so the server's log is complete for
    // that upload when a test reads it.
    return rt_.block_on(upload_to_server(outbox, row));
  }

  vessly::test::Sandbox box_;
  ManualClock clock_;
  BlockingPool blocking_{2};
  // Declared last and so destroyed first, before the pool, the clock and the sandbox that the
  // outboxes were given.
  RuntimeThread rt_;
};

// For failures that carry a task state, such as "waiting_network" or "failed", together with a
// message. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_status(const Result<Item>& r, std::string_view state, std::string_view message) {
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().task_status()) << r.error().text();
  EXPECT_EQ(r.error().task_status()->state, state);
  EXPECT_EQ(r.error().task_status()->message, message);
}

// The counterpart for plain errors: a text and no task state. A status with the right text still
// fails here, so the two kinds of failure cannot be mixed up.
void expect_error(const Result<Item>& r, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().task_status()) << r.error().text();
  EXPECT_EQ(r.error().text(), text);
}

// ---- The chunked upload ----

TEST_F(ServerUploadTest, SendsTheCopyInChunksFromTheOffsetTheServerHolds) {
  struct Case {
    std::size_t size;
    std::uint64_t start;
    // The offset and the length of each expected chunk.
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  };
  // A chunk holds at most 1000000 bytes. From 1500000 of 2500000 exactly one full chunk remains.
  // When the server already holds everything, or the file is empty, no chunk is sent, and a file
  // of exactly one chunk is not followed by an empty one.
  const std::vector<Case> cases = {
      {2'500'000, 0, {{0, 1'000'000}, {1'000'000, 1'000'000}, {2'000'000, 500'000}}},
      {2'500'000, 1'500'000, {{1'500'000, 1'000'000}}},
      {2'500'000, 2'500'000, {}},
      {0, 0, {}},
      {1'000'000, 0, {{0, 1'000'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " from " << c.start);
    ScriptedServer server;
    server.set_start_offset(c.start);
    auto outbox = outbox_for(server.url());
    const std::string bytes = pattern_bytes(c.size);
    auto row = file_row(outbox, bytes);

    auto item = upload(outbox, row);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(*item, server_item(std::nullopt));

    auto chunks = server.chunks();
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto [offset, length] = c.chunks[i];
      EXPECT_EQ(chunks[i].target, fmt::format("/api/v1/uploads/u-1?offset={}", offset));
      // The body is compared with the slice at the same offset, so a resumed upload that sent the
      // file's beginning under a later offset would fail here.
      EXPECT_EQ(chunks[i].body, bytes.substr(offset, length));
      EXPECT_FALSE(chunks[i].has_header("content-type"));
      EXPECT_EQ(chunks[i].header("authorization"), std::string("Bearer ") + kToken);
    }
    const auto all = server.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().target, "/api/v1/uploads");  // no capability question
    EXPECT_EQ(all.back().method, "POST");
    // Completion is requested in every case, also when no chunk was needed.
    EXPECT_EQ(all.back().target, "/api/v1/uploads/u-1/complete");
    EXPECT_EQ(all.back().body, "{}");
    EXPECT_EQ(all.back().header("content-type"), "application/json");
  }
}

TEST_F(ServerUploadTest, RequestBodiesCarryTheTaskWithKeysInByteOrder) {
  ScriptedServer server;
  auto outbox = outbox_for(server.url());

  // A permanent text without a transfer: no capability question, no title.
  auto plain = text_row("hello");
  // ScriptedServer's default item has no transfer id, which matches this row; otherwise the upload
  // would be refused after the request.
  ASSERT_TRUE(upload(outbox, plain));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/items");
  // The doubled braces are the format library's way to write a single one. The row's title is
  // "hello", yet the body has to say null. The text is compared as a whole, so key order and the
  // absence of spaces count too.
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"client_request_id":"{}","temporary":false,)"
                                          R"("text":"hello","title":null,"transfer_id":null}})",
                                          plain.id));

  // A temporary text asks first, and sends its title with its transfer id.
  const std::string transfer = new_uuid_v4();
  // The item has to carry the new transfer id, or both uploads below would fail on the reply.
  server.set_item(server_item(transfer, "text"));
  auto temporary = text_row("hi there", transfer, true);
  // A title different from the text shows that the body takes it from the row's title field.
  temporary.title = "hi";
  ASSERT_TRUE(upload(outbox, temporary));
  // The log keeps growing over the whole test: entry 0 is the plain text, 1 and 2 are the
  // temporary text, and the file starts at 3.
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/v1/capabilities");
  EXPECT_EQ(requests[2].body, fmt::format(R"({{"client_request_id":"{}","temporary":true,)"
                                          R"("text":"hi there","title":"hi","transfer_id":"{}"}})",
                                          temporary.id, transfer));

  // A file's upload session.
  auto file = file_row(outbox, "abc", transfer, true);
  ASSERT_TRUE(upload(outbox, file));
  requests = server.requests();
  // The file's chunk and its completion follow, which makes seven requests in all; only the two
  // checked below have to be there.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[3].target, "/api/v1/capabilities");
  EXPECT_EQ(requests[4].target, "/api/v1/uploads");
  EXPECT_EQ(requests[4].body,
            fmt::format(R"({{"client_request_id":"{}","filename":"a.bin",)"
                        R"("mime":"application/octet-stream","size_bytes":3,"temporary":true,)"
                        R"("title":"a.bin","transfer_id":"{}"}})",
                        file.id, transfer));
}

TEST_F(ServerUploadTest, CapabilityAnswersDecideWhetherATemporarySendGoesOn) {
  struct Case {
    std::string name;
    TestReply reply;
    std::string state;
    std::string message;
  };
  // Only the JSON value true lets the send go on; the text "true" and the number 1 do not count.
  // The statuses 404 and 400 also mean no support, and their own message is dropped. With 503 and
  // 401 the question stays unanswered, so the server's message is kept and the state is to wait or
  // to sign in.
  const std::vector<Case> cases = {
      {"unknown path", vessly::test::json_reply(404, json{{"message", "no such path"}}), "failed",
       kTextNoTemporarySupport},
      {"bad request", vessly::test::json_reply(400, json{{"message", "x"}}), "failed",
       kTextNoTemporarySupport},
      {"busy", vessly::test::json_reply(503, json{{"message", "busy"}}), "waiting_network", "busy"},
      {"signed out", vessly::test::json_reply(401, json{{"message", "again"}}), "needs_login",
       "again"},
      {"false", vessly::test::json_reply(200, json{{"temporary_transfers", false}}), "failed",
       kTextNoTemporarySupport},
      {"a text true", vessly::test::json_reply(200, json{{"temporary_transfers", "true"}}),
       "failed", kTextNoTemporarySupport},
      {"a number", vessly::test::json_reply(200, json{{"temporary_transfers", 1}}), "failed",
       kTextNoTemporarySupport},
      {"missing", vessly::test::json_reply(200, json::object()), "failed", kTextNoTemporarySupport},
      {"not an object", vessly::test::json_reply(200, json::array({true})), "failed",
       kTextNoTemporarySupport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.set_override([reply = c.reply](const TestRequest& r) -> std::optional<TestReply> {
      if (r.target == "/api/v1/capabilities") return reply;
      return std::nullopt;
    });
    auto outbox = outbox_for(server.url());
    auto r = upload(outbox, text_row("hi", new_uuid_v4(), true));
    // The task itself is an ordinary temporary text that would go through, so the outcome rests on
    // the capability answer alone.
    expect_status(r, c.state, c.message);
    EXPECT_EQ(server.requests().size(), 1u);  // nothing sent after the answer
  }
}

TEST_F(ServerUploadTest, RefusesProgressThatDoesNotAddUp) {
  struct Case {
    std::string name;
    // The reply to the upload session, or to the first chunk.
    bool chunk;
    // The chosen request gets this reply in place of the protocol's answer.
    TestReply reply;
    // None stands for a plain error without a task state, which is checked with expect_error.
    std::optional<std::string> state;
    std::string text;
  };
  auto raw = [](int status, std::string body) { return vessly::test::reply(status, std::move(body)); };
  // The file has 2500000 bytes, so a session offset of 2500001 is one too many, and a first chunk
  // must be answered with exactly 1000000. The huge offset is the largest unsigned 64-bit number:
  // it must be reported as beyond the size, which a reader that turned it into -1 would not do. A
  // 2xx reply whose body is empty or not JSON is treated like a lost connection.
  const std::vector<Case> cases = {
      {"session: not an object", false, raw(200, "[1]"), std::nullopt, kTextBadUploadReply},
      {"session: no id", false, raw(200, R"({"offset":0})"), std::nullopt, kTextBadUploadReply},
      {"session: numeric id", false, raw(200, R"({"upload_id":5,"offset":0})"), std::nullopt,
       kTextBadUploadReply},
      {"session: no offset", false, raw(200, R"({"upload_id":"u"})"), std::nullopt,
       kTextBadUploadOffset},
      {"session: negative offset", false, raw(200, R"({"upload_id":"u","offset":-1})"),
       std::nullopt, kTextBadUploadOffset},
      {"session: fractional offset", false, raw(200, R"({"upload_id":"u","offset":1.5})"),
       std::nullopt, kTextBadUploadOffset},
      {"session: offset as text", false, raw(200, R"({"upload_id":"u","offset":"0"})"),
       std::nullopt, kTextBadUploadOffset},
      {"session: offset past the size", false, raw(200, R"({"upload_id":"u","offset":2500001})"),
       std::nullopt, kTextOffsetBeyondSize},
      {"session: huge offset", false,
       raw(200, R"({"upload_id":"u","offset":18446744073709551615})"), std::nullopt,
       kTextOffsetBeyondSize},
      {"session: empty 2xx body", false, raw(200, ""), "waiting_network",
       api::kTextNetworkUnavailable},
      {"session: server error", false, raw(500, R"({"message":"down"})"), "waiting_network",
       "down"},
      {"chunk: one byte short", true, raw(200, R"({"offset":999999})"), std::nullopt,
       kTextOffsetMismatch},
      {"chunk: one byte more", true, raw(200, R"({"offset":1000001})"), std::nullopt,
       kTextOffsetMismatch},
      {"chunk: offset as text", true, raw(200, R"({"offset":"1000000"})"), std::nullopt,
       kTextBadUploadOffset},
      {"chunk: no offset", true, raw(200, R"({})"), std::nullopt, kTextBadUploadOffset},
      {"chunk: empty 2xx body", true, raw(200, ""), "waiting_network",
       api::kTextNetworkUnavailable},
      {"chunk: body not JSON", true, raw(200, "ok"), "waiting_network",
       api::kTextNetworkUnavailable},
      {"chunk: conflict", true, raw(409, R"({"message":"held 5"})"), "waiting_network", "held 5"},
      {"chunk: signed out", true, raw(401, R"({"message":"again"})"), "needs_login", "again"},
      {"chunk: gone", true, raw(410, "gone"), "expired", api::kTextServerFailed},
      {"chunk: too large", true, raw(413, R"({"message":"big"})"), "failed", "big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.set_override([&c](const TestRequest& r) -> std::optional<TestReply> {
      // For a chunk case the session is opened normally, from offset 0, and the first PUT gets the
      // scripted reply.
      const bool hit = c.chunk ? r.method == "PUT" : r.target == "/api/v1/uploads";
      if (hit) return c.reply;
      return std::nullopt;
    });
    auto outbox = outbox_for(server.url());
    auto r = upload(outbox, file_row(outbox, pattern_bytes(2'500'000)));
    if (c.state) {
      expect_status(r, *c.state, c.text);
    } else {
      expect_error(r, c.text);
    }
    // Nothing after the refused reply: no further chunk, no completion.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // If the upload had gone on to complete after a bad chunk, the last request would be a POST,
    // not a PUT.
    EXPECT_EQ(requests.back().method, c.chunk ? "PUT" : "POST");
    EXPECT_LE(server.chunks().size(), 1u);
  }
}

TEST_F(ServerUploadTest, HostileUploadIdsStayOneSegmentOrAreRefused) {
  struct Case {
    std::string id;
    // The chunk's and the completion's targets; none when the id is refused before any use.
    std::optional<std::string> chunk;
    std::optional<std::string> complete;
  };
  // Dots are not percent-encoded, so encoding cannot make "." or ".." harmless as a segment, and
  // they are refused like the empty id. "../items" is allowed because its slash becomes %2F. In
  // "%2e%2e" the percent sign itself is encoded, so decoding once gives back those six characters
  // and not two dots.
  const std::vector<Case> cases = {
      {"..", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a/b", "/api/v1/uploads/a%2Fb?offset=0", "/api/v1/uploads/a%2Fb/complete"},
      {"x?y#z", "/api/v1/uploads/x%3Fy%23z?offset=0", "/api/v1/uploads/x%3Fy%23z/complete"},
      {"../items", "/api/v1/uploads/..%2Fitems?offset=0", "/api/v1/uploads/..%2Fitems/complete"},
      {"%2e%2e", "/api/v1/uploads/%252e%252e?offset=0", "/api/v1/uploads/%252e%252e/complete"},
      {"a b\\c", "/api/v1/uploads/a%20b%5Cc?offset=0", "/api/v1/uploads/a%20b%5Cc/complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ScriptedServer server;
    server.set_upload_id(c.id);
    auto outbox = outbox_for(server.url());
    auto r = upload(outbox, file_row(outbox, "abc"));
    const auto requests = server.requests();
    // The refusal comes after the session's reply and before any chunk, so the session request is
    // the only one in the log.
    if (!c.chunk) {
      expect_error(r, kTextBadUploadReply);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/api/v1/uploads");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The session, one chunk for the three bytes, and the completion.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, *c.chunk);
    EXPECT_EQ(requests[2].target, *c.complete);
  }
}

TEST(UploadIdSegment, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(upload_id_segment("0b9f3c2e-7d41-4a8e-9c57-2f6b1d8e4a03"),
            "0b9f3c2e-7d41-4a8e-9c57-2f6b1d8e4a03");
  EXPECT_EQ(upload_id_segment("AZaz09-_~."), "AZaz09-_~.");
  // Only the exact names "." and ".." are special in a path; three dots are an ordinary segment.
  EXPECT_EQ(upload_id_segment("..."), "...");
  // The three bytes of one UTF-8 character are encoded one by one, with upper-case hex digits.
  EXPECT_EQ(upload_id_segment("\xe4\xb8\x8a/%"), "%E4%B8%8A%2F%25");
  // The explicit length keeps the zero byte and what follows it; without it the view would end
  // after "a".
  EXPECT_EQ(upload_id_segment(std::string_view("a\0b", 3)), "a%00b");
  EXPECT_EQ(upload_id_segment(""), std::nullopt);
  EXPECT_EQ(upload_id_segment("."), std::nullopt);
  EXPECT_EQ(upload_id_segment(".."), std::nullopt);
}

TEST_F(ServerUploadTest, TheItemMustCarryTheTasksTransferId) {
  const std::string transfer = new_uuid_v4();
  struct Case {
    std::string name;
    std::optional<std::string> task_transfer;
    std::optional<std::string> item_transfer;
    bool accepted;
  };
  // The comparison is exact. The same id in capitals is refused, and so is an item without any id
  // when the task has one. When neither side has an id the item is accepted.
  const std::vector<Case> cases = {
      {"same", transfer, transfer, true},
      {"another", transfer, new_uuid_v4(), false},
      {"none returned", transfer, std::nullopt, false},
      {"upper case", transfer, [&] {
         std::string upper = transfer;
         // The cast to unsigned char is required: toupper is undefined for negative values, and
         // plain char may be signed.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }(), false},
      {"none on either side", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.set_item(server_item(c.item_transfer));
    auto outbox = outbox_for(server.url());
    // Text and file tasks get their item from different requests, so the check has to hold on both
    // roads.
    for (bool text : {true, false}) {
      auto row = text ? text_row("hi", c.task_transfer) : file_row(outbox, "abc", c.task_transfer);
      auto r = upload(outbox, row);
      if (c.accepted) {
        EXPECT_TRUE(r) << r.error().text();
      } else {
        expect_error(r, kTextOtherTransferId);
      }
    }
  }
}

TEST_F(ServerUploadTest, AReplyThatIsNotAnItemFailsWithTheReadersError) {
  ScriptedServer server;
  server.set_override([](const TestRequest& r) -> std::optional<TestReply> {
    // The reply is valid JSON with a success status, so the failure comes from reading the item
    // and not from the transport. It has to surface as a plain error without a task state.
    if (r.target == "/api/v1/items") return vessly::test::reply(201, R"({"id":"x"})");
    return std::nullopt;
  });
  auto outbox = outbox_for(server.url());
  auto r = upload(outbox, text_row("hi"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().task_status());
  // Only part of the message is checked, so the test does not depend on which missing field is
  // reported first.
  EXPECT_NE(r.error().text().find("missing field"), std::string::npos) << r.error().text();
}

TEST_F(ServerUploadTest, AMissingOrShortCopyFailsWithTheFileSystemsError) {
  ScriptedServer server;
  auto outbox = outbox_for(server.url());

  auto missing = file_row(outbox, "abc");
  // The row still says three bytes; only the file is gone. The failure must come before a chunk is
  // sent.
  std::filesystem::remove(outbox.root() / "pending" / missing.id);
  expect_error(upload(outbox, missing), "No such file or directory (os error 2)");
  EXPECT_TRUE(server.chunks().empty());

  // The copy ends within its second chunk.
  auto shortened = file_row(outbox, pattern_bytes(1'500'000));
  // The first chunk can be filled. The second wants bytes 1000000 to 2000000, but the file ends at
  // 1500000. The half that is there must not be sent as a shorter chunk, so only one PUT arrives.
  shortened.size_bytes = 2'500'000;
  expect_error(upload(outbox, shortened), "failed to fill whole buffer");
  EXPECT_EQ(server.chunks().size(), 1u);
}

TEST_F(ServerUploadTest, ANextChunkThatCannotBeReadCountsOnlyAfterTheCurrentChunksAnswer) {
  // The copy ends within the second chunk, whose read runs while the first one is answered:
  // the first chunk's own failure comes first, and the read's only when the first went well.
  struct Case {
    std::string name;
    std::optional<TestReply> first_reply;  // none: the protocol's answer
    std::optional<std::string> state;
    std::string text;
  };
  // All three cases have the same unreadable second chunk and differ only in the first one's
  // answer. An offset of 5 does not match the 1000000 bytes sent, so the mismatch is reported and
  // the read error is not.
  const std::vector<Case> cases = {
      {"first chunk answered", std::nullopt, std::nullopt, "failed to fill whole buffer"},
      {"first chunk refused", vessly::test::reply(409, R"({"message":"held 0"})"),
       "waiting_network", "held 0"},
      {"first chunk's offset wrong", vessly::test::reply(200, R"({"offset":5})"), std::nullopt,
       kTextOffsetMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.set_override([&c](const TestRequest& r) -> std::optional<TestReply> {
      // Without a scripted reply this returns none as well, and the server answers the chunk by
      // the protocol.
      if (r.method == "PUT" && c.first_reply) return c.first_reply;
      return std::nullopt;
    });
    auto outbox = outbox_for(server.url());
    auto shortened = file_row(outbox, pattern_bytes(1'500'000));
    shortened.size_bytes = 2'500'000;

    auto r = upload(outbox, shortened);
    if (c.state) {
      expect_status(r, *c.state, c.text);
    } else {
      expect_error(r, c.text);
    }
    // The second chunk is never sent, whichever of the two failures is reported.
    EXPECT_EQ(server.chunks().size(), 1u);
  }
}

TEST_F(ServerUploadTest, NoServerMeansWaitingForTheNetwork) {
  // A port that was just free: nothing listens there.
  std::string base;
  {
    // The server lives only until the end of this block; its address is kept and used after it has
    // gone.
    ScriptedServer gone;
    base = gone.url();
  }
  auto outbox = outbox_for(base);
  // The text fails on its item request and the file on its session request. Both have to end in
  // the same waiting state.
  expect_status(upload(outbox, text_row("hi")), "waiting_network", api::kTextNetworkUnavailable);
  expect_status(upload(outbox, file_row(outbox, "abc")), "waiting_network",
                api::kTextNetworkUnavailable);
}

TEST_F(ServerUploadTest, ACancelledUploadStopsSendingChunks) {
  ScriptedServer server;
  // The second chunk is never answered.
  server.set_override([](const TestRequest& r) -> std::optional<TestReply> {
    // The first chunk, at offset 0, is answered normally. The second starts at 1000000 and leaves
    // the upload waiting for a reply. A third would follow for these 3000000 bytes.
    if (r.method == "PUT" && query_offset(r.target) == 1'000'000) {
      TestReply hang;
      hang.hang = true;
      return hang;
    }
    return std::nullopt;
  });
  auto outbox = outbox_for(server.url());
  auto row = file_row(outbox, pattern_bytes(3'000'000));
  CancellationToken token;
  std::promise<Result<Item>> done;
  auto finished = done.get_future();
  // Spawned instead of run through upload(), which would block this thread until the end and leave
  // no chance to cancel. The completion handler passes the result on through the promise.
  boost::asio::co_spawn(rt_.executor(), upload_to_server(outbox, row, token),
                        [&done](std::exception_ptr, Result<Item> r) { done.set_value(std::move(r)); });
  // Waits until the server has seen the second chunk, so the cancellation meets a request under
  // way and not one that has yet to start.
  ASSERT_TRUE(vessly::test::wait_for([&] { return server.chunks().size() == 2; }));
  // The cancel runs as a coroutine on the runtime, not on the test's thread. The token is a
  // parameter and not a capture: parameters are copied into the coroutine, while captures would
  // live in the temporary lambda.
  rt_.block_on([](CancellationToken t) -> boost::asio::awaitable<void> {
    t.cancel();
    co_return;
  }(token));
  // The wait has a limit, so an upload that ignored the cancellation would fail the test and not
  // hang it.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = finished.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCancelled));
  // Still two: the cancelled upload did not go on to its third chunk.
  EXPECT_EQ(server.chunks().size(), 2u);
}

// ---- Against the local account server ----

class AccountServerUploadTest : public ServerUploadTest {
 protected:
  void SetUp() override {
    // The user has to exist before a session token can be requested for it. Tests in this class
    // pass token_ to outbox_for(), whose default token belongs to the scripted server.
    server_.create_user("alice", "secret-password");
    token_ = server_.session_token("alice");
  }

  json uploads() const { return server_.control("GET", "/uploads"); }

  vessly::test::AccountServer server_;
  std::string token_;
};

TEST_F(AccountServerUploadTest, AFileArrivesWholeAsATemporaryItem) {
  auto outbox = outbox_for(server_.base_url(), token_);
  const std::string bytes = pattern_bytes(2'500'000);
  const std::string transfer = new_uuid_v4();
  auto row = file_row(outbox, bytes, transfer, true);
  // The row's kind stays "file", but the item is expected back as "image", so the kind follows the
  // MIME type that was sent.
  row.mime = "image/png";

  auto item = upload(outbox, row);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->transfer_id, transfer);
  EXPECT_EQ(item->kind, "image");
  EXPECT_EQ(item->size_bytes, 2'500'000);
  // An expiry time shows that the server took the item as temporary.
  EXPECT_TRUE(item->expires_at);
  ASSERT_TRUE(item->blob_id);
  // Compares what the server stored on disk, so lost, repeated or reordered chunks would show even
  // if the size were right. A mismatch prints two short digests, not megabytes of data.
  EXPECT_EQ(sha256_hex(vessly::test::read_file(server_.state_dir() / "blobs" / *item->blob_id)),
            sha256_hex(bytes));

  // The same task again finds the finished session and gets the same item back.
  auto again = upload(outbox, row);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, item->id);
  ASSERT_EQ(uploads().size(), 1u);
  // Two full chunks and one of 500000 bytes, all from the first run. The repeat opened no second
  // session and added no chunk.
  EXPECT_EQ(uploads()[0]["chunks"].size(), 3u);
}

TEST_F(AccountServerUploadTest, HostileUploadIdsReachOnlyTheChunkRoute) {
  for (const std::string id : {"a/b", "x?y#z", "../../auth/logout"}) {
    SCOPED_TRACE(id);
    // Empties the request log, so the count below covers this id alone.
    server_.control("DELETE", "/requests");
    // The scripted fault answers the session request with the hostile id and offset 0. The server
    // therefore holds no such upload, and the chunk that follows has to fail.
    json fault = json::object();
    fault["path"] = "/uploads";
    fault["method"] = "POST";
    fault["status"] = 200;
    fault["body"] = json{{"upload_id", id}, {"offset", 0}};
    server_.control("POST", "/faults", fault);

    auto outbox = outbox_for(server_.base_url(), token_);
    auto r = upload(outbox, file_row(outbox, "abc"));
    // The chunk route itself answered: it knows no upload of that id.
    expect_status(r, "failed", "上传不存在");

    json log = json::array();
    for (const auto& entry : server_.control("GET", "/requests")) {
      // Leaves out requests outside the API, such as this test's own control calls.
      if (entry["path"].get<std::string>().rfind("/api/v1/", 0) == 0) log.push_back(entry);
    }
    // The session request and one chunk; no completion follows the refusal.
    ASSERT_EQ(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[1]["method"], "PUT");
    // The log shows the id in its decoded form, slashes included, and the question mark of "x?y#z"
    // is part of the path, not the start of the query. The whole id thus arrived as a single
    // segment.
    EXPECT_EQ(log[1]["path"], "/api/v1/uploads/" + id);
    EXPECT_EQ(log[1]["query"], "offset=0");
    EXPECT_EQ(log[1]["status"], 404);
  }
  // The session was never touched.
  EXPECT_EQ(server_.api("GET", "/auth/me", token_).status, 200);
}

}  // namespace
}  // namespace vessly::outbox

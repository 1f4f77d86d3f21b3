// Saves of items relayed through the account server: the confirmation against the local
// account server (saved, expired by the clock or by the server, unconfirmed while the server
// cannot answer, a still temporary answer), ids that cannot stand in a path, the list of
// unconfirmed controls, and the resume that confirms them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/path_segment.hpp"
#include "core/saves/permanent_saves.hpp"
#include "tests/saves/saves_fixture.hpp"

namespace vessly::test {
namespace {

using ServerSavesTest = SavesTest;

// Both parameters are taken by value, so the coroutine frame keeps its own copies; a reference
// could dangle once the caller's expression has ended. cache_server_item() takes a list, hence the
// vector of one.
awaitable<Result<void>> cache_on(std::shared_ptr<Coordinator> coordinator, Item item) {
  std::vector<Item> items;
  items.push_back(std::move(item));
  co_return co_await coordinator->cache_server_item(std::move(items));
}

// The item goes through its whole life here: cached locally, confirmed with the server, then
// stored as a saved result while its temporary traces go. The second half repeats the confirm to
// show that it is idempotent.
TEST_F(ServerSavesTest, ConfirmingSavesTheItemAndRetiresEveryTemporaryCopy) {
  const Item item = server_text("keep me");
  ASSERT_TRUE(item.transfer_id);
  ASSERT_TRUE(run(cache_on(coordinator_, item)));
  // The relayed text has a local copy and a cache row.
  ASSERT_EQ(transfer_state(*item.transfer_id)[0], "completed");
  const std::string request = record_control(item);
  // Counting starts after the caching and the recording and before the confirm, so the count of 1
  // below belongs to the confirm.
  auto changes = watch();

  auto confirmed = confirm(request);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->state, "saved");
  EXPECT_EQ(confirmed->message, "已保存到服务器");
  ASSERT_TRUE(confirmed->item);
  EXPECT_EQ(confirmed->item->id, item.id);
  EXPECT_FALSE(confirmed->item->expires_at);

  // The pair is the control's state and its error; an SQL null shows up as the text "NULL".
  EXPECT_EQ(control_state(request), (std::vector<std::string>{"saved", "NULL"}));
  // The stored raw JSON has to equal what write_item_json() makes of the returned item, byte for
  // byte, as one row with one column.
  EXPECT_EQ(control("SELECT raw FROM saved_results WHERE transfer_id=?",
                    {db::Value(*item.transfer_id)}),
            (Rows{{write_item_json(*confirmed->item)}}));
  EXPECT_TRUE(control("SELECT id FROM server_items").empty());
  EXPECT_EQ(transfer_state(*item.transfer_id)[0], "saved");
  // Comparing whole lists proves exactly one request to each route: a GET that asks about the
  // request id, and a POST that asks for the save.
  EXPECT_EQ(requests_to("/saves/" + request),
            (std::vector<std::string>{"GET /api/v1/saves/" + request}));
  EXPECT_EQ(requests_to("/items/" + item.id + "/save"),
            (std::vector<std::string>{"POST /api/v1/items/" + item.id + "/save"}));
  // Settling first gives a surplus notification the time to arrive; read at once, the counter
  // could miss it.
  settle();
  EXPECT_EQ(changes->load(), 1);

  // Confirmed again, the server already knows the request: nothing changes, nothing is fired.
  auto again = confirm(request);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->state, "saved");
  // The POST count is still 1 after two confirms, so the second one was decided by the GET alone.
  EXPECT_EQ(requests_to("/items/" + item.id + "/save").size(), 1u);
  settle();
  EXPECT_EQ(changes->load(), 1);
}

// With an expiry one second in the past the server is still asked once, because the save may have
// gone through earlier. Only its "not done" lets the clock decide, and then no POST follows.
TEST_F(ServerSavesTest, ANotDoneRequestAfterTheItemsExpiryIsExpiredWithoutAskingForTheSave) {
  const Item item = server_text();
  const std::string request = record_control(item, now() - 1);

  auto confirmed = confirm(request);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(code_of(confirmed.error()), "EXPIRED");
  EXPECT_EQ(control_state(request),
            (std::vector<std::string>{"expired", "临时内容已过期，未确认保存"}));
  EXPECT_EQ(requests_to("/saves/" + request).size(), 1u);
  EXPECT_TRUE(requests_to("/items/" + item.id).empty());
}

// The control is recorded without a past expiry, so the local clock would still allow the save;
// status 410 on either of the two requests is enough to expire it.
TEST_F(ServerSavesTest, AGoneAnswerCountsAsExpiredWhateverTheClockSays) {
  const Item item = server_text();
  const std::string request = record_control(item);
  for (const char* path : {"/saves/", "/items/"}) {
    SCOPED_TRACE(path);
    // The first round leaves the control expired. Putting it back to unconfirmed lets the second
    // round start from the same state with the same request id.
    control_sql("UPDATE save_controls SET state='unconfirmed',error=NULL");
    if (std::string(path) == "/saves/") {
      inject("GET", "/saves/" + request, 410, {{"message", "gone"}});
    } else {
      // The GET is left alone in this round: the server answers that nothing is saved yet, and the
      // exchange gets as far as the POST where the fault waits.
      inject("POST", "/items/" + item.id + "/save", 410, {{"message", "gone"}});
    }
    auto confirmed = confirm(request);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(code_of(confirmed.error()), "EXPIRED");
    EXPECT_EQ(control_state(request)[0], "expired");
  }
}

// A failed exchange is not an error to the caller: confirm() succeeds with the state "unconfirmed"
// and a fixed message. The particular reason is found only in the control's row.
TEST_F(ServerSavesTest, AFailedExchangeIsRecordedAndReportedAsUnconfirmed) {
  const Item item = server_text();
  const std::string request = record_control(item);

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string recorded;
  };
  // The order of the rows relies on each fault being used up by one request. Were the 503 on the
  // GET still in force in the second round, the POST with its 500 would never be reached.
  const std::vector<Case> cases = {
      {"GET", "/saves/" + request, 503, "busy for a moment"},
      {"POST", "/items/" + item.id + "/save", 500, "发送失败，请检查服务器状态"},
      {"GET", "/saves/" + request, 200, "网络不可用，恢复后自动重试"},  // a body that is no JSON
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    // The unparsable body goes to the server's fault route directly as raw_body, since inject() is
    // handed JSON bodies. Even with status 200 such an answer is recorded as a network failure.
    if (c.status == 200) {
      server_->control("POST", "/faults",
                       {{"method", c.method}, {"path", c.path}, {"status", 200},
                        {"raw_body", "not json"}});
    } else if (c.status == 503) {
      // Here c.recorded plays two parts: it is the message the server sends and the text expected
      // in the row, so a server's own message is kept word for word.
      inject(c.method, c.path, c.status, {{"message", c.recorded}});
    } else {
      // An empty object carries no message, so the row gets the fixed text for a failed request
      // instead.
      inject(c.method, c.path, c.status, nlohmann::json::object());
    }
    auto confirmed = confirm(request);
    ASSERT_TRUE(confirmed) << confirmed.error().text();
    EXPECT_EQ(confirmed->state, "unconfirmed");
    EXPECT_EQ(confirmed->message, "需联网确认保存，临时内容仍可能过期");
    EXPECT_FALSE(confirmed->item);
    EXPECT_EQ(control_state(request), (std::vector<std::string>{"unconfirmed", c.recorded}));
  }
}

TEST_F(ServerSavesTest, AnOfflineServerLeavesTheControlUnconfirmedWithTheNetworkText) {
  const Item item = server_text();
  // The same account's runtime on an address where nothing listens.
  outbox_ = outbox::Outbox();
  // Both handles the fixture holds on the old runtime are dropped before open() starts the same
  // account again on the dead address.
  coordinator_.reset();
  open("http://127.0.0.1:1");
  const std::string request = record_control(item);

  auto confirmed = confirm(request);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->state, "unconfirmed");
  EXPECT_EQ(control_state(request),
            (std::vector<std::string>{"unconfirmed", "网络不可用，恢复后自动重试"}));
}

// A 200 is not enough to count as saved. The injected answer is the relayed item itself, still
// temporary, and it is refused. Unlike a failed exchange, this leaves the error column null as
// well.
TEST_F(ServerSavesTest, AStillTemporaryAnswerIsRefusedAndChangesNothing) {
  const Item item = server_text();
  const std::string request = record_control(item);
  inject("POST", "/items/" + item.id + "/save", 200, item_to_value(item));

  auto confirmed = confirm(request);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().text(), "server did not confirm permanent save");
  EXPECT_EQ(control_state(request), (std::vector<std::string>{"unconfirmed", "NULL"}));
  EXPECT_TRUE(control("SELECT transfer_id FROM saved_results").empty());
}

// An id of ".." would step out of /items/ if it were put into the path, so it has to be refused
// before the first request, the harmless GET included.
TEST_F(ServerSavesTest, IdsThatCannotStandInAPathAreRefusedBeforeAnyRequest) {
  Item hostile = server_text();
  hostile.id = "..";
  const std::string request = record_control(hostile);
  // Emptying the request log drops what the setup sent; without it the check for no requests at
  // all could not hold.
  server_->control("DELETE", "/requests");

  auto confirmed = confirm(request);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().text(), "内容编号无效");
  EXPECT_TRUE(requests_to("/").empty());
  EXPECT_EQ(control_state(request), (std::vector<std::string>{"unconfirmed", "NULL"}));

  // A well-formed id without a recorded control is a different failure, NOT_FOUND.
  auto unknown = confirm(new_uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(code_of(unknown.error()), "NOT_FOUND");
}

// Unencoded, the path items/a/../../auth/logout/save could be normalised to auth/logout/save.
// Encoded, the id is the single segment a%2F..%2F..%2Fauth%2Flogout, which names no item, so the
// control stays unconfirmed.
TEST_F(ServerSavesTest, AnItemIdIsSentAsOneEncodedSegment) {
  Item odd = server_text();
  odd.id = "a/../../auth/logout";
  const std::string request = record_control(odd);
  server_->control("DELETE", "/requests");

  auto confirmed = confirm(request);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->state, "unconfirmed");
  // The server saw one item route, never the logout; the session still works.
  EXPECT_TRUE(requests_to("/auth/").empty());
  EXPECT_EQ(server_->api("GET", "/auth/me", token_).status, 200);
}

// A percent sign is encoded too, so "%2e%2e" becomes "%252e%252e" and decodes once to the original
// text, not to "..". Three dots are an ordinary name and pass. The explicit length 3 keeps the NUL
// byte, which a plain literal would end at.
TEST(PathSegment, EncodesEverythingButUnreservedBytesAndRefusesDotSegments) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0b9f3c2e-7d41-4a8e-9c57-2f6b1d8e4a03", "0b9f3c2e-7d41-4a8e-9c57-2f6b1d8e4a03"},
      {"AZaz09-_~.", "AZaz09-_~."},
      {"...", "..."},
      {"a/b", "a%2Fb"},
      {"%2e%2e", "%252e%252e"},
      {"a b?c#d\\e", "a%20b%3Fc%23d%5Ce"},
      {"\xe4\xb8\x8a", "%E4%B8%8A"},
      {std::string("a\0b", 3), "a%00b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [id, segment] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(api::path_segment(id), segment);
  }
}

// The saved control sits between the two unconfirmed ones, so the result shows both the filter and
// the order.
TEST_F(ServerSavesTest, ListsOnlyUnconfirmedControlsInTheOrderTheyWereRecorded) {
  const std::string first = record_control(server_text("one"));
  const std::string done = record_control(server_text("two"));
  const std::string second = record_control(server_text("three"));
  control_sql("UPDATE save_controls SET state='saved' WHERE request_id=?", {db::Value(done)});

  auto listed = run(unconfirmed_on(coordinator_));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].request_id, first);
  EXPECT_EQ((*listed)[1].request_id, second);
  EXPECT_EQ((*listed)[0].state, "unconfirmed");
  EXPECT_FALSE((*listed)[0].error);
}

// The expired control is recorded first, so its failure comes before the one that can be saved.
TEST_F(ServerSavesTest, ResumeConfirmsEveryUnconfirmedControlAndGoesOnPastFailures) {
  const Item expired = server_text("too late");
  const Item kept = server_text("in time");
  const std::string late = record_control(expired, now() - 5);
  const std::string in_time = record_control(kept);
  const std::string cancelled = record_control(server_text("cancelled"));
  control_sql("UPDATE save_controls SET state='cancelled' WHERE request_id=?",
              {db::Value(cancelled)});

  // The resume as a whole succeeds although one of its controls ended as expired.
  ASSERT_TRUE(resume());
  EXPECT_EQ(control_state(late)[0], "expired");
  EXPECT_EQ(control_state(in_time), (std::vector<std::string>{"saved", "NULL"}));
  EXPECT_EQ(control_state(cancelled)[0], "cancelled");
  // A cancelled control is skipped entirely: the server is not even asked about it.
  EXPECT_TRUE(requests_to("/saves/" + cancelled).empty());
}

}  // namespace
}  // namespace vessly::test

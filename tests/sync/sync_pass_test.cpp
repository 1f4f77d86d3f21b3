// One sync pass against a scripted server: which requests it sends and with what wait, which
// items it fetches, the cursor rules, the cap of requests, the strict reading of replies, the
// failures of item fetches, the sync lock and an abandoned long poll.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/mutex.hpp"
#include "core/records/item.hpp"
#include "core/sync/sync_pass.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The prefix includes the question mark, so what follows it in a request target is exactly the
// query that on_events and the fallback work with.
constexpr const char* kEventsPrefix = "/api/v1/events?";
constexpr const char* kItemsPrefix = "/api/v1/items/";

// Equal ids give equal items, so a test can script an item and later compare the fetched one with
// a second call.
Item relayed_item(const std::string& id) {
  Item item;
  item.id = id;
  item.kind = "text";
  item.title = "hello";
  item.text = "hello";
  item.size_bytes = 5;
  item.version = 1;
  item.created_at = 1'700'000'000;
  item.updated_at = 1'700'000'000;
  item.transfer_id = id;
  item.expires_at = 4'000'000'000;
  return item;
}

// A server that answers event requests by their exact query and item fetches by their exact
// path; anything unscripted is a 404.
class ScriptedServer {
 public:
  ScriptedServer() : server_([this](const TestRequest& request) { return answer(request); }) {}

  // A later script for the same target replaces the earlier one. The table-driven tests rely on
  // this when they reuse one query with a new reply per case.
  void on(const std::string& target, TestReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  void on_events(const std::string& query, const json& body) {
    on(kEventsPrefix + query, json_reply(200, body));
  }
  void on_item(const std::string& segment, const Item& item) {
    on(kItemsPrefix + segment, json_reply(200, item_to_value(item)));
  }
  // Every event request that no script names gets this answer, built from its query.
  void on_any_events(std::function<TestReply(const std::string& query)> fallback) {
    std::lock_guard lock(mutex_);
    events_fallback_ = std::move(fallback);
  }

  // Targets are listed for the whole life of the server, including requests that got a 404, so an
  // unexpected request shows up in a comparison.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  const TestHttpServer& http() const { return server_; }
  std::string url() const { return server_.url(); }

 private:
  TestReply answer(const TestRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(request.target);
    // An exact script wins over the fallback, so a test can answer one query specially and leave
    // the rest to the fallback.
    if (it != replies_.end()) return it->second;
    const std::string prefix = kEventsPrefix;
    if (events_fallback_ && request.target.rfind(prefix, 0) == 0) {
      // The fallback runs with mutex_ held, and the mutex is not recursive: a fallback that calls
      // on() or on_events() would deadlock.
      return events_fallback_(request.target.substr(prefix.size()));
    }
    return json_reply(404, json{{"message", "not here"}});
  }

  mutable std::mutex mutex_;
  std::map<std::string, TestReply> replies_;
  std::function<TestReply(const std::string&)> events_fallback_;
  // Declared last, so the mutex and the scripts exist before the server can call answer(), and the
  // server is destroyed before they are.
  TestHttpServer server_;
};

class SyncPassTest : public SyncStateFixture {
 protected:
  api::ServerSession session() { return session_for(server_.url()); }
  ScriptedServer server_;
};

// ---- Reading replies ----

TEST(BatchReader, ReadsObjectAndArrayFormsAndSkipsUnknownMembers) {
  // The second event has the kind "gone" and an empty origin. The reader must hand both on as they
  // are instead of refusing a kind it does not know.
  const sync::Batch expected{
      {sync::Event{7, "a", "created", "d1"}, sync::Event{9, "b", "gone", ""}}, 9, true};
  // The same batch in three spellings: objects with members out of order and extra ones, arrays
  // read by position, and a mix in which one event is an array and the next an object. The last
  // text also ends in a space, which must be accepted.
  const std::vector<std::string> texts = {
      R"({"events":[{"cursor":7,"item_id":"a","kind":"created","origin_device_id":"d1"},)"
      R"({"origin_device_id":"","kind":"gone","item_id":"b","cursor":9,"extra":[1,{"x":null}]}],)"
      R"("cursor":9,"has_more":true,"server":"v2"})",
      R"([[[7,"a","created","d1"],[9,"b","gone",""]],9,true])",
      R"({"has_more":true,"cursor":9,"events":[[7,"a","created","d1"],{"cursor":9,"item_id":"b","kind":"gone","origin_device_id":""}]} )",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto batch = sync::parse_batch(text);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(*batch, expected);
    // The reader for already parsed JSON must agree with the text reader on every accepted form.
    auto from_value = sync::batch_from_value(json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, expected);
  }
  // The lowest signed 64-bit value must come through exactly, so negative cursors are accepted by
  // the reader. Whether a cursor may go back is decided by the pass.
  const std::string extremes = R"({"events":[],"cursor":-9223372036854775808,"has_more":false})";
  auto low = sync::parse_batch(extremes);
  ASSERT_TRUE(low) << low.error().text();
  EXPECT_EQ(low->cursor, std::numeric_limits<std::int64_t>::min());
}

TEST(BatchReader, RefusesAnythingButAWholeBatch) {
  // A valid event by itself, used below without its enclosing array, so that case fails for the
  // missing array and not for the event.
  const std::string event = R"({"cursor":1,"item_id":"a","kind":"created","origin_device_id":"d"})";
  // The two oversized cursors differ in kind: 9223372036854775808 is 2^63 and still fits an
  // unsigned 64-bit integer, while 18446744073709551616 is 2^64 and fits neither. A reader that
  // checks just one of these limits would let the other through or wrap it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no has_more", R"({"events":[],"cursor":1})"},
      {"has_more null", R"({"events":[],"cursor":1,"has_more":null})"},
      {"events null", R"({"events":null,"cursor":1,"has_more":false})"},
      {"cursor as text", R"({"events":[],"cursor":"1","has_more":false})"},
      {"cursor with a fraction", R"({"events":[],"cursor":1.5,"has_more":false})"},
      {"cursor beyond i64", R"({"events":[],"cursor":9223372036854775808,"has_more":false})"},
      {"cursor beyond u64", R"({"events":[],"cursor":18446744073709551616,"has_more":false})"},
      {"has_more as number", R"({"events":[],"cursor":1,"has_more":1})"},
      {"cursor twice", R"({"events":[],"cursor":1,"cursor":2,"has_more":false})"},
      {"origin null",
       R"({"events":[{"cursor":1,"item_id":"a","kind":"created","origin_device_id":null}],"cursor":1,"has_more":false})"},
      {"event without kind",
       R"({"events":[{"cursor":1,"item_id":"a","origin_device_id":"d"}],"cursor":1,"has_more":false})"},
      {"item id as number",
       R"({"events":[{"cursor":1,"item_id":5,"kind":"created","origin_device_id":"d"}],"cursor":1,"has_more":false})"},
      {"event member twice",
       R"({"events":[{"cursor":1,"item_id":"a","item_id":"b","kind":"created","origin_device_id":"d"}],"cursor":1,"has_more":false})"},
      {"event array of three", R"({"events":[[1,"a","created"]],"cursor":1,"has_more":false})"},
      {"event array of five",
       R"({"events":[[1,"a","created","d","x"]],"cursor":1,"has_more":false})"},
      {"batch array of two", R"([[],1])"},
      {"batch array of four", R"([[],1,false,0])"},
      {"events not an array", "{\"events\":" + event + R"(,"cursor":1,"has_more":false})"},
      {"trailing text", R"({"events":[],"cursor":1,"has_more":false} x)"},
      {"not an object", R"("events")"},
      {"null", "null"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Only the text reader is asked here. json::parse keeps a single value for a repeated member,
    // so the "twice" cases could not be seen in a parsed value.
    EXPECT_FALSE(sync::parse_batch(text));
  }
}

// ---- Requests and waits ----

TEST_F(SyncPassTest, FirstPassReadsFromZeroAtOnceFetchesNothingAndStoresTheCursor) {
  // With no cursor stored the pass asks after=0 and does not wait. The has_more flag makes it ask
  // again from the reply's cursor, 11.
  server_.on_events("after=0&wait=0",
                    batch_value({event_value(10, "item-a", "created", "other-device"),
                                 event_value(11, "item-b", "deleted", "other-device")},
                                11, true));
  // The last event has cursor 14 but the reply says 20. The pass must store 20, since the reply's
  // own cursor is the position to resume from.
  server_.on_events("after=11&wait=0",
                    batch_value({event_value(12, "item-c", "expired", ""),
                                 event_value(13, "item-b", "purged", ""),
                                 event_value(14, "item-d", "updated", "other-device")},
                                20));
  // Scripted although no fetch is expected, so a wrong fetch would succeed and appear in both the
  // targets and the fetched items.
  server_.on_item("item-a", relayed_item("item-a"));

  auto outcome = pass(session());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/api/v1/events?after=0&wait=0",
                                                         "/api/v1/events?after=11&wait=0"}));
  EXPECT_TRUE(outcome->fetched_items.empty());
  // Deleted, expired and purged all ask for removal, while created and updated do not. item-b is
  // named twice because it was deleted in one reply and purged in the next: the list keeps event
  // order and duplicates.
  EXPECT_EQ(outcome->items_to_delete, (std::vector<std::string>{"item-b", "item-c", "item-b"}));
  EXPECT_TRUE(outcome->had_events);
  EXPECT_EQ(outcome->cursor, 20);
  EXPECT_EQ(cursor(), 20);

  // The next pass resumes the stored cursor with a long poll; an empty reply stores it again.
  server_.on_events("after=20&wait=25", batch_value({}, 20));
  auto next = pass(session());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(server_.targets().back(), "/api/v1/events?after=20&wait=25");
  EXPECT_FALSE(next->had_events);
  EXPECT_TRUE(next->items_to_delete.empty());
  EXPECT_EQ(cursor(), 20);
}

TEST_F(SyncPassTest, ResumedPassLongPollsOnceAndFetchesWhatOtherDevicesCreated) {
  set_cursor(5);
  // Only the first request of a resumed pass waits. Because has_more is true, the follow-up below
  // uses wait=0 from cursor 8.
  server_.on_events("after=5&wait=25",
                    batch_value({event_value(6, "item-1", "created", "other-device"),
                                 event_value(7, "item-2", "created", "own-device"),
                                 event_value(8, "item-3", "created", "third-device")},
                                8, true));
  server_.on_events("after=8&wait=0", batch_value({}, 8));
  server_.on_item("item-1", relayed_item("item-1"));
  // Served like the others, so if item-2 is missing from the result the pass chose not to ask for
  // it; its origin equals the pass's own device id.
  server_.on_item("item-2", relayed_item("item-2"));
  server_.on_item("item-3", relayed_item("item-3"));

  auto outcome = pass(session());
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The order matters as well as the set: the items of one reply are fetched before the next event
  // request goes out.
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{"/api/v1/events?after=5&wait=25", "/api/v1/items/item-1",
                                      "/api/v1/items/item-3", "/api/v1/events?after=8&wait=0"}));
  EXPECT_EQ(outcome->fetched_items,
            (std::vector<Item>{relayed_item("item-1"), relayed_item("item-3")}));
  EXPECT_EQ(cursor(), 8);
}

TEST_F(SyncPassTest, FetchesACreationOnlyWithNotificationsOnAndFromAnotherDevice) {
  struct Case {
    const char* what;
    bool notifications;
    std::string own;
    std::string origin;
    bool fetched;
  };
  // Origin and own id are compared exactly. Two empty ids are equal, so that creation counts as
  // the device's own, while OWN-DEVICE differs from own-device and is fetched.
  const std::vector<Case> cases = {
      {"another device", true, "own-device", "other-device", true},
      {"notifications off", false, "own-device", "other-device", false},
      {"this device", true, "own-device", "own-device", false},
      {"no own id, no origin", true, "", "", false},
      {"no own id, some origin", true, "", "other-device", true},
      {"origin differs only in case", true, "own-device", "OWN-DEVICE", true},
  };
  server_.on_item("item-1", relayed_item("item-1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case moved the stored cursor to 6, so it is put back to 5 to make the same
    // query match again.
    set_cursor(5);
    server_.on_events("after=5&wait=25",
                      batch_value({event_value(6, "item-1", "created", c.origin)}, 6));
    // The server's request list grows across the cases, so the count is taken as a difference: two
    // requests mean the events and the item, one means the events alone.
    const std::size_t before = server_.targets().size();
    auto outcome = pass(session(), c.notifications, c.own);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->fetched_items.size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(server_.targets().size() - before, c.fetched ? 2u : 1u);
    EXPECT_TRUE(outcome->had_events);
    // A creation that is not fetched still moves the cursor, so it is not offered again to a later
    // pass.
    EXPECT_EQ(cursor(), 6);
  }
}

TEST_F(SyncPassTest, StopsAfterAHundredRequestsAndStoresTheHundredthCursor) {
  set_cursor(1000);
  // The number starts at index 6, after "after=", and ends before the ampersand: in
  // "after=1000&wait=25" that is at index 10, so four characters are read. The reply always
  // advances by one and claims more, so nothing but the request cap can end the pass.
  server_.on_any_events([](const std::string& query) {
    // "after=N&wait=W"
    const std::int64_t after = std::stoll(query.substr(6, query.find('&') - 6));
    return json_reply(200,
                      batch_value({event_value(after + 1, "x", "updated", "d")}, after + 1, true));
  });
  auto outcome = pass(session());
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto targets = server_.targets();
  ASSERT_EQ(targets.size(), 100u);
  EXPECT_EQ(targets.front(), "/api/v1/events?after=1000&wait=25");
  EXPECT_EQ(targets[1], "/api/v1/events?after=1001&wait=0");
  EXPECT_EQ(targets.back(), "/api/v1/events?after=1099&wait=0");
  // Each of the 100 replies advances the cursor by one, from 1000 to 1100. Reaching the cap counts
  // as success, so the progress is stored and not dropped.
  EXPECT_EQ(outcome->cursor, 1100);
  EXPECT_EQ(cursor(), 1100);

  // The next pass carries on from there.
  auto next = pass(session());
  ASSERT_TRUE(next) << next.error().text();
  // Index 100 is the first request of the second pass, since the first pass used indexes 0 to 99.
  // It long polls again because it opens a pass.
  EXPECT_EQ(server_.targets()[100], "/api/v1/events?after=1100&wait=25");
}

// ---- Cursor rules ----

TEST_F(SyncPassTest, AppliesTheCursorRules) {
  struct Case {
    const char* what;
    json first;                  // reply to after=5
    std::optional<json> second;  // reply to the request after the first reply's cursor
    std::optional<std::string> error;
    std::int64_t stored;
  };
  // Event cursors are checked against the cursor the request was made with, not against each
  // other: 9 then 7 passes because both exceed 5. The reply's cursor is held only to that same
  // starting point, so 6 is accepted and stored beside an event at 9. An event at 5 is refused
  // even though its reply advances to 6.
  const std::vector<Case> cases = {
      {"reply cursor equal to the current one", batch_value({}, 5), std::nullopt, std::nullopt, 5},
      {"event cursor equal to the current one",
       batch_value({event_value(5, "a", "deleted", "")}, 6), std::nullopt,
       sync::kTextCursorNotAdvancing, 5},
      {"event cursor below the current one", batch_value({event_value(3, "a", "deleted", "")}, 6),
       std::nullopt, sync::kTextCursorNotAdvancing, 5},
      {"reply cursor going back", batch_value({}, 4), std::nullopt, sync::kTextCursorWentBack, 5},
      {"events of one reply out of order",
       batch_value({event_value(9, "a", "deleted", ""), event_value(7, "b", "deleted", "")}, 9),
       std::nullopt, std::nullopt, 9},
      {"reply cursor below its own events", batch_value({event_value(9, "a", "deleted", "")}, 6),
       std::nullopt, std::nullopt, 6},
      {"second reply going back drops the first",
       batch_value({event_value(8, "a", "deleted", "")}, 8, true), batch_value({}, 7),
       sync::kTextCursorWentBack, 5},
      {"second reply repeating an event drops the first",
       batch_value({event_value(8, "a", "deleted", "")}, 8, true),
       batch_value({event_value(8, "a", "deleted", "")}, 8), sync::kTextCursorNotAdvancing, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cursor(5);
    server_.on_events("after=5&wait=25", c.first);
    // The follow-up query is derived from the first reply: a first cursor of 8 is asked for as
    // after=8&wait=0.
    if (c.second) {
      server_.on_events(fmt::format("after={}&wait=0", c.first["cursor"].get<std::int64_t>()),
                        *c.second);
    }
    auto outcome = pass(session());
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), *c.error);
      // A broken cursor rule carries no task status, which sets it apart from the login and
      // network failures tested further down.
      EXPECT_FALSE(outcome.error().task_status());
    } else {
      ASSERT_TRUE(outcome) << outcome.error().text();
    }
    // In the two-reply cases the first reply alone was valid and reached 8, yet 5 must remain: the
    // cursor is stored for a whole successful pass, not reply by reply.
    EXPECT_EQ(cursor(), c.stored);
  }
}

// ---- Replies that do not read, and failed exchanges ----

TEST_F(SyncPassTest, AReplyThatDoesNotReadFailsThePassAndKeepsTheCursor) {
  // Where these replies carry a cursor it is 9, above the stored 5, so a pass that stored it
  // despite the unreadable reply would be caught.
  const std::vector<std::pair<const char*, TestReply>> cases = {
      {"no has_more", reply(200, R"({"events":[],"cursor":9})")},
      {"origin null",
       reply(
           200,
           R"({"events":[{"cursor":9,"item_id":"a","kind":"deleted","origin_device_id":null}],"cursor":9,"has_more":false})")},
      {"cursor given twice", reply(200, R"({"events":[],"cursor":9,"cursor":9,"has_more":false})")},
      {"event as an array of three",
       reply(200, R"({"events":[[9,"a","deleted"]],"cursor":9,"has_more":false})")},
      {"not JSON", reply(200, "<html>")},
      {"no content", reply(204)},
      {"an array", reply(200, "[]")},
  };
  for (const auto& [what, answer] : cases) {
    SCOPED_TRACE(what);
    set_cursor(5);
    // Uses on() directly because on_events() wraps a JSON body in a 200 reply, and these cases
    // need raw text or another status.
    server_.on(std::string(kEventsPrefix) + "after=5&wait=25", answer);
    auto outcome = pass(session());
    EXPECT_FALSE(outcome);
    EXPECT_EQ(cursor(), 5);
  }
}

TEST_F(SyncPassTest, AFailedEventRequestCarriesItsTaskStatus) {
  // The status decides the task state, while the server's message passes unchanged into the error
  // text. The Chinese messages also check that UTF-8 survives the way there.
  const std::vector<std::tuple<int, const char*, const char*>> cases = {
      {401, "needs_login", "登录已失效"},
      {503, "waiting_network", "稍后再试"},
      {400, "failed", "请求无效"},
  };
  for (const auto& [status, state, message] : cases) {
    SCOPED_TRACE(status);
    set_cursor(5);
    server_.on(std::string(kEventsPrefix) + "after=5&wait=25",
               json_reply(status, json{{"message", message}}));
    auto outcome = pass(session());
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().task_status());
    EXPECT_EQ(outcome.error().task_status()->state, state);
    EXPECT_EQ(outcome.error().text(), message);
    EXPECT_EQ(cursor(), 5);
  }

  // Nobody listening: the network is not there.
  auto unreachable = pass(session_for("http://127.0.0.1:9"));
  ASSERT_FALSE(unreachable);
  ASSERT_TRUE(unreachable.error().task_status());
  // A refused connection ends in the same state as a 503 reply, although no HTTP status was
  // received.
  EXPECT_EQ(unreachable.error().task_status()->state, "waiting_network");
}

TEST_F(SyncPassTest, AnItemFetchThatFailsSkipsTheEventOnlyWhenTheItemIsGone) {
  struct Case {
    const char* what;
    TestReply answer;
    bool passes;
    // Left empty for "not an item": there the test checks that the pass fails and makes no claim
    // about a task state.
    std::optional<std::string> state;  // of the pass's error
  };
  // 404 and 410 say the item is gone for good, so its event can be passed over. The other answers
  // may hide an item that still exists, and skipping it would lose it.
  const std::vector<Case> cases = {
      {"404", json_reply(404, json{{"message", "内容不存在"}}), true, std::nullopt},
      {"410", json_reply(410, json{{"message", "内容已过期"}}), true, std::nullopt},
      {"401", json_reply(401, json{{"message", "登录已失效"}}), false, "needs_login"},
      {"503", json_reply(503, json{{"message", "忙"}}), false, "waiting_network"},
      {"not an item", json_reply(200, json{{"id", 1}}), false, std::nullopt},
  };
  server_.on_item("item-ok", relayed_item("item-ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cursor(5);
    server_.on(std::string(kItemsPrefix) + "item-bad", c.answer);
    // The bad item comes first, so a passing case proves that the pass goes on to item-ok after
    // the skip.
    server_.on_events("after=5&wait=25",
                      batch_value({event_value(6, "item-bad", "created", "other-device"),
                                   event_value(7, "item-ok", "created", "other-device")},
                                  7));
    auto outcome = pass(session());
    if (c.passes) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->fetched_items, (std::vector<Item>{relayed_item("item-ok")}));
      // The cursor moves beyond the skipped event at 6, so the missing item is not asked for
      // again.
      EXPECT_EQ(cursor(), 7);
    } else {
      ASSERT_FALSE(outcome);
      if (c.state) {
        ASSERT_TRUE(outcome.error().task_status());
        EXPECT_EQ(outcome.error().task_status()->state, *c.state);
      }
      // A failed fetch leaves the cursor at 5, so both events are delivered again to the next
      // pass.
      EXPECT_EQ(cursor(), 5);
    }
  }
}

TEST_F(SyncPassTest, AnItemIdGoesIntoThePathAsOneEncodedSegmentOrIsSkipped) {
  set_cursor(5);
  // The id holds a slash, a question mark and a space, which become %2F, %3F and %20. Unencoded,
  // the slash would split the path and the question mark would begin a query.
  Item odd = relayed_item("a/b?c d");
  server_.on_item("a%2Fb%3Fc%20d", odd);
  // An empty id gives no segment, and "." and ".." mean path steps, not names, so none of the
  // three can address an item. They are skipped without a request, and the cursor still reaches 9.
  server_.on_events("after=5&wait=25",
                    batch_value({event_value(6, "", "created", "other-device"),
                                 event_value(7, ".", "created", "other-device"),
                                 event_value(8, "..", "created", "other-device"),
                                 event_value(9, "a/b?c d", "created", "other-device")},
                                9));
  auto outcome = pass(session());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/api/v1/events?after=5&wait=25",
                                                         "/api/v1/items/a%2Fb%3Fc%20d"}));
  EXPECT_EQ(outcome->fetched_items, std::vector<Item>{odd});
  EXPECT_EQ(cursor(), 9);
}

// ---- The sync lock and cancellation ----

boost::asio::awaitable<std::shared_ptr<AsyncMutex::Guard>> hold_lock(db::SyncState state) {
  auto guard = co_await state.lock->lock();
  co_return std::make_shared<AsyncMutex::Guard>(std::move(*guard));
}
boost::asio::awaitable<void> release_lock(std::shared_ptr<AsyncMutex::Guard> guard) {
  // Unlocks explicitly, because the test still holds another copy of the pointer and dropping this
  // one would not release the lock. Being a coroutine, it does so on the runtime thread.
  guard->unlock();
  co_return;
}
boost::asio::awaitable<bool> lock_is_held(db::SyncState state) {
  co_return state.lock->is_locked();
}

TEST_F(SyncPassTest, APassWaitsForTheSyncLock) {
  server_.on_events("after=0&wait=0", batch_value({}, 3));
  auto guard = run(hold_lock(state_));
  std::optional<Result<sync::SyncOutcome>> outcome;
  // pass() blocks its caller, so it gets a thread of its own while the test thread keeps the lock
  // and later releases it.
  std::thread passing([&] { outcome = pass(session()); });
  std::this_thread::sleep_for(100ms);
  // No request in this time shows that the pass takes the lock before it talks to the server, not
  // just before it stores the cursor.
  EXPECT_EQ(server_.http().request_count(), 0u);
  run(release_lock(guard));
  passing.join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(cursor(), 3);
}

TEST_F(SyncPassTest, CancellingAbandonsTheOpenLongPollAtOnceAndStoresNothing) {
  set_cursor(5);
  TestReply silence;
  // The poll has to stay unanswered, so that cancellation is the one thing that can end the pass.
  silence.hang = true;
  server_.on(std::string(kEventsPrefix) + "after=5&wait=25", silence);

  // The pass and cancel_token() each receive a copy of this token, and the test depends on the
  // copies sharing one cancelled state.
  CancellationToken token;
  std::optional<Result<sync::SyncOutcome>> outcome;
  std::thread passing([&] { outcome = pass(session(), true, "own-device", token); });
  // Waits until the request has reached the server. Cancelling earlier could stop the pass before
  // it opened the poll, which is a different case.
  ASSERT_TRUE(wait_for([&] { return server_.http().request_count() == 1; }));

  const auto cancelled_at = std::chrono::steady_clock::now();
  run(cancel_token(token));
  passing.join();
  // The poll asked for a wait of 25, so ending within a second shows that the pass did not sit it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().is(kCancelled));
  // The server may notice the closed connection a little after the pass returns, so this is polled
  // instead of checked once.
  EXPECT_TRUE(wait_for([&] { return server_.http().closed_connections() == 1; }));
  // The abandoned pass must also have released the sync lock, or the next pass on this state would
  // wait for it without end.
  EXPECT_FALSE(run(lock_is_held(state_)));
  EXPECT_EQ(cursor(), 5);
}

}  // namespace
}  // namespace vessly::test

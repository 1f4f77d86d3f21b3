// The server sync loop: its 2-second pacing on a manual clock, the order in which an outcome
// is applied (deletions, one "content-changed", each new item cached and announced), the
// notifications setting, a refused session, a sign-out during a long poll, and a session that
// ends just as its pass finishes. Also the whole road from another device's item on the local
// account server to this device's notification.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/mutex.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/db/sqlite.hpp"
#include "core/records/item.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/session/server_sync.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

// An event counts as this device's own when its origin equals the device id in the signed-in
// account record, which `own_user` sets to this value.
constexpr const char* kOwnDevice = "own-device";
constexpr const char* kOtherDevice = "other-device";

json event_json(std::int64_t cursor, const std::string& item_id, const std::string& kind,
                const std::string& origin) {
  return json{
      {"cursor", cursor}, {"item_id", item_id}, {"kind", kind}, {"origin_device_id", origin}};
}

// No caller here sets `has_more`, so each batch is the last of its pass and the pass asks for no
// further page.
json batch_json(std::vector<json> events, std::int64_t cursor, bool has_more = false) {
  json list = json::array();
  for (auto& e : events) list.push_back(std::move(e));
  return json{{"events", std::move(list)}, {"cursor", cursor}, {"has_more", has_more}};
}

// The tests compare whole items after a trip through JSON and the cache, so the fields must agree
// with each other, such as the size with the length of the text. The expiry lies far beyond the
// creation time, so that the item isn't dropped as expired.
Item relayed_text(const std::string& id, const std::string& text) {
  Item item;
  item.id = id;
  item.kind = "text";
  item.title = text;
  item.text = text;
  item.size_bytes = static_cast<std::int64_t>(text.size());
  item.version = 1;
  item.created_at = 1'700'000'000;
  item.updated_at = 1'700'000'000;
  item.transfer_id = new_uuid_v4();
  item.expires_at = 4'000'000'000;
  return item;
}

awaitable<void> advance_clock(ManualClock* clock, Clock::Duration by) {
  clock->advance(by);
  co_return;
}
awaitable<std::size_t> sleepers_of(ManualClock* clock) { co_return clock->sleepers(); }

awaitable<Result<void>> cache_items(std::shared_ptr<session::LiveRuntime> live,
                                    std::vector<Item> items) {
  co_return co_await live->coordinator->cache_server_item(std::move(items));
}
// A failed lookup and an item that isn't there both give nullopt. Tests that expect an absence
// therefore first show that the item was there, or look up another one that is.
awaitable<std::optional<Item>> cached(std::shared_ptr<session::LiveRuntime> live, std::string id) {
  auto found = co_await live->coordinator->cached_server_item(std::move(id));
  if (!found) co_return std::nullopt;
  co_return *found;
}
// Takes the sync state rather than the runtime, so that the cursor can still be read after a
// sign-out has emptied the slot.
awaitable<std::optional<std::int64_t>> stored_cursor_of(db::SyncState state) {
  auto stored = co_await sync::stored_cursor(std::move(state));
  if (!stored) co_return std::nullopt;
  co_return *stored;
}
// Reads the settings first and changes the one field, since `replace_settings` puts the whole
// record in place.
awaitable<void> set_notifications(std::shared_ptr<app::Runtime> app, bool on) {
  app::Settings settings = co_await app->settings();
  settings.notifications = on;
  co_await app->replace_settings(settings);
}

// A server whose event replies the test sets as it goes; item fetches answer from a table.
class SyncServer {
 public:
  SyncServer() : http_([this](const TestRequest& r) { return answer(r); }) {}

  // The same mutex guards `answer`, because the test changes replies while the server may be
  // handling a request.
  void events(TestReply reply) {
    std::lock_guard lock(mutex_);
    events_ = std::move(reply);
  }
  void events(const json& batch) { events(json_reply(200, batch)); }
  void item(const std::string& id, TestReply reply) {
    std::lock_guard lock(mutex_);
    items_[id] = std::move(reply);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.target);
    return out;
  }
  std::size_t count() const { return http_.request_count(); }
  const TestHttpServer& http() const { return http_; }
  std::string url() const { return http_.url(); }

 private:
  TestReply answer(const TestRequest& r) {
    std::lock_guard lock(mutex_);
    // The reply stays until the test sets another: each later event request gets the same batch
    // again, whatever cursor it asks from.
    if (r.target.rfind("/api/v1/events?", 0) == 0) return events_;
    const std::string items = "/api/v1/items/";
    // Matches by prefix and takes the rest of the target as the id: "/api/v1/items/abc" looks up
    // "abc". An id the test hasn't set falls through to the 404.
    if (r.target.rfind(items, 0) == 0) {
      auto it = items_.find(r.target.substr(items.size()));
      if (it != items_.end()) return it->second;
    }
    return json_reply(404, json{{"message", "内容不存在"}});
  }

  mutable std::mutex mutex_;
  // Before the test sets anything, the stream is empty and stands at cursor 0.
  TestReply events_ = json_reply(200, batch_json({}, 0));
  std::map<std::string, TestReply> items_;
  // Declared last, so that it is built after the mutex and the replies its handler uses, and is
  // destroyed before them. In another order a request could reach members that don't exist.
  TestHttpServer http_;
};

class ServerSyncTest : public SessionFixture {
 protected:
  void advance(Clock::Duration by) { run(advance_clock(&clock_, by)); }
  std::size_t sleepers() { return run(sleepers_of(&clock_)); }
  // Waits until the loop sleeps again after whatever its last wake-up started.
  bool loop_asleep() {
    // The loop is the only sleeper on this clock, so a count of 1 means that the whole cycle is
    // done, its events and notifications included.
    return wait_for([&] { return sleepers() == 1; });
  }
  void start_loop(const std::shared_ptr<app::Runtime>& app) {
    spawn(thread_.executor(), session::run_server_sync(app, clock_));
    ASSERT_TRUE(loop_asleep());
  }
  // One cycle: the pause, then everything the cycle does until it sleeps again.
  void cycle() {
    advance(session::kSyncCyclePause);
    ASSERT_TRUE(loop_asleep());
  }

  // A runtime signed in against `server` with the loop running, past its first pass: it
  // stores cursor 10 and the next pass long-polls.
  std::shared_ptr<app::Runtime> past_first_pass(SyncServer& server) {
    auto app = make_runtime();
    sign_in(*app, server.url());
    start_loop(app);
    server.events(batch_json({}, 10));
    // When this returns, the server has counted one request and the shell has heard nothing; the
    // tests' figures start from there.
    cycle();
    return app;
  }

  // Adds the device id to the account record, which is where the loop looks for it; without it, no
  // event could be told to be this device's own.
  json own_user() {
    json user = account_value(user_id_);
    user["device_id"] = kOwnDevice;
    return user;
  }
  void sign_in(app::Runtime& app, const std::string& server) {
    auto info = start(app, server, "token", own_user());
    ASSERT_TRUE(info) << info.error().text();
  }
  // Needs a runtime in the slot. After a sign-out, use `stored_cursor_of` with a sync state copied
  // beforehand.
  std::optional<std::int64_t> stored_cursor(app::Runtime& app) {
    return run(stored_cursor_of(live(app)->sync));
  }

  void refused_session(bool refuse_events);

  ManualClock clock_;
};

TEST(OwnDeviceId, IsTheTextDeviceIdOfTheAccountRecordOrEmpty) {
  // Only a text counts. A missing id, a null, a number and a record that isn't an object all give
  // an empty string instead of an error.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"id", "u"}, {"device_id", "d-1"}}, "d-1"},
      {json{{"id", "u"}}, ""},
      {json{{"id", "u"}, {"device_id", nullptr}}, ""},
      {json{{"id", "u"}, {"device_id", 7}}, ""},
      {json::array(), ""},
  };
  for (const auto& [user, expected] : cases) {
    SCOPED_TRACE(user.dump());
    session::SessionInfo info;
    info.user = user;
    session::LiveRuntime live(outbox::Outbox(), info, lan::LanServiceHandles{}, db::SyncState{},
                              nullptr, {});
    EXPECT_EQ(session::own_device_id(live), expected);
  }
}

TEST_F(ServerSyncTest, EveryCycleWaitsTwoSecondsAndDoesNothingWhileSignedOut) {
  SyncServer server;
  auto app = make_runtime();
  // The loop begins without a session and looks for one in each cycle, so the sign-in below needs
  // no restart.
  start_loop(app);

  advance(2s);
  ASSERT_TRUE(loop_asleep());
  EXPECT_EQ(server.count(), 0u);

  sign_in(*app, server.url());
  // After a cycle, failed or not, the next one comes 2 seconds later and not before.
  server.events(json_reply(503, json{{"message", "busy"}}));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    advance(2s - 1ms);
    // Real time for a loop that woke too early to send its request; without the pause the count
    // could look right only because the request was still on its way.
    std::this_thread::sleep_for(30ms);
    // In round 2, say, the server has still seen one request at 1,999 ms and sees its second at
    // 2,000 ms. The 503 neither lengthens the pause nor leads to a retry within the cycle.
    EXPECT_EQ(server.count(), static_cast<std::size_t>(round - 1));
    advance(1ms);
    ASSERT_TRUE(wait_for([&] { return server.count() == static_cast<std::size_t>(round); }));
    ASSERT_TRUE(loop_asleep());
  }
  // Failures of the pass reach nobody.
  EXPECT_TRUE(shell_->events_named(app::kEventContentChanged).empty());
  EXPECT_TRUE(shell_->events_named(app::kEventSessionExpired).empty());
  // A pass that failed stores no cursor, so the next one is a first pass again.
  EXPECT_FALSE(stored_cursor(*app));
}

TEST_F(ServerSyncTest, AppliesDeletionsThenOneChangeThenEachNewItem) {
  SyncServer server;
  auto app = make_runtime();
  sign_in(*app, server.url());
  start_loop(app);

  // The first pass only learns where the stream stands.
  server.events(batch_json({}, 10));
  cycle();
  EXPECT_EQ(stored_cursor(*app), 10);
  EXPECT_TRUE(shell_->events_named(app::kEventContentChanged).empty());

  const Item gone = relayed_text(new_uuid_v4(), "old");
  ASSERT_TRUE(run(cache_items(live(*app), {gone})));
  // Shows that the item is really cached, or its absence after the cycle would prove nothing.
  ASSERT_TRUE(run(cached(live(*app), gone.id)));

  const Item first = relayed_text(new_uuid_v4(), "first");
  const Item second = relayed_text(new_uuid_v4(), "second");
  const Item mine = relayed_text(new_uuid_v4(), "mine");
  server.item(first.id, json_reply(200, item_to_value(first)));
  server.item(second.id, json_reply(200, item_to_value(second)));
  // The server would hand out this item too, so its absence from the cache later is due to its
  // origin and not to a 404.
  server.item(mine.id, json_reply(200, item_to_value(mine)));
  // Four events: a new item, an expiry, an item of this device and another new item. The expiry
  // sits between the others and has no origin, as it comes from no device.
  server.events(batch_json(
      {event_json(11, first.id, "created", kOtherDevice), event_json(12, gone.id, "expired", ""),
       event_json(13, mine.id, "created", kOwnDevice),
       event_json(14, second.id, "created", kOtherDevice)},
      14));
  cycle();

  // The cursor moves past the whole batch, including event 13, which was skipped.
  EXPECT_EQ(stored_cursor(*app), 14);
  EXPECT_FALSE(run(cached(live(*app), gone.id)));
  EXPECT_EQ(run(cached(live(*app), first.id)), first);
  EXPECT_EQ(run(cached(live(*app), second.id)), second);
  EXPECT_FALSE(run(cached(live(*app), mine.id)));

  const auto changes = shell_->events_named(app::kEventContentChanged);
  // Four events make one change for the interface, which reloads everything anyway and gets an
  // empty payload.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, json::object());
  const auto notes = shell_->notifications();
  ASSERT_EQ(notes.size(), 2u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].title, "Vessly");
    EXPECT_EQ(notes[i].body, "收到一条新内容，点击查看");
  }
  // The notifications follow the order of the events, and each carries the id of its own item.
  EXPECT_EQ(notes[0].item_id, first.id);
  EXPECT_EQ(notes[1].item_id, second.id);
}

TEST_F(ServerSyncTest, TheInterfaceHearsOfChangesOnlyOnceTheNewItemIsCached) {
  SyncServer server;
  auto app = past_first_pass(server);

  // What a reload started by the event would find: the cached rows at the moment it is sent.
  const std::filesystem::path control_db = live(*app)->account_dir / "transfer-control.db";
  // Stays at -1 if the event never comes or the database can't be read, so neither case can be
  // mistaken for an empty table.
  std::atomic<std::int64_t> cached_when_heard{-1};
  shell_->on_emit = [&](std::string_view event) {
    if (event != app::kEventContentChanged) return;
    // A connection of its own sees only committed rows, as another reader would. A row still
    // inside the loop's transaction wouldn't be counted.
    auto connection = db::Connection::open(db::ConnectionOptions{control_db});
    if (!connection) return;
    std::int64_t rows = -1;
    (void)(*connection)->query("SELECT count(*) FROM server_items", {},
                               [&](db::Statement& row) { rows = row.column_int64(0); });
    cached_when_heard = rows;
  };
  const Item item = relayed_text(new_uuid_v4(), "fresh");
  server.item(item.id, json_reply(200, item_to_value(item)));
  server.events(batch_json({event_json(11, item.id, "created", kOtherDevice)}, 11));
  cycle();

  ASSERT_EQ(shell_->events_named(app::kEventContentChanged).size(), 1u);
  // The one row is the new item: had the event been sent before the caching, the count would be 0.
  EXPECT_EQ(cached_when_heard.load(), 1);
  // The hook refers to locals of this test, so it must be gone before they are.
  shell_->on_emit = nullptr;
}

TEST_F(ServerSyncTest, WithNotificationsOffNothingIsFetchedButTheInterfaceHears) {
  SyncServer server;
  auto app = past_first_pass(server);

  run(set_notifications(app, false));
  const Item item = relayed_text(new_uuid_v4(), "quiet");
  server.item(item.id, json_reply(200, item_to_value(item)));
  server.events(batch_json({event_json(11, item.id, "created", kOtherDevice)}, 11));
  cycle();

  // The cursor moves on although nothing was fetched, so switching notifications back on doesn't
  // bring up this item later.
  EXPECT_EQ(stored_cursor(*app), 11);
  // The item is there to be fetched, so the missing request shows that the setting was obeyed.
  for (const auto& target : server.targets()) EXPECT_EQ(target.find("/items/"), std::string::npos);
  EXPECT_FALSE(run(cached(live(*app), item.id)));
  EXPECT_TRUE(shell_->notifications().empty());
  EXPECT_EQ(shell_->events_named(app::kEventContentChanged).size(), 1u);
}

// A 401 from the event request, or from an item fetch, in the second cycle.
void ServerSyncTest::refused_session(bool refuse_events) {
  SyncServer server;
  auto app = past_first_pass(server);

  const std::string id = new_uuid_v4();
  if (refuse_events) {
    server.events(json_reply(401, json{{"message", "登录已失效"}}));
  } else {
    server.item(id, json_reply(401, json{{"message", "登录已失效"}}));
    // The batch also holds a deletion at cursor 12. The refused fetch of event 11 must discard the
    // pass as a whole and not only the one item.
    server.events(batch_json(
        {event_json(11, id, "created", kOtherDevice), event_json(12, id, "deleted", "")}, 12));
  }
  cycle();

  EXPECT_TRUE(live(*app)->session_ended());
  EXPECT_EQ(shell_->events_named(app::kEventSessionExpired).size(), 1u);
  // Still the cursor of the first pass, not 12: the next sign-in asks for these events again.
  EXPECT_EQ(stored_cursor(*app), 10);
  EXPECT_TRUE(shell_->events_named(app::kEventContentChanged).empty());
  EXPECT_TRUE(shell_->notifications().empty());

  // The stopped runtime stays in its slot; later cycles leave it alone.
  const std::size_t requests = server.count();
  // The loop goes on running after the expiry, but this cycle must send no request to the server
  // that refused the session.
  cycle();
  EXPECT_EQ(server.count(), requests);
}

TEST_F(ServerSyncTest, ARefusedEventRequestRunsTheExpiryHandlingAndAppliesNothing) {
  refused_session(true);
}

TEST_F(ServerSyncTest, ARefusedItemFetchRunsTheExpiryHandlingAndAppliesNothing) {
  refused_session(false);
}

TEST_F(ServerSyncTest, SignOutDuringALongPollAbandonsItAtOnce) {
  SyncServer server;
  auto app = past_first_pass(server);

  TestReply silence;
  // The server takes the request and doesn't answer, as in a long poll without news.
  silence.hang = true;
  server.events(silence);
  // Copied before the sign-out, after which the slot no longer leads to the cursor.
  const db::SyncState sync = live(*app)->sync;
  advance(2s);
  // The first request was the opening pass; the second is the long poll, now waiting at the
  // server.
  ASSERT_TRUE(wait_for([&] { return server.count() == 2; }));
  EXPECT_EQ(server.targets().back(), "/api/v1/events?after=10&wait=25");

  // Measured in real time, since the manual clock stands still here.
  const auto signed_out_at = std::chrono::steady_clock::now();
  stop(*app);
  // The server itself sees the connection close, so the request is really dropped and not just
  // left without a listener.
  ASSERT_TRUE(wait_for([&] { return server.http().closed_connections() >= 1; }, 2s));
  ASSERT_TRUE(loop_asleep());
  // The poll asked for a wait of 25, so a loop that sat it out would be far over this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - signed_out_at, 1s);
  EXPECT_EQ(run(stored_cursor_of(sync)), 10);
  EXPECT_TRUE(shell_->events_named(app::kEventContentChanged).empty());
  EXPECT_TRUE(shell_->events_named(app::kEventSessionExpired).empty());
}

// ---- A session that ends just as its pass is ready ----

// A stand-in pass that finishes when the test opens its gate.
struct Gate {
  AsyncMutex mutex;
  // Declared after the mutex and so destroyed before it: the guard lets go while its mutex still
  // exists.
  std::optional<AsyncMutex::Guard> held;
  sync::SyncOutcome outcome;
};

// Waits for as long as `held` owns the mutex, then returns the prepared outcome. It takes no
// notice of cancellation itself, so dropping the result is left to the cycle that called it.
awaitable<Result<sync::SyncOutcome>> gated_pass(std::shared_ptr<Gate> gate) {
  auto guard = co_await gate->mutex.lock();
  if (!guard) co_return guard.error();
  co_return gate->outcome;
}
awaitable<void> close_gate(std::shared_ptr<Gate> gate) {
  auto guard = co_await gate->mutex.lock();
  gate->held.emplace(std::move(*guard));
}
// Counts the passes stopped at the gate, which tells the test that the cycle has got that far.
awaitable<std::size_t> gate_waiters(std::shared_ptr<Gate> gate) { co_return gate->mutex.waiting(); }
// Opens the gate and, in the same step, ends the session when asked: both sides of the race
// are then ready when it next looks.
awaitable<void> open_gate(std::shared_ptr<Gate> gate, std::shared_ptr<session::LiveRuntime> live,
                          bool end_session) {
  // No co_await stands between the release and the cancellation, so the waiting pass can't resume
  // on the runtime thread until both have happened.
  gate->held.reset();
  if (end_session) live->outbox.cancel().cancel();
  co_return;
}

TEST_F(ServerSyncTest, ASessionThatEndsAsItsPassFinishesGetsNothingApplied) {
  // The second round is the control: the same outcome is applied in full when the session goes on,
  // so the empty result of the first round is due to its end.
  for (const bool end_session : {true, false}) {
    SCOPED_TRACE(end_session ? "session ended" : "session goes on");
    auto app = make_runtime(sandbox_ / (end_session ? "ended" : "live"));
    sign_in(*app, server_);
    auto current = live(*app);
    const Item gone = relayed_text(new_uuid_v4(), "old");
    ASSERT_TRUE(run(cache_items(current, {gone})));

    auto gate = std::make_shared<Gate>();
    // One deletion, one new item and the events flag, so that each of the three steps would leave
    // a trace of its own.
    gate->outcome.items_to_delete = {gone.id};
    gate->outcome.fetched_items = {relayed_text(new_uuid_v4(), "new")};
    gate->outcome.had_events = true;
    // The gate must be closed before the cycle starts, or the pass would go straight through.
    run(close_gate(gate));
    session::SyncPassFn pass = [gate](db::SyncState, api::ServerSession, bool, std::string,
                                      CancellationToken) { return gated_pass(gate); };

    // Both rounds share one shell, so the checks compare with the counts taken here and not with
    // zero.
    const std::size_t changes_before = shell_->events_named(app::kEventContentChanged).size();
    const std::size_t notes_before = shell_->notifications().size();
    // `run` blocks until the cycle is over, and the cycle waits for the gate; on the test's own
    // thread nobody would be left to open it.
    std::thread cycling([&] { run(session::run_sync_cycle(*app, pass)); });
    // Only a pass that already waits makes a race: opening the gate earlier would end the session
    // before the pass began.
    ASSERT_TRUE(wait_for([&] { return run(gate_waiters(gate)) == 1; }));
    run(open_gate(gate, current, end_session));
    // After the join the cycle has applied all it ever will, so the counts are final.
    cycling.join();

    const std::size_t changes = shell_->events_named(app::kEventContentChanged).size();
    const std::size_t notes = shell_->notifications().size();
    if (end_session) {
      EXPECT_EQ(changes, changes_before);
      EXPECT_EQ(notes, notes_before);
      // The deletion wasn't applied either: the old item is still in the cache, read through the
      // runtime the test kept.
      EXPECT_TRUE(run(cached(current, gone.id)));
    } else {
      EXPECT_EQ(changes, changes_before + 1);
      EXPECT_EQ(notes, notes_before + 1);
      EXPECT_FALSE(run(cached(current, gone.id)));
    }
  }
}

// ---- The whole road over the local account server ----

TEST_F(ServerSyncTest, AnItemFromAnotherDeviceEndsInANotificationOnThisOne) {
  AccountServer server;
  json user = server.create_user("alice", "correct horse");
  // Two sessions of one user act as two devices: this one runs the loop, the other only posts.
  json self = server.control("POST", "/sessions", json{{"username", "alice"}});
  json other = server.control("POST", "/sessions", json{{"username", "alice"}});
  json me = self.at("user");
  // The server gives the device id beside the user record, while `own_device_id` reads it from
  // inside, so it is copied over.
  me["device_id"] = self.at("device_id");

  auto app = make_runtime();
  auto info = start(*app, server.base_url(), self.at("token").get<std::string>(), me);
  ASSERT_TRUE(info) << info.error().text();
  start_loop(app);
  cycle();  // learns where the stream stands

  json body{{"client_request_id", new_uuid_v4()},
            {"temporary", true},
            {"text", "over the server"},
            {"transfer_id", new_uuid_v4()}};
  // Posted with the other session's token, from which the server knows the origin of the event.
  HttpReply created = server.api("POST", "/items", other.at("token").get<std::string>(), body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().at("id").get<std::string>();
  // The same kind of item from this device, sent before the cycle runs, so that both events are
  // waiting when the pass asks.
  HttpReply own = server.api("POST", "/items", self.at("token").get<std::string>(),
                             json{{"client_request_id", new_uuid_v4()},
                                  {"temporary", true},
                                  {"text", "from here"},
                                  {"transfer_id", new_uuid_v4()}});
  ASSERT_EQ(own.status, 201) << own.body;
  cycle();

  const auto notes = shell_->notifications();
  // Two items were created and one is announced: the one posted from here gives no notification.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].item_id, id);
  auto item = run(cached(live(*app), id));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, std::optional<std::string>("over the server"));
  // The first cycle only stored the cursor, so the one change comes from the second.
  EXPECT_EQ(shell_->events_named(app::kEventContentChanged).size(), 1u);
}

}  // namespace
}  // namespace vessly::test

// Sync passes against the local account server: one account signed in on two devices, the
// items one creates reaching the other's pass, its own items skipped, deletions passed on, and
// a long poll answered soon after a new item appears.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/uuid.hpp"
#include "core/sync/sync_pass.hpp"
#include "tests/support/account_server.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One sign-in of the account. The token authenticates its requests, and the id is what a pass
// compares with an event's origin to recognise its own items.
struct Device {
  std::string token;
  std::string device_id;
};

class SyncAccountServerTest : public SyncStateFixture {
 protected:
  void SetUp() override {
    SyncStateFixture::SetUp();
    // Both sign-ins below use this one account, so the server relays events between them. They
    // must follow the user's creation.
    server_.create_user("alice", "correct horse");
    self_ = sign_in();
    other_ = sign_in();
  }

  Device sign_in() {
    json session = server_.control("POST", "/sessions", json{{"username", "alice"}});
    return Device{session.at("token").get<std::string>(),
                  session.at("device_id").get<std::string>()};
  }

  // A temporary text created on `device`; returns the item's id.
  std::string create_text(const Device& device, const std::string& text) {
    // Both ids are new on each call, so two texts are never taken for a repeat of one request,
    // even when their content is equal.
    json body{{"client_request_id", new_uuid_v4()},
              {"temporary", true},
              {"text", text},
              {"transfer_id", new_uuid_v4()}};
    HttpReply reply = server_.api("POST", "/items", device.token, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", "");
  }

  Result<sync::SyncOutcome> pass_as(const Device& device) {
    // Token and device id must come from the same sign-in, or the pass would misjudge which items
    // are its own. All passes of a test share state_ and therefore one stored cursor, whichever
    // device is given.
    return pass(session_for(server_.base_url(), device.token), true, device.device_id);
  }

  AccountServer server_;
  Device self_;
  Device other_;
};

TEST_F(SyncAccountServerTest, FetchesWhatTheOtherDeviceCreatedAndSkipsItsOwn) {
  // Items from before this device's first pass are only counted past.
  create_text(other_, "before");
  auto first = pass_as(self_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->fetched_items.empty());
  // The earlier item was seen as an event but not fetched: had_events is true while fetched_items
  // stays empty.
  EXPECT_TRUE(first->had_events);
  ASSERT_TRUE(cursor());

  // Two items now lie past the stored cursor. The size check of one, together with the id check,
  // shows that the pass left out its own.
  const std::string mine = create_text(self_, "from here");
  const std::string theirs = create_text(other_, "from there");
  auto next = pass_as(self_);
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_EQ(next->fetched_items.size(), 1u);
  EXPECT_EQ(next->fetched_items[0].id, theirs);
  EXPECT_EQ(next->fetched_items[0].text, std::optional<std::string>("from there"));
  // The text was created as temporary, so the relayed item must carry an expiry.
  EXPECT_TRUE(next->fetched_items[0].expires_at.has_value());
  EXPECT_EQ(cursor(), next->cursor);
  EXPECT_GT(next->cursor, first->cursor);

  // The other device deletes its item: the next pass names it for removal.
  HttpReply deleted = server_.api("DELETE", "/items/" + theirs, other_.token);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  auto after_delete = pass_as(self_);
  ASSERT_TRUE(after_delete) << after_delete.error().text();
  EXPECT_EQ(after_delete->items_to_delete, std::vector<std::string>{theirs});
  EXPECT_TRUE(after_delete->fetched_items.empty());
}

TEST_F(SyncAccountServerTest, AnEventForAnItemThatIsGoneIsSkipped) {
  ASSERT_TRUE(pass_as(self_));
  // The control call records a creation whose random item id belongs to no item. Its origin is the
  // other device, so the event cannot be skipped as the pass's own and the failed fetch is what
  // gets tested.
  server_.control("POST", "/events",
                  json{{"username", "alice"},
                       {"kind", "created"},
                       {"item_id", new_uuid_v4()},
                       {"origin_device_id", other_.device_id}});
  auto outcome = pass_as(self_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->fetched_items.empty());
  EXPECT_TRUE(outcome->had_events);
}

TEST_F(SyncAccountServerTest, ASignedOutSessionNeedsLogin) {
  ASSERT_TRUE(pass_as(self_));
  // The logout ends the session behind self_'s token, so the next pass still presents that token
  // and must be told to sign in again.
  HttpReply out = server_.api("POST", "/auth/logout", self_.token);
  ASSERT_LT(out.status, 300) << out.body;
  auto outcome = pass_as(self_);
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().task_status());
  EXPECT_EQ(outcome.error().task_status()->state, "needs_login");
}

TEST_F(SyncAccountServerTest, ALongPollAnswersSoonAfterANewItem) {
  // The first pass stores a cursor. Without one the next pass would read from zero with no wait
  // and would not long poll.
  ASSERT_TRUE(pass_as(self_));
  // The polling thread writes outcome and ended, and the test reads them only after join, which
  // makes the plain variables free of a data race.
  std::optional<Result<sync::SyncOutcome>> outcome;
  std::chrono::steady_clock::time_point ended;
  std::thread polling([&] {
    outcome = pass_as(self_);
    ended = std::chrono::steady_clock::now();
  });
  // Let the long poll reach the server and wait there.
  std::this_thread::sleep_for(500ms);
  // Taken before the creation request, so the measured latency includes that request as well as
  // the wake-up of the poll.
  const auto created_at = std::chrono::steady_clock::now();
  const std::string id = create_text(other_, "news");
  polling.join();
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_EQ((*outcome)->fetched_items.size(), 1u);
  EXPECT_EQ((*outcome)->fetched_items[0].id, id);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(ended - created_at);
  std::printf("long poll answered %lld ms after the item was created\n",
              static_cast<long long>(latency.count()));
  EXPECT_LT(latency, 300ms);
}

}  // namespace
}  // namespace vessly::test

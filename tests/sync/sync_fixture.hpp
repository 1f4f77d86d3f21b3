/*
 * Lets a test body on its own thread drive coroutine-based sync code: a helper hands a coroutine
 * to the runtime thread and blocks until its result is back. SetUp opens the account state in a
 * sandbox directory, and the passes and cursor helpers then share that state. The JSON builders
 * produce the replies that scripted servers send.
 */
#pragma once

// What the sync suites share: a runtime thread, an account's cache.db with its sync lock, a
// server session for a given address, and the JSON of event replies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/api/server_session.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/db/account_databases.hpp"
#include "core/db/sqlite.hpp"
#include "core/sync/sync_pass.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

inline nlohmann::json event_value(std::int64_t cursor, const std::string& item_id,
                                  const std::string& kind, const std::string& origin) {
  return nlohmann::json{
      {"cursor", cursor}, {"item_id", item_id}, {"kind", kind}, {"origin_device_id", origin}};
}

inline nlohmann::json batch_value(std::vector<nlohmann::json> events, std::int64_t cursor,
                                  bool has_more = false) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& e : events) list.push_back(std::move(e));
  return nlohmann::json{{"events", std::move(list)}, {"cursor", cursor}, {"has_more", has_more}};
}

// The table's single row has id 1, so the upsert works both before a first pass and over a stored
// cursor.
inline Result<void> write_cursor_job(std::int64_t cursor, db::Connection& conn) {
  std::vector<db::Value> params;
  params.emplace_back(cursor);
  auto r = conn.execute(
      "INSERT INTO sync_state(id,cursor) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
      "cursor=excluded.cursor",
      params);
  if (!r) return r.error();
  return {};
}

inline boost::asio::awaitable<Result<void>> write_cursor(db::SyncState state, std::int64_t cursor) {
  // bind_front fixes the cursor as the first argument and leaves the connection for the pool to
  // supply.
  co_return co_await state.pool->run(std::bind_front(&write_cursor_job, cursor));
}

// Wrapped as a coroutine so that run() performs the cancellation on the runtime thread. The token
// is a copy, yet cancelling it also reaches the copy a pass holds.
inline boost::asio::awaitable<void> cancel_token(CancellationToken token) {
  token.cancel();
  co_return;
}

class SyncStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run(db::open_sync_state(sandbox_ / "account", real_clock()));
    ASSERT_TRUE(opened) << opened.error().text();
    state_ = std::move(*opened);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return thread_.block_on(std::move(task));
  }

  api::ServerSession session_for(const std::string& base, const std::string& token = "token") {
    auto session = api::validate_server_url(base, token);
    EXPECT_TRUE(session) << session.error().text();
    // EXPECT does not end the function, so a refused address still needs a return value: the test
    // is marked failed and goes on with an empty session.
    return session ? *session : api::ServerSession{};
  }

  Result<sync::SyncOutcome> pass(const api::ServerSession& session, bool notifications = true,
                                 const std::string& own_device_id = "own-device",
                                 CancellationToken token = CancellationToken::never()) {
    return run(sync::sync_pass(state_, session, notifications, own_device_id, std::move(token)));
  }

  void set_cursor(std::int64_t cursor) {
    auto written = run(write_cursor(state_, cursor));
    ASSERT_TRUE(written) << written.error().text();
  }
  // No stored cursor and a failed read both give nullopt, but the failed read also fails the test.
  std::optional<std::int64_t> cursor() {
    auto stored = run(sync::stored_cursor(state_));
    EXPECT_TRUE(stored) << stored.error().text();
    return stored ? *stored : std::nullopt;
  }

  // Declared first: it goes last, after the pool.
  RuntimeThread thread_;
  // Members are destroyed in reverse order, so the directory is removed after state_ has let go of
  // the database inside it.
  Sandbox sandbox_;
  db::SyncState state_;
};

}  // namespace vessly::test

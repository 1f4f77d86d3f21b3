#pragma once

// A signed-in runtime against the local account server: one account, a session token made
// through the server's control interface, and the runtime started on it (the start itself
// talks to nobody). Helpers for the server's side of a test: items made with the account's
// token, faults, and the log of what the server received.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/uuid.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"

namespace vessly::test {

class SignedInFixture : public SessionFixture {
 protected:
  void SetUp() override {
    accounts_ = std::make_unique<AccountServer>();
    accounts_->create_user("alice", "correct horse");
    const nlohmann::json session =
        accounts_->control("POST", "/sessions", nlohmann::json{{"username", "alice"}});
    token_ = session.at("token").get<std::string>();
    user_ = session.at("user");
    app_ = make_runtime();
  }

  // Signs `app_` in on the account server.
  void sign_in() {
    auto started = start(*app_, accounts_->base_url(), token_, user_);
    ASSERT_TRUE(started) << started.error().text();
  }

  // A temporary text on the server, as another device of the account would relay it.
  nlohmann::json relayed_text(const std::string& text, std::string transfer_id = new_uuid_v4()) {
    nlohmann::json body = {{"client_request_id", new_uuid_v4()},
                           {"text", text},
                           {"temporary", true},
                           {"transfer_id", transfer_id}};
    HttpReply reply = accounts_->api("POST", "/items", token_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // A permanent text on the server.
  nlohmann::json permanent_text(const std::string& text) {
    nlohmann::json body = {{"client_request_id", new_uuid_v4()}, {"text", text}};
    HttpReply reply = accounts_->api("POST", "/items", token_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // The next request to `path` (below "/api/v1") answers `status` with {"message": message}.
  void fail_next(const std::string& path, int status, const std::string& message) {
    accounts_->control("POST", "/faults",
                     {{"path", path}, {"status", status}, {"body", {{"message", message}}}});
  }

  // The next request to `path` waits until the server stops.
  void hang_next(const std::string& path) {
    accounts_->control("POST", "/faults", {{"path", path}, {"hang", true}});
  }

  // The requests the server received whose path starts with "/api/v1" + `path`.
  std::vector<nlohmann::json> received(const std::string& path) {
    std::vector<nlohmann::json> found;
    const std::string full = "/api/v1" + path;
    for (const auto& entry : accounts_->control("GET", "/requests")) {
      if (entry.at("path").get<std::string>().rfind(full, 0) == 0) found.push_back(entry);
    }
    return found;
  }

  std::unique_ptr<AccountServer> accounts_;
  std::string token_;
  nlohmann::json user_;
  std::shared_ptr<app::Runtime> app_;
};

}  // namespace vessly::test

#pragma once

// A signed-in runtime on the local account server with the item content commands' desktop
// played by fakes: a save dialog that answers as scripted, a clipboard that records, and a
// UI thread of its own. Helpers make the items the commands meet: files relayed by another
// device of the account, and files received over the LAN and held in the local store.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "src/commands/api_request.hpp"
#include "src/commands/item_content.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/fake_save_dialog.hpp"
#include "tests/commands_lists/lists_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

class ContentFixture : public SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    desktop_.ui = &ui_;
    desktop_.save_dialog = &dialog_;
    desktop_.write_clipboard_text = [this](std::string text) { return record_clipboard(text); };
  }

  std::shared_ptr<session::LiveRuntime> runtime() { return live(*app_); }
  Coordinator& coordinator() { return *runtime()->coordinator; }

  // A file another device of the account sent through the server (temporary unless told).
  nlohmann::json relayed_file(const std::string& filename, const std::string& bytes,
                              const std::string& mime, bool temporary = true,
                              std::string transfer_id = new_uuid_v4()) {
    nlohmann::json start = {{"client_request_id", new_uuid_v4()}, {"filename", filename},
                            {"mime", mime}, {"size_bytes", bytes.size()}, {"temporary", temporary}};
    if (temporary) start["transfer_id"] = transfer_id;
    HttpReply made = accounts_->api("POST", "/uploads", token_, start);
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string upload = made.json().at("upload_id").get<std::string>();
    const HttpHeaders headers = {{"Authorization", "Bearer " + token_},
                                 {"Content-Type", "application/octet-stream"}};
    for (std::size_t offset = 0; offset < bytes.size(); offset += 1'000'000) {
      HttpReply chunk = accounts_->request(
          "PUT", "/api/v1/uploads/" + upload + "?offset=" + std::to_string(offset),
          std::string_view(bytes).substr(offset, 1'000'000), headers);
      EXPECT_EQ(chunk.status, 200) << chunk.body;
    }
    HttpReply done = accounts_->api("POST", "/uploads/" + upload + "/complete", token_);
    EXPECT_EQ(done.status, 201) << done.body;
    return done.json();
  }

  // A file received over the LAN: completed in the local store with `route`, expiring in ten
  // minutes.
  TransferManifest received_file(const std::string& filename, const std::string& bytes,
                                 const std::string& mime, const std::string& route = "lan") {
    TransferManifest m;
    m.transfer_id = new_uuid_v4();
    m.kind = mime.rfind("image/", 0) == 0 ? "image" : "file";
    m.title = filename;
    m.filename = filename;
    m.mime = mime;
    m.size_bytes = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256_hex(bytes);
    TemporaryStore& store = coordinator().temporary();
    EXPECT_TRUE(run(store.register_transfer(m)));
    EXPECT_TRUE(run(store.append_chunk(m.transfer_id, 0, bytes)));
    const std::int64_t expires_at = real_clock().unix_seconds_or_zero() + 600;
    auto done = run(store.complete_transfer_via(m.transfer_id, route, expires_at));
    EXPECT_TRUE(done) << done.error().text();
    return m;
  }

  // Lists the server's items as the interface does, caching the relayed ones.
  void refresh_items() {
    auto r = run(commands::api_request(*app_, "GET", "/items", nullptr));
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> clipboard() {
    std::lock_guard lock(clipboard_mutex_);
    return clipboard_;
  }

  // Runs one statement on `transfer-control.db`; the rows it changed.
  std::int64_t control_sql(std::string sql, std::vector<db::Value> params = {}) {
    auto job = [sql = std::move(sql), params = std::move(params)](db::Connection& conn) {
      return conn.execute(sql, params);
    };
    auto r = run(coordinator().pool().run(std::move(job)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : -1;
  }
  // The first column of every row of a query on `transfer-control.db`.
  std::vector<std::string> control_texts(std::string sql, std::vector<db::Value> params = {}) {
    auto job = [sql = std::move(sql),
                params = std::move(params)](db::Connection& conn) -> Result<std::vector<std::string>> {
      std::vector<std::string> rows;
      auto r = conn.query(sql, params, [&](db::Statement& row) {
        rows.push_back(row.column_optional_text(0).value_or("<null>"));
      });
      if (!r) return r.error();
      return rows;
    };
    auto r = run(coordinator().pool().run(std::move(job)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<std::string>();
  }

  // The server's own record of an item, or null when it has none.
  nlohmann::json server_item(const std::string& id) {
    for (auto& item : accounts_->control("GET", "/items")) {
      if (item.at("id") == id) return item;
    }
    return nullptr;
  }

  platform::FakeUiThread ui_;
  platform::FakeSaveDialog dialog_;
  commands::ItemDesktop desktop_;

 private:
  boost::asio::awaitable<Result<void>> record_clipboard(std::string text) {
    std::lock_guard lock(clipboard_mutex_);
    clipboard_.push_back(std::move(text));
    co_return Result<void>();
  }

  std::mutex clipboard_mutex_;
  std::vector<std::string> clipboard_;
};

}  // namespace vessly::test

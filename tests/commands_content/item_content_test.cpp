/*
 * Runs the download, copy, save, delete and preview commands against a test server, a local
 * transfer store, a scripted save dialog and a recorded clipboard. An id that begins with "local:"
 * names a transfer held on this device; other ids name server items. A test usually signs in,
 * plants content through the fixture, may call refresh_items to bring server items into the local
 * cache, then runs a command and inspects its result, the logged requests, database rows and
 * files. Faults registered beforehand decide how the server answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outbox/outbox.hpp"
#include "src/app/preview_cache.hpp"
#include "tests/commands_content/content_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using commands::copy_text;
using commands::delete_temporary;
using commands::download_item;
using commands::preview_image;
using commands::save_item;
using nlohmann::json;

// Sorted because directory iteration has no defined order. The error_code overloads do not throw,
// so a directory that does not exist gives an empty list, just like an empty one. Tests that
// expect no files therefore create the directory first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Slashes and backslashes both separate parts, so "a/b\c.txt" and "a\b/c.txt" both end as "c.txt".
// Control characters are dropped, including U+0085, which takes two bytes in UTF-8, so looking at
// single bytes is not enough. A result that is empty, "." or ".." becomes "download", while "..."
// and surrounding spaces stay.
TEST(SuggestedDownloadNameTest, KeepsTheLastPartWithoutControlCharacters) {
  struct Case {
    std::optional<std::string> filename;
    std::string suggested;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "download"},
      {"report.pdf", "report.pdf"},
      {"a/b\\c.txt", "c.txt"},
      {"a\\b/c.txt", "c.txt"},
      {"folder/", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"x/..", "download"},
      {"\\.", "download"},
      {"re\tport\x7F.pdf", "report.pdf"},
      {"re\xC2\x85port.pdf", "report.pdf"},
      {"\x01\x02", "download"},
      {" spaced name .txt ", " spaced name .txt "},
      {"...", "..."},
      {"名前.txt", "名前.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::suggested_download_name(c.filename), c.suggested)
        << c.filename.value_or("<none>");
  }
}

class ItemContentTest : public ContentFixture {
 protected:
  fs::path chosen(const std::string& name) { return sandbox_ / "chosen" / name; }
  Result<json> download(const std::string& id) {
    return run(download_item(*app_, desktop_, id));
  }
  fs::path preview_dir() { return *app::preview_dir(app_->paths()); }
};

// The server's filename carries both kinds of separator, yet only "report.pdf" is suggested, and
// the file lands under the name picked in the dialog. The dialog needs its answer before the
// command runs. A single name in the directory at the end means no working file was left beside
// the download.
TEST_F(ItemContentTest, DownloadsARelayedFileWhereTheUserChose) {
  sign_in();
  const std::string bytes(300'000, 'r');
  const json item = relayed_file("dir\\sub/report.pdf", bytes, "application/pdf");
  fs::create_directories(sandbox_ / "chosen");
  dialog_.answer(platform::SaveChoice::chosen(chosen("saved.pdf")));
  auto saved = download(item.at("id").get<std::string>());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, chosen("saved.pdf").string());
  EXPECT_EQ(read_file(chosen("saved.pdf")), bytes);
  EXPECT_EQ(dialog_.suggested(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(names_in(sandbox_ / "chosen"), std::vector<std::string>{"saved.pdf"});
}

// Cancelling counts as success with a null result, while a confirmed choice without a path is an
// error. Both are settled before the content is requested, as the empty request list shows.
TEST_F(ItemContentTest, ACancelledDialogWritesNothingAndAnUnnamedPlaceIsRefused) {
  sign_in();
  const json item = relayed_file("notes.txt", "some words", "text/plain");
  const std::string id = item.at("id").get<std::string>();
  fs::create_directories(sandbox_ / "chosen");
  dialog_.answer(platform::SaveChoice::cancel());
  auto cancelled = download(id);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_TRUE(cancelled->is_null());
  dialog_.answer(platform::SaveChoice::chosen(std::nullopt));
  auto remote = download(id);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(), "无法保存到此位置");
  EXPECT_TRUE(names_in(sandbox_ / "chosen").empty());
  EXPECT_TRUE(received("/items/" + id + "/download").empty());
}

TEST_F(ItemContentTest, ALocalPayloadIsCopiedWithoutAnyRequest) {
  sign_in();
  const TransferManifest file = received_file("clip.bin", std::string(70'000, 'l'), "application/x-clip");
  fs::create_directories(sandbox_ / "chosen");
  // The target already holds a shorter text, so the later comparison shows that it was replaced as
  // a whole and not appended to.
  write_file(chosen("existing.bin"), "old content");
  dialog_.answer(platform::SaveChoice::chosen(chosen("existing.bin")));
  // Empties the request log so that the check for no requests covers the download alone.
  accounts_->control("DELETE", "/requests");
  auto saved = download("local:" + file.transfer_id);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(read_file(chosen("existing.bin")), std::string(70'000, 'l'));
  EXPECT_TRUE(received("/").empty());
  EXPECT_EQ(names_in(sandbox_ / "chosen"), std::vector<std::string>{"existing.bin"});
}

TEST_F(ItemContentTest, AFailedDownloadLeavesNoPartialFile) {
  sign_in();
  const json item = relayed_file("a.bin", std::string(1000, 'a'), "application/octet-stream");
  const std::string id = item.at("id").get<std::string>();
  // The dialog still returns a path, so the empty directory afterwards shows that the failure left
  // neither a target nor a working file.
  fail_next("/items/" + id + "/download", 404, "内容不存在");
  fs::create_directories(sandbox_ / "chosen");
  dialog_.answer(platform::SaveChoice::chosen(chosen("a.bin")));
  auto failed = download(id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "内容不存在");
  EXPECT_TRUE(names_in(sandbox_ / "chosen").empty());
}

TEST_F(ItemContentTest, CopyTextPutsTheWholeTextOnTheClipboardOrNeedsOne) {
  sign_in();
  const json text = relayed_text("line one\nline two\t");
  auto copied = run(copy_text(*app_, desktop_, text.at("id").get<std::string>()));
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(copied->is_null());
  EXPECT_EQ(clipboard(), std::vector<std::string>{"line one\nline two\t"});

  const json file = relayed_file("a.bin", "bytes", "application/octet-stream");
  auto refused = run(copy_text(*app_, desktop_, file.at("id").get<std::string>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "正文需要联网读取");
  EXPECT_EQ(clipboard().size(), 1u);
}

// The session is checked first: signed out, a plain id and a local one both get the sign-in
// message. Once signed in, the id is checked before a request is sent or a dialog opened.
TEST_F(ItemContentTest, EveryCommandNeedsASessionAndHostileIdsNeverReachAPath) {
  for (const std::string id : {"x", "local:abc"}) {
    EXPECT_EQ(run(download_item(*app_, desktop_, id)).error().text(), "请先登录");
    EXPECT_EQ(run(copy_text(*app_, desktop_, id)).error().text(), "请先登录");
    EXPECT_EQ(run(save_item(*app_, id)).error().text(), "请先登录");
    EXPECT_EQ(run(delete_temporary(*app_, id)).error().text(), "请先登录");
    EXPECT_EQ(run(preview_image(*app_, id)).error().text(), "请先登录");
  }
  sign_in();
  // Joined to "/items/", these values would name the list or a parent path instead of one item, so
  // they must be refused before an address is built.
  for (const std::string id : {"", ".", ".."}) {
    EXPECT_EQ(run(download_item(*app_, desktop_, id)).error().text(), "内容编号无效") << id;
    EXPECT_EQ(run(delete_temporary(*app_, id)).error().text(), "内容编号无效") << id;
    EXPECT_EQ(run(preview_image(*app_, id)).error().text(), "内容编号无效") << id;
  }
  EXPECT_TRUE(received("/items").empty());
  EXPECT_TRUE(dialog_.suggested().empty());
}

// ---- Permanent saves ----

class SaveItemTest : public ContentFixture {
 protected:
  std::string transfer_status(const std::string& transfer_id) {
    auto transfer = run(coordinator().temporary().get_transfer_receipt(transfer_id));
    return transfer ? transfer->status : transfer.error().text();
  }
  // Whether the one-shot resume of the saves ran: it uploads a queued save.
  bool uploaded_within_seconds() {
    return wait_for([&] { return !received("/uploads").empty(); });
  }
};

// The parts share one session and one database, so their order matters: save_controls must be
// empty after the local saves, hold one row after the server save, and still hold one after the
// refusals.
TEST_F(SaveItemTest, EachKindOfItemTakesItsRoad) {
  sign_in();
  const std::int64_t now = real_clock().unix_seconds_or_zero();

  // A local transfer: pinned and queued.
  const TransferManifest local = received_file("keep.bin", std::string(5000, 'k'), "application/x-keep");
  auto pending = run(save_item(*app_, "local:" + local.transfer_id));
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(*pending, (json{{"item", nullptr}, {"message", "已加入保存队列"}, {"state", "pending"}}));
  EXPECT_TRUE(uploaded_within_seconds());

  // A local transfer saved before answers its stored item, whatever the transfer is now.
  const TransferManifest done = received_file("done.bin", "done", "application/x-done");
  const json stored = permanent_text("the saved form");
  // The row planted below is what ties this item to the transfer. Marking the transfer deleted
  // afterwards rules out pinning and queuing it, so a "saved" answer must come from saved_results.
  json saved_form = stored;
  saved_form["transfer_id"] = done.transfer_id;
  control_sql("INSERT INTO saved_results(transfer_id,raw,created_at) VALUES(?,?,?)",
              {db::Value(done.transfer_id), db::Value(saved_form.dump()), db::Value(now)});
  ASSERT_TRUE(run(coordinator().temporary().mark_transfer_deleted(done.transfer_id)));
  auto saved = run(save_item(*app_, "local:" + done.transfer_id));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->at("state"), "saved");
  EXPECT_EQ(saved->at("message"), "已保存到服务器");
  EXPECT_EQ(saved->at("item").at("id"), stored.at("id"));

  // A relayed text has a local copy: saved through it, without a save control.
  const json text = relayed_text("relayed words");
  // Brings the relayed text into the cache together with its local copy, which the save below
  // needs to take the local path.
  refresh_items();
  auto through_local = run(save_item(*app_, text.at("id").get<std::string>()));
  ASSERT_TRUE(through_local) << through_local.error().text();
  EXPECT_EQ(through_local->at("state"), "pending");
  EXPECT_EQ(transfer_status(text.at("transfer_id").get<std::string>()), "pinned");
  EXPECT_TRUE(control_texts("SELECT request_id FROM save_controls").empty());

  // A relayed file without a local copy: the server is asked to keep it.
  const json file = relayed_file("kept.pdf", "%PDF-1.4 kept", "application/pdf");
  refresh_items();
  auto confirmed = run(save_item(*app_, file.at("id").get<std::string>()));
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->at("state"), "saved");
  EXPECT_TRUE(confirmed->at("item").at("expires_at").is_null());
  EXPECT_TRUE(server_item(file.at("id").get<std::string>()).at("expires_at").is_null());
  EXPECT_EQ(control_texts("SELECT state FROM save_controls").size(), 1u);

  // Refusals, each before anything is written.
  struct Refusal {
    std::string id;
    std::string text;
  };
  const json expiring = relayed_file("soon.pdf", "%PDF-1.4 soon", "application/pdf");
  refresh_items();
  // Changes the expiry in the cache only; the server's own record is untouched, so the refusal
  // comes from the cached row. The clock has at least reached this value, and an expiry equal to
  // the present second already counts as past.
  control_sql("UPDATE server_items SET expires_at=? WHERE id=?",
              {db::Value(now), db::Value(expiring.at("id").get<std::string>())});
  // The "local:" prefix is matched in its exact case, and an empty or path-like rest after it is
  // INVALID_INPUT. "Local:" is taken as a plain server id that is not known, so it ends as
  // EXPIRED, like a fresh UUID.
  const std::vector<Refusal> refusals = {
      {"local:", "INVALID_INPUT"},
      {"local:../x", "INVALID_INPUT"},
      {"Local:" + local.transfer_id, "EXPIRED"},
      {new_uuid_v4(), "EXPIRED"},
      {expiring.at("id").get<std::string>(), "EXPIRED"},
  };
  for (const Refusal& r : refusals) {
    auto refused = run(save_item(*app_, r.id));
    ASSERT_FALSE(refused) << r.id;
    EXPECT_EQ(refused.error().text(), r.text) << r.id;
  }
  EXPECT_EQ(control_texts("SELECT state FROM save_controls").size(), 1u);
}

// Follows one save control through three states: unconfirmed while the server answers 503,
// cancelled by a direct update, then saved. The request id must stay the same, so that the later
// attempt repeats the first request and does not open a second one.
TEST_F(SaveItemTest, ACancelledControlIsTakenUpAgainUnderItsRequestId) {
  sign_in();
  const json file = relayed_file("again.pdf", "%PDF-1.4 again", "application/pdf");
  const std::string id = file.at("id").get<std::string>();
  refresh_items();
  // The server cannot be reached: the save stays unconfirmed.
  accounts_->control("POST", "/faults",
                     {{"path", "/saves/"}, {"match", "prefix"}, {"status", 503}, {"count", 10},
                      {"body", {{"message", "维护中"}}}});
  // A server that cannot confirm is not an error here: the command succeeds with state
  // "unconfirmed" and a warning that the item may still expire. The fault covers ten requests, so
  // further attempts meet it too, and it has to be removed before the second save.
  auto unconfirmed = run(save_item(*app_, id));
  ASSERT_TRUE(unconfirmed) << unconfirmed.error().text();
  EXPECT_EQ(*unconfirmed, (json{{"item", nullptr},
                                {"message", "需联网确认保存，临时内容仍可能过期"},
                                {"state", "unconfirmed"}}));
  const auto requests = control_texts("SELECT request_id FROM save_controls WHERE item_id=?",
                                      {db::Value(id)});
  ASSERT_EQ(requests.size(), 1u);

  control_sql("UPDATE save_controls SET state='cancelled',error='已取消' WHERE item_id=?",
              {db::Value(id)});
  accounts_->control("DELETE", "/faults");
  auto saved = run(save_item(*app_, id));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->at("state"), "saved");
  EXPECT_EQ(control_texts("SELECT request_id FROM save_controls WHERE item_id=?", {db::Value(id)}),
            requests);
  // In SQL, joining text with NULL gives NULL, so coalesce turns a missing error into an empty
  // string. The single value "saved/" thus proves one row, state saved, with the old error
  // cleared.
  EXPECT_EQ(control_texts("SELECT state||'/'||coalesce(error,'') FROM save_controls"),
            std::vector<std::string>{"saved/"});
}

// ---- Deletion ----

class DeleteTemporaryTest : public ContentFixture {};

TEST_F(DeleteTemporaryTest, EachRoadDeletesTheCopiesItMayHave) {
  sign_in();
  auto deleted = [&](const std::string& id) {
    auto r = run(delete_temporary(*app_, id));
    EXPECT_TRUE(r) << id << ": " << r.error().text();
  };
  // A failed lookup counts as gone. The receipt would not answer this question, because it can
  // still be read after a deletion, with status "deleted".
  auto gone_locally = [&](const std::string& transfer_id) {
    auto t = run(coordinator().temporary().get_temporary_transfer(transfer_id));
    return !t;
  };

  // A permanent item is refused and changes nothing.
  const json permanent = permanent_text("kept for good");
  auto refused = run(delete_temporary(*app_, permanent.at("id").get<std::string>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "内容已保存，请刷新后再删除");
  EXPECT_FALSE(server_item(permanent.at("id").get<std::string>()).is_null());

  // Received over the LAN, with a relayed copy of the same transfer cached: only local.
  const TransferManifest lan = received_file("lan.bin", "over the lan", "application/x-lan");
  const json relayed_copy = relayed_file("lan.bin", "over the lan", "application/x-lan", true,
                                         lan.transfer_id);
  // The relayed copy shares its transfer id with the LAN transfer, and the refresh caches it, so a
  // server id could be found. The emptied log then shows that the deletion left that server item
  // alone.
  refresh_items();
  accounts_->control("DELETE", "/requests");
  deleted("local:" + lan.transfer_id);
  EXPECT_TRUE(received("/items/").empty());
  EXPECT_TRUE(gone_locally(lan.transfer_id));

  // A relayed text with its local copy, by its local id: the cached server id is deleted.
  const json text = relayed_text("relayed and copied");
  refresh_items();
  const std::string text_transfer = text.at("transfer_id").get<std::string>();
  deleted("local:" + text_transfer);
  // The id given was local, so the server id must come from the cached row. Exactly one request, a
  // DELETE, means the item was not read from the server first.
  const auto deletes = received("/items/" + text.at("id").get<std::string>());
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes.front().at("method"), "DELETE");
  EXPECT_TRUE(server_item(text.at("id").get<std::string>()).is_null());
  EXPECT_TRUE(gone_locally(text_transfer));
  EXPECT_TRUE(control_texts("SELECT id FROM server_items WHERE transfer_id=?",
                            {db::Value(text_transfer)}).empty());

  // A relayed file by its server id, without a local copy.
  const json file = relayed_file("f.bin", "file bytes", "application/octet-stream");
  refresh_items();
  deleted(file.at("id").get<std::string>());
  EXPECT_TRUE(server_item(file.at("id").get<std::string>()).is_null());
  EXPECT_TRUE(control_texts("SELECT id FROM server_items WHERE id=?",
                            {db::Value(file.at("id").get<std::string>())}).empty());

  // A local item with no cached relayed row: deleted only here.
  const TransferManifest alone = received_file("alone.bin", "alone", "application/x", "server");
  accounts_->control("DELETE", "/requests");
  deleted("local:" + alone.transfer_id);
  EXPECT_TRUE(received("/items/").empty());
  EXPECT_TRUE(gone_locally(alone.transfer_id));
}

TEST_F(DeleteTemporaryTest, APinnedSaveIsCancelledBeforeTheTransferGoes) {
  sign_in();
  // Uploads hang, so the save task stays queued or running.
  accounts_->control("POST", "/faults",
                     {{"path", "/uploads"}, {"match", "prefix"}, {"hang", true}, {"count", 100}});
  const TransferManifest file = received_file("pinned.bin", std::string(4000, 'p'), "application/x");
  auto pending = run(save_item(*app_, "local:" + file.transfer_id));
  ASSERT_TRUE(pending) << pending.error().text();
  auto pinned = run(coordinator().temporary().pinned_transfers());
  ASSERT_TRUE(pinned && pinned->size() == 1u);
  // The pin holds the id of the outbox task. It is read before the deletion because the task must
  // be looked up afterwards, when the transfer is no longer pinned.
  const std::string save_request = pinned->front().save_request;

  auto deleted = run(delete_temporary(*app_, "local:" + file.transfer_id));
  ASSERT_TRUE(deleted) << deleted.error().text();
  auto task = run(outbox::get_task(runtime()->outbox, save_request));
  // The outer check says whether the lookup worked, the inner one whether the task exists:
  // cancelling keeps its row.
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->state, "cancelled");
  auto receipt = run(coordinator().temporary().get_transfer_receipt(file.transfer_id));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, "deleted");
  EXPECT_FALSE(fs::exists(runtime()->account_dir / "temporary" / "payloads" /
                          (file.transfer_id + ".data")));
}

// The local copy may go only once the server has deleted the item. Here the server fails, so the
// transfer must remain readable.
TEST_F(DeleteTemporaryTest, OfflineARelayedItemIsFoundInTheCacheAndTheDeleteFailsWithItsMessage) {
  sign_in();
  const json text = relayed_text("offline words");
  const std::string id = text.at("id").get<std::string>();
  refresh_items();
  // The fault names no method, so it answers both the read of the item and the DELETE, one use for
  // each. The failed read makes the command fall back on the cached row; the failed DELETE
  // supplies the error.
  accounts_->control("POST", "/faults", {{"path", "/items/" + id}, {"status", 503}, {"count", 2},
                                         {"body", {{"message", "暂时不可用"}}}});
  auto failed = run(delete_temporary(*app_, id));
  ASSERT_FALSE(failed);
  // The failure's message, nothing added.
  EXPECT_EQ(failed.error().text(), "暂时不可用");
  // Nothing of the local copy went.
  EXPECT_TRUE(run(coordinator().temporary().get_temporary_transfer(
      text.at("transfer_id").get<std::string>())));
}

TEST_F(DeleteTemporaryTest, AHostileTransferIdFromTheServerTouchesNoFileOutsideTheStore) {
  sign_in();
  const fs::path account = runtime()->account_dir;
  // Places that a path built from the transfer id could reach. Payloads are stored as
  // temporary/payloads/<id>.data, so "../x" would lead to temporary/x.data and "../../victim" to
  // victim.data in the account directory.
  const std::vector<fs::path> victims = {account / "temporary" / "x.data",
                                         account / "temporary" / "victim",
                                         account / "victim.data", sandbox_ / "victim.data"};
  for (const fs::path& victim : victims) write_file(victim, "keep me");
  for (const std::string hostile : {"../x", "../../victim", "../../../victim", "..", "/etc/passwd",
                                    "../payloads/../x", "%2e%2e/x"}) {
    const json text = relayed_text("hostile " + hostile);
    const std::string id = text.at("id").get<std::string>();
    refresh_items();
    json forged = text;
    forged["transfer_id"] = hostile;
    // The stored JSON and the column are both changed, so the command meets the forged id
    // whichever of them it reads.
    control_sql("UPDATE server_items SET raw=?, transfer_id=? WHERE id=?",
                {db::Value(forged.dump()), db::Value(hostile), db::Value(id)});
    // The item comes from the cache, carrying the forged transfer id.
    accounts_->control("POST", "/faults", {{"path", "/items/" + id}, {"method", "GET"},
                                           {"status", 503}, {"body", {{"message", "x"}}}});
    // Success and refusal are both allowed, but a refusal must be INVALID_INPUT. The files
    // compared after the loop decide the test.
    auto r = run(delete_temporary(*app_, id));
    if (!r) {
      EXPECT_EQ(r.error().text(), "INVALID_INPUT") << hostile;
    }
  }
  for (const fs::path& victim : victims) {
    EXPECT_EQ(read_file(victim), "keep me") << victim;
  }
}

// ---- Image previews ----

class PreviewImageTest : public ContentFixture {
 protected:
  fs::path preview_dir() { return *app::preview_dir(app_->paths()); }
  // The next GET of the item answers `item` as the server's record.
  void serve_item(const json& item) {
    accounts_->control("POST", "/faults", {{"path", "/items/" + item.at("id").get<std::string>()},
                                           {"method", "GET"}, {"status", 200}, {"body", item}});
  }
  // A permanent image record, with expires_at null. Its blob id refers to no stored file, so a
  // size near the limit can be claimed without creating that much data.
  json image_record(std::int64_t size) {
    return {{"id", new_uuid_v4()}, {"kind", "image"}, {"title", "big"}, {"text", nullptr},
            {"blob_id", new_uuid_v4()}, {"filename", "big.png"}, {"size_bytes", size},
            {"folder_id", nullptr}, {"version", 1}, {"created_at", 1}, {"updated_at", 1},
            {"deleted_at", nullptr}, {"transfer_id", nullptr}, {"expires_at", nullptr}};
  }
};

// The eight-byte PNG signature followed by filler. It is no decodable picture; the tests compare
// previews byte for byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p');

// The directory is cleared selectively. "junk" and "99999999999-old.png" go, the latter in spite
// of its large leading number, while the capture file, both names with ".partial" and the
// subdirectory stay.
TEST_F(PreviewImageTest, CopiesAnImageIntoAFreshlyClearedPreviewDirectory) {
  sign_in();
  fs::create_directories(preview_dir() / "kept-dir");
  for (const std::string name : {"1-capture-a.png", "99999999999-old.png", "x.partial-1",
                                 "9999999999-u.partial", "junk"}) {
    write_file(preview_dir() / name, "old");
  }
  const json image = relayed_file("pic.png", kPng, "image/png");
  auto path = run(preview_image(*app_, image.at("id").get<std::string>()));
  ASSERT_TRUE(path) << path.error().text();
  const fs::path file = path->get<std::string>();
  EXPECT_EQ(read_file(file), kPng);
  EXPECT_EQ(file.parent_path(), preview_dir());
  const std::string name = file.filename().string();
  // The digits before the first dash are the preview's expiry in Unix seconds, here taken over
  // from the item.
  EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(image.at("expires_at").get<std::int64_t>()));
  EXPECT_EQ(file.extension(), ".png");
  std::vector<std::string> left = {"1-capture-a.png", "9999999999-u.partial", name, "kept-dir",
                                   "x.partial-1"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(preview_dir()), left);
}

// An item without an expiry gets one for its preview: the present time plus 600 seconds. The clock
// is read on both sides of the command because it may tick in between: with 1000 before and 1001
// after, 1600 and 1601 are both accepted.
TEST_F(PreviewImageTest, APermanentImageExpiresInTenMinutesAndALocalOneIsCopied) {
  sign_in();
  const json image = relayed_file("p.png", kPng, "image/png", false);
  const std::int64_t before = real_clock().unix_seconds_or_zero();
  auto path = run(preview_image(*app_, image.at("id").get<std::string>()));
  ASSERT_TRUE(path) << path.error().text();
  const std::string name = fs::path(path->get<std::string>()).filename().string();
  const std::int64_t expiry = std::stoll(name.substr(0, name.find('-')));
  EXPECT_GE(expiry, before + 600);
  EXPECT_LE(expiry, real_clock().unix_seconds_or_zero() + 600);

  const TransferManifest local = received_file("l.png", kPng, "image/png");
  accounts_->control("DELETE", "/requests");
  auto copied = run(preview_image(*app_, "local:" + local.transfer_id));
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(copied->get<std::string>()), kPng);
  EXPECT_TRUE(received("/").empty());
}

// Kind and size are checked before the directory is cleared, so "junk" survives both refusals. The
// limit is inclusive: 25,000,001 bytes are refused and 25,000,000 pass.
TEST_F(PreviewImageTest, RefusesWhatIsNoImageOrTooLargeBeforeTouchingAnyFile) {
  sign_in();
  fs::create_directories(preview_dir());
  write_file(preview_dir() / "junk", "old");
  const json text = relayed_text("not a picture");
  EXPECT_EQ(run(preview_image(*app_, text.at("id").get<std::string>())).error().text(),
            "此内容不是图片");
  const json too_large = image_record(25'000'001);
  serve_item(too_large);
  EXPECT_EQ(run(preview_image(*app_, too_large.at("id").get<std::string>())).error().text(),
            "图片较大，请下载查看");
  EXPECT_EQ(names_in(preview_dir()), std::vector<std::string>{"junk"});
  // Exactly the limit passes the check (its download then fails: the server has no file).
  const json largest = image_record(25'000'000);
  serve_item(largest);
  auto r = run(preview_image(*app_, largest.at("id").get<std::string>()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text(), "图片较大，请下载查看");
  // Now "junk" is gone although the preview failed: clearing follows the checks and does not wait
  // for a successful download. No partial file remains either.
  EXPECT_TRUE(names_in(preview_dir()).empty());
}

}  // namespace
}  // namespace vessly::test

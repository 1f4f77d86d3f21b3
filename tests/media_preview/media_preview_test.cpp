/*
 * Checks how a file preview is made, first through the stateless checks and then through a
 * signed-in runtime. The checks map a file name to a type, compare sizes, look at the first bytes
 * and compare digests. In the fixture, a scripted server answers from item_ and preview_, which a
 * test sets with serve() before it calls preview(); ids starting with "local:" are answered from
 * the coordinator's temporary store instead. The server and local tests also look for files left
 * in the preview directory, so they delete a preview once it has been checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "src/app/preview_cache.hpp"
#include "src/media_preview/media_preview.hpp"
#include "tests/api/test_http_server.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

namespace fs = std::filesystem;
using namespace media_preview;
using nlohmann::json;

// The explicit length 8 covers exactly the PNG signature; with the filler the body is 3,008 bytes,
// which the cases below use as the item's recorded size.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');

TEST(PreviewTypeTest, TheTableDecidesByTheLowerCasedLastExtension) {
  struct Case {
    std::string name;
    std::string kind;
    std::string mime;
    std::string extension;
  };
  // The extension is what follows the last dot, or the whole name when there is no dot: "a.b.webm"
  // gives webm and a bare "pdf" counts as a PDF. Aliases end in one stored extension, so "a.JPEG"
  // becomes jpg and "movie.ogv" becomes ogg. Nothing is trimmed, so the trailing space in "a.png "
  // makes the type unknown, as does the empty extension of "name.". An empty kind marks a name
  // that must be refused.
  const std::vector<Case> cases = {
      {"Clip.PNG", "image", "image/png", "png"},   {"a.jpg", "image", "image/jpeg", "jpg"},
      {"a.JPEG", "image", "image/jpeg", "jpg"},    {"a.webp", "image", "image/webp", "webp"},
      {"a.gif", "image", "image/gif", "gif"},      {"a.b.webm", "video", "video/webm", "webm"},
      {"a.mp4", "video", "video/mp4", "mp4"},      {"a.ogg", "video", "video/ogg", "ogg"},
      {"movie.ogv", "video", "video/ogg", "ogg"},  {"pdf", "pdf", "application/pdf", "pdf"},
      {"x.Pdf", "pdf", "application/pdf", "pdf"},  {"name.", "", "", ""},
      {"a.txt", "", "", ""},                       {"", "", "", ""},
      {"a.png ", "", "", ""},                      {"a.svg", "", "", ""},
  };
  for (const Case& c : cases) {
    Result<PreviewType> type = preview_mime_for_extension(c.name);
    if (c.kind.empty()) {
      ASSERT_FALSE(type) << c.name;
      EXPECT_EQ(type.error().text(), kTextUnsupportedFormat) << c.name;
    } else {
      ASSERT_TRUE(type) << c.name;
      EXPECT_EQ(*type, (PreviewType{c.kind, c.mime, c.extension})) << c.name;
    }
  }
}

TEST(PreviewChecksTest, SizesSignaturesAndDigests) {
  // Both sizes must agree and lie between 1 and 200,000,000, with both ends allowed. Equal sizes
  // are not enough, as 0 and 200,000,001 show, and 9 against 10 fails although both are in range.
  EXPECT_TRUE(check_preview_size(1, 1));
  EXPECT_TRUE(check_preview_size(200'000'000, 200'000'000));
  EXPECT_FALSE(check_preview_size(0, 0));
  EXPECT_FALSE(check_preview_size(200'000'001, 200'000'001));
  EXPECT_FALSE(check_preview_size(9, 10));
  EXPECT_FALSE(check_preview_size(5, -1));

  struct Signature {
    std::string mime;
    std::string head;
    bool passes;
  };
  // Literals with embedded zero bytes need an explicit length, or the string would end at the
  // first zero. The mp4 literal is split after \x18 because the f of "ftyp" is a hex digit and
  // would be read into the escape. "ftyp" counts only after four leading bytes. Matroska shares
  // its first four bytes with WebM, so the word "webm" must follow. For PDF, 1,019 spaces and the
  // five bytes of "%PDF-" end at byte 1,024 and pass, while 1,100 spaces push the marker too far.
  const std::vector<Signature> signatures = {
      {"image/png", kPng.substr(0, 8), true},
      {"image/png", kPng.substr(0, 7), false},
      {"image/jpeg", "\xFF\xD8\xFF", true},
      {"image/jpeg", "\xFF\xD8\xFE", false},
      {"image/gif", "GIF89a", true},
      {"image/gif", "GIF87a...", true},
      {"image/gif", "GIF88a", false},
      {"image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {"image/webp", std::string("RIFF\x10\0\0\0WAVE", 12), false},
      {"video/mp4", std::string("\0\0\0\x18" "ftypmp42", 12), true},
      {"video/mp4", "ftyp", false},
      {"video/webm", "\x1A\x45\xDF\xA3 ... webm ...", true},
      {"video/webm", "\x1A\x45\xDF\xA3 ... matroska", false},
      {"video/ogg", "OggS\0", true},
      {"video/ogg", "oggs", false},
      {"application/pdf", std::string(500, ' ') + "%PDF-1.7", true},
      {"application/pdf", std::string(1'100, ' ') + "%PDF-1.7", false},
      {"application/pdf", std::string(1'019, ' ') + "%PDF-", true},
      {"text/plain", "anything", false},
  };
  for (const Signature& s : signatures) {
    // The check is given no more than kHeadBytes, so a marker beyond that point is cut off before
    // it is looked for. Shorter heads pass through whole, since substr clamps the length.
    const std::string head = s.head.substr(0, kHeadBytes);
    EXPECT_EQ(passes_content_check(s.mime, head), s.passes) << s.mime << " " << s.head.size();
  }

  std::string lower = sha256_hex("abc");
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // An absent expected digest counts as a match, and hex digits match in either case. Each round
  // hashes anew, so no result depends on what an earlier comparison did to the digest.
  for (const std::optional<std::string>& expected :
       std::vector<std::optional<std::string>>{std::nullopt, lower, upper}) {
    Sha256 digest;
    digest.update("abc");
    EXPECT_TRUE(sha256_hex_equals(expected, digest));
  }
  Sha256 other;
  other.update("abd");
  EXPECT_FALSE(sha256_hex_equals(lower, other));
  Sha256 shorter;
  shorter.update("abc");
  // Dropping the first digit leaves 63 of the 64. The digest is of the same bytes, so only the
  // length of the expected text can cause the refusal.
  EXPECT_FALSE(sha256_hex_equals(lower.substr(1), shorter));
}

TEST(PreviewHandleTest, WritesItsRecordInItsOwnKeyOrder) {
  // The byte \xFF cannot occur in UTF-8, and dump() in its default mode throws on such text, so
  // preview_handle_json has to put U+FFFD in its place first. The expected key order is not
  // alphabetical either, which the default json object would produce.
  PreviewHandle handle{"image", "/tmp/p/\xFF.png", "a.png", 42};
  // The path is already valid UTF-8 in the value.
  EXPECT_EQ(preview_handle_json(handle).dump(),
            "{\"kind\":\"image\",\"path\":\"/tmp/p/\xEF\xBF\xBD.png\",\"filename\":\"a.png\","
            "\"expires_at\":42}");
}

// A runtime signed in on a scripted server that serves one item record and its preview reply.
class PreviewFileTest : public SessionFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestHttpServer>([this](const TestRequest& request) {
      // Requests are handled while the test thread may be in serve(), so both sides take mutex_
      // before touching item_ and preview_.
      std::lock_guard lock(mutex_);
      // Before the first serve() the item has no id and the prefix ends in a slash. Targets are
      // compared whole, so a request for another id gets the 404.
      const std::string prefix = "/api/v1/items/" + item_.value("id", std::string());
      if (request.target == prefix) return reply(200, item_.dump(), {{"Content-Type", "application/json"}});
      if (request.target == prefix + "/preview") return preview_;
      return reply(404, R"({"message":"内容不存在"})");
    });
    app_ = make_runtime();
    // The server has to be listening by now, because the address handed to the runtime contains
    // its port.
    auto started = start(*app_, fmt::format("http://127.0.0.1:{}", server_->port()), "token",
                         account_value(user_id_));
    ASSERT_TRUE(started) << started.error().text();
  }

  static json account_value(const std::string& id) {
    return {{"id", id}, {"username", "alice"}, {"is_admin", false}};
  }

  // A live, unexpired file item of version 1. Each call makes a new id, so cases never share one,
  // and tests break a single field to reach a single refusal.
  json record(const std::string& filename, std::int64_t size) {
    return {{"id", new_uuid_v4()}, {"kind", "file"}, {"title", filename}, {"text", nullptr},
            {"blob_id", new_uuid_v4()}, {"filename", filename}, {"size_bytes", size},
            {"folder_id", nullptr}, {"version", 1}, {"created_at", 1}, {"updated_at", 1},
            {"deleted_at", nullptr}, {"transfer_id", nullptr}, {"expires_at", nullptr}};
  }

  // Item and reply change under one lock, so no request can see the new item together with the old
  // reply.
  void serve(json item, TestReply preview) {
    std::lock_guard lock(mutex_);
    item_ = std::move(item);
    preview_ = std::move(preview);
  }

  Result<PreviewHandle> preview(const std::string& id) {
    return run(preview_file(*app_, id));
  }

  std::vector<std::string> preview_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads keep a directory that cannot be opened from throwing; the list is
    // then empty, the same as for a directory without files.
    for (fs::directory_iterator it(*app::preview_dir(app_->paths()), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  // Members are destroyed in reverse order: the runtime goes first, then the server, and the state
  // its handler reads goes last.
  std::mutex mutex_;
  // Must start as an object, not null, because value() in the handler throws on any other JSON
  // type.
  json item_ = json::object();
  TestReply preview_;
  std::unique_ptr<TestHttpServer> server_;
  std::shared_ptr<app::Runtime> app_;
};

TEST_F(PreviewFileTest, AServerPreviewPassesOnlyWithTheExactTypeAndLength) {
  const std::string body = kPng;
  const std::string length = std::to_string(body.size());
  // Builds a reply byte by byte, for heads that have no length or a wrong one. Each line in
  // head_lines must bring its own CRLF; only the blank line that ends the head is added here.
  auto raw = [&](std::string head_lines, std::string bytes, bool close = false) {
    TestReply r;
    r.bytes = "HTTP/1.1 200 OK\r\n" + head_lines + "\r\n" + bytes;
    r.close = close;
    return r;
  };
  struct Case {
    std::string name;
    TestReply reply;
    std::string error;  // empty: the preview is made
  };
  // The item records 3,008 bytes of image/png. Spaces and parameters around the type are ignored,
  // but its letter case is not. A reply without a length is refused even when its body is
  // complete, and 3,009 bytes are refused as a changed reply. A reply that announces 3,008 bytes
  // and closes after 100 is a broken download instead. The last case overwrites three bytes and
  // keeps the length, so it passes the type and length checks and fails on content.
  const std::vector<Case> cases = {
      {"exact", reply(200, body, {{"Content-Type", "image/png"}}), ""},
      {"parameter", reply(200, body, {{"Content-Type", " image/png ; x=y"}}), ""},
      {"upper case", reply(200, body, {{"Content-Type", "IMAGE/PNG"}}), kTextReplyChanged},
      {"other type", reply(200, body, {{"Content-Type", "image/jpeg"}}), kTextReplyChanged},
      {"no type", reply(200, body), kTextReplyChanged},
      {"no length", raw("Content-Type: image/png\r\nConnection: close\r\n", body, true),
       kTextReplyChanged},
      {"other length", reply(200, body + "x", {{"Content-Type", "image/png"}}), kTextReplyChanged},
      {"cut short",
       raw("Content-Type: image/png\r\nContent-Length: " + length + "\r\n", body.substr(0, 100),
           true),
       kTextDownloadBroken},
      {"not found", reply(404, R"({"message":"x"})"), "无法预览（HTTP 404），请下载后打开"},
      {"wrong signature",
       reply(200, "\xFF\xD8\xFF" + body.substr(3), {{"Content-Type", "image/png"}}),
       kTextCheckFailed},
  };
  for (const Case& c : cases) {
    const json item = record("shot.PNG", static_cast<std::int64_t>(body.size()));
    serve(item, c.reply);
    // Taken before the request, so it can only be earlier than the moment the expiry is counted
    // from, and the lower bound of 300 seconds holds however long the download takes.
    const std::int64_t before = real_clock().unix_seconds_or_zero();
    Result<PreviewHandle> handle = preview(item.at("id").get<std::string>());
    if (c.error.empty()) {
      ASSERT_TRUE(handle) << c.name << ": " << handle.error().text();
      EXPECT_EQ(handle->kind, "image") << c.name;
      EXPECT_EQ(handle->filename, "shot.PNG") << c.name;
      EXPECT_GE(handle->expires_at, before + 300) << c.name;
      EXPECT_EQ(read_file(handle->path), body) << c.name;
      // The stored file takes the table's lower-case extension, while the handle keeps the item's
      // own "shot.PNG".
      EXPECT_EQ(handle->path.extension(), ".png");
      const std::string name = handle->path.filename().string();
      // The stored name begins with the expiry in Unix seconds up to the first dash, so the expiry
      // can be read from the name alone.
      EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(handle->expires_at));
      EXPECT_EQ(preview_files().size(), 1u) << c.name;
      // The next case counts files again and expects one or none.
      fs::remove(handle->path);
    } else {
      ASSERT_FALSE(handle) << c.name;
      EXPECT_EQ(handle.error().text(), c.error) << c.name;
      EXPECT_TRUE(preview_files().empty()) << c.name;
    }
  }
}

TEST_F(PreviewFileTest, TheItemIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    json item;
    std::string error;
  };
  json text = record("a.png", 10);
  text["kind"] = "text";
  json deleted = record("a.png", 10);
  deleted["deleted_at"] = 5;
  json expired = record("a.png", 10);
  expired["expires_at"] = 1;
  // Each record would pass but for one property: the text and deleted items still have a good name
  // and a size of 10. The limits on size apply to the recorded size, before any bytes are fetched.
  const std::vector<Case> cases = {
      {"empty", record("a.png", 0), kTextSizeMismatch},
      {"too large", record("a.png", 200'000'001), kTextSizeMismatch},
      {"text", text, kTextNoPreview},
      {"deleted", deleted, kTextNoPreview},
      {"unknown type", record("a/b\\c.docx", 10), kTextUnsupportedFormat},
      {"no name", record("", 10), kTextUnsupportedFormat},
  };
  for (const Case& c : cases) {
    // If a preview were requested after all, the 500 would give a different text from the expected
    // one.
    serve(c.item, reply(500));
    auto handle = preview(c.item.at("id").get<std::string>());
    ASSERT_FALSE(handle) << c.name;
    EXPECT_EQ(handle.error().text(), c.error) << c.name;
  }
  // An id is either a canonical lower-case UUID or "local:" followed by one. The prefix is
  // case-sensitive, and an upper-case UUID is refused like a path.
  for (const std::string& id : std::vector<std::string>{"../x", "local:../x", "local:", "", "LOCAL:" + new_uuid_v4(),
                               "6F1C1BDE-0C3B-4F7E-9A55-3A1D2B7C9E01"}) {
    EXPECT_EQ(preview(id).error().text(), kTextBadItemId) << id;
  }
  EXPECT_TRUE(preview_files().empty());
  // Looking up the item record is allowed; asking for its preview is not.
  for (const TestRequest& request : server_->requests()) {
    EXPECT_EQ(request.target.find("/preview"), std::string::npos) << request.target;
  }
}

TEST_F(PreviewFileTest, A401EndsTheSession) {
  const json item = record("a.pdf", 10);
  // The item itself is served normally, so the 401 comes from the preview request. It must end the
  // session with exactly one event, not merely fail this preview.
  serve(item, reply(401, R"({"message":"x"})"));
  EXPECT_EQ(preview(item.at("id").get<std::string>()).error().text(), kTextSessionEnded);
  EXPECT_EQ(shell_->events_named("session-expired").size(), 1u);
}

TEST_F(PreviewFileTest, ALocalPayloadIsCheckedAgainstItsSizeSignatureAndDigest) {
  auto runtime = live(*app_);
  // The store is a reference into the coordinator, so runtime has to be kept for as long as the
  // store is used.
  TemporaryStore& store = runtime->coordinator->temporary();
  // Takes a file through register, append and complete, in that order, with size and digest
  // computed from the real bytes. It returns a value, so it uses EXPECT; ASSERT needs a function
  // returning void.
  auto held = [&](const std::string& filename, const std::string& bytes) {
    TransferManifest m;
    m.transfer_id = new_uuid_v4();
    m.kind = "file";
    m.title = filename;
    m.filename = filename;
    m.mime = "application/pdf";
    m.size_bytes = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256_hex(bytes);
    EXPECT_TRUE(run(store.register_transfer(m)));
    EXPECT_TRUE(run(store.append_chunk(m.transfer_id, 0, bytes)));
    EXPECT_TRUE(run(store.complete_transfer_via(m.transfer_id, "lan",
                                                real_clock().unix_seconds_or_zero() + 100)));
    return m;
  };
  const std::string pdf = std::string(500, '\n') + "%PDF-1.7 body";
  const TransferManifest good = held("doc.pdf", pdf);
  auto handle = preview("local:" + good.transfer_id);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(handle->kind, "pdf");
  // A local preview may not outlive the held file, which expires 100 seconds after completion,
  // well short of the 300 a server preview gets.
  EXPECT_LE(handle->expires_at, real_clock().unix_seconds_or_zero() + 100);
  EXPECT_EQ(read_file(handle->path), pdf);
  // Local ids are answered without a single server request.
  EXPECT_TRUE(server_->requests().empty());
  fs::remove(handle->path);

  const fs::path payloads = runtime->account_dir / "temporary" / "payloads";
  const TransferManifest changed = held("changed.pdf", pdf);
  // Replaces the payload behind the store's back, so the manifest still describes the old bytes.
  // The added "more" makes the file four bytes longer than recorded.
  write_file(payloads / (changed.transfer_id + ".data"), pdf + "more");
  EXPECT_EQ(preview("local:" + changed.transfer_id).error().text(), kTextSizeChanged);

  const TransferManifest forged = held("forged.pdf", pdf);
  std::string other = pdf;
  // The last byte turns from 'y' to 'X'. Size and signature still fit, which leaves the digest as
  // the only check that can notice.
  other.back() = 'X';
  write_file(payloads / (forged.transfer_id + ".data"), other);
  EXPECT_EQ(preview("local:" + forged.transfer_id).error().text(), kTextCheckFailed);

  // Size and digest are right here, since held() computes them from these bytes; only the marker,
  // 1,100 bytes in, is out of reach.
  const TransferManifest late = held("late.pdf", std::string(1'100, ' ') + "%PDF-1.7");
  EXPECT_EQ(preview("local:" + late.transfer_id).error().text(), kTextCheckFailed);
  EXPECT_TRUE(preview_files().empty());
}

}  // namespace
}  // namespace vessly::test

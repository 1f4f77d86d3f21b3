// The recent capture: the image on the (fake) clipboard offered once while the window is in
// front, its file in the preview directory, the 600-second timer on the manual clock, sending
// and dismissing, and the capture of a session that is no longer the one signed in.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_record.hpp"
#include "src/capture/recent_capture.hpp"
#include "tests/send/send_fixture.hpp"
#include "tests/support/png_reader.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;

// Images of the same size but another shade differ only in their pixels, so the tests can bring
// "another image" without touching the size.
std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < width * height; ++i)
    rgba.insert(rgba.end(), {shade, shade, 7, 255});
  return rgba;
}

// Every test starts signed in, with the window shown and a 4 x 3 image on the clipboard. state_
// remembers the offer between calls, as the captures depend on what was seen before.
class RecentCaptureTest : public SendFixture {
 protected:
  void SetUp() override {
    // The base setup has to run first: the sign-in, the window and the clipboard used next come
    // from the fixture.
    SendFixture::SetUp();
    sign_in();
    desktop_.main_window().show();
    clipboard_->set_image(4, 3, solid(4, 3, 1));
  }

  Result<json> get() { return run(capture::get_recent_capture(*app_, state_, desktop_)); }
  Result<json> send(const std::string& id) {
    return run(capture::send_recent_capture(*app_, *state_, desktop_, id));
  }
  Result<json> dismiss(const std::string& id) {
    return run(capture::dismiss_recent_capture(*app_, *state_, id));
  }

  // The capture offered now (failing the test when there is none).
  json offered() {
    const auto answer = get();
    EXPECT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer && answer->is_object()) << (answer ? answer->dump() : "");
    return answer ? *answer : json();
  }

  fs::path preview_dir() { return sandbox_.path() / "cache" / "preview"; }

  std::vector<fs::path> preview_files() {
    std::vector<fs::path> files;
    // The directory does not exist until a capture needs it, and a directory_iterator on a missing
    // path throws.
    if (!fs::exists(preview_dir())) return files;
    for (const auto& entry : fs::directory_iterator(preview_dir())) files.push_back(entry.path());
    return files;
  }

  std::shared_ptr<capture::CaptureState> state_ = std::make_shared<capture::CaptureState>();
};

TEST_F(RecentCaptureTest, OneImageIsOneCaptureWithItsFileNamedByItsExpiry) {
  // The manual clock stands still unless a test advances it, so the expiry can be compared
  // exactly.
  const std::int64_t now = clock_.unix_seconds_or_zero();
  const json first = offered();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["title"], "最近截图");
  EXPECT_EQ(first["source"], "clipboard");
  EXPECT_EQ(first["expires_at"], now + 600);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  const fs::path file = first["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), preview_dir());
  EXPECT_EQ(file.filename().string(),
            std::to_string(now + 600) + "-capture-" + first["id"].get<std::string>() + ".png");
  const auto decoded = decode_png(read_file(file));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, solid(4, 3, 1));
  // Its key order is the record's, also in the command's reply.
  EXPECT_EQ(capture::recent_capture_json(capture::RecentCapture{"i", "p", "t", "s", 1}).dump(),
            R"({"id":"i","path":"p","title":"t","source":"s","expires_at":1})");

  // A second look at the same image returns the same record, with the same id and expiry, and
  // writes no second file; looking does not prolong the offer.
  EXPECT_EQ(offered(), first);
  EXPECT_EQ(preview_files(), std::vector<fs::path>{file});
}

TEST_F(RecentCaptureTest, ADismissedImageStaysDismissedUntilAnotherImageCameBetween) {
  const json first = offered();
  EXPECT_EQ(*dismiss(first["id"]), json(nullptr));
  EXPECT_TRUE(preview_files().empty());
  // The image is still on the clipboard, but having been dismissed it is not offered again.
  EXPECT_EQ(*get(), json(nullptr));

  clipboard_->set_image(4, 3, solid(4, 3, 2));
  const json second = offered();
  EXPECT_NE(second["id"], first["id"]);

  // The first image is back, and because another one came between, its dismissal no longer holds.
  // It gets a new id and not its old one.
  clipboard_->set_image(4, 3, solid(4, 3, 1));
  const json again = offered();
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_NE(again["id"], second["id"]);
  // The newer image replaced the capture on offer and its file.
  EXPECT_EQ(preview_files(), std::vector<fs::path>{again["path"].get<std::string>()});
}

TEST_F(RecentCaptureTest, TheTimerEndsTheOfferAfterSixHundredSeconds) {
  const json first = offered();
  const fs::path file = first["path"].get<std::string>();
  // At 599 seconds the file must still be there; the next second completes the 600 and ends the
  // offer.
  advance(std::chrono::seconds(599));
  EXPECT_TRUE(fs::exists(file));
  advance(std::chrono::seconds(1));
  // The timer's work runs on the runtime after the clock has moved, so the deletion is waited for.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(file); }));
  // The same image is not offered again.
  EXPECT_EQ(*get(), json(nullptr));
  const auto late = send(first["id"]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), capture::kTextCaptureGone);
}

TEST_F(RecentCaptureTest, SendingQueuesThePngOnceAndDeletesTheFile) {
  const json first = offered();
  const auto sent = send(first["id"]);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].get<std::string>().size(), 36u);
  // The preview file is already gone when the send returns, yet the delivered item below decodes
  // to the full image: the queued task does not depend on this file.
  EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
  const auto item = delivered((*sent)[0]);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("mime"), "image/png");
  const auto decoded = decode_png(delivered_bytes(*item));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, solid(4, 3, 1));

  const auto twice = send(first["id"]);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), capture::kTextCaptureGone);
  // A sent image counts as dealt with, just like a dismissed one.
  EXPECT_EQ(*get(), json(nullptr));
}

TEST_F(RecentCaptureTest, BeforeTheFirstLookTheCaptureBelongsToNobody) {
  // Until the first look, the state is tied to no session, so any id gets the account-switched
  // answer and not the "gone" one.
  for (const auto& answer : {send("anything"), dismiss("anything")}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), capture::kTextAccountSwitchedFetchAgain);
  }
  clipboard_->clear();
  // This look finds no image, but it ties the state to the session. From here on an unknown id is
  // merely gone.
  EXPECT_EQ(*get(), json(nullptr));
  for (const auto& answer : {send("anything"), dismiss("anything")}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), capture::kTextCaptureGone);
  }
}

TEST_F(RecentCaptureTest, ACaptureOfAnEarlierSessionIsNeverSent) {
  const json first = offered();
  // The same user signs in again, but it is a new session, and that alone is enough to refuse the
  // old capture.
  stop(*app_);
  sign_in();
  const auto sent = send(first["id"]);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), capture::kTextAccountSwitchedFetchAgain);
  EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
  // The new session is offered the same image afresh.
  const json again = offered();
  // What the old session had seen is forgotten, so the unchanged image is offered under a new id.
  EXPECT_NE(again["id"], first["id"]);
}

TEST_F(RecentCaptureTest, OutOfSightNothingIsReadAndSendingWaitsForTheWindow) {
  const json first = offered();
  // The log is compared by length, as the first offer has already read the clipboard.
  const std::size_t reads = clipboard_->calls().size();
  // The first round has a visible window without focus, the second hides it as well; either way
  // the look answers null without a read, and the send is refused.
  for (const bool hidden : {false, true}) {
    if (hidden) {
      desktop_.main_window().hide();
    } else {
      desktop_.set_focused(false);
    }
    EXPECT_EQ(*get(), json(nullptr));
    EXPECT_EQ(clipboard_->calls().size(), reads);
    const auto sent = send(first["id"]);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), capture::kTextConfirmInWindow);
  }
  // Dismissing needs no window.
  EXPECT_EQ(*dismiss(first["id"]), json(nullptr));
}

TEST_F(RecentCaptureTest, AHiddenWindowNeverTouchesThePreviewDirectory) {
  // The setup has shown the window and set an image, so hiding it is what keeps this first look
  // from reading or creating anything.
  desktop_.main_window().hide();
  EXPECT_EQ(*get(), json(nullptr));
  EXPECT_TRUE(clipboard_->calls().empty());
  EXPECT_FALSE(fs::exists(preview_dir()));
}

TEST_F(RecentCaptureTest, AClipboardWithoutAnImageEndsTheOffer) {
  const json first = offered();
  clipboard_->clear();
  clipboard_->set_text("just words");
  // A look that finds no image ends the offer and forgets the image. That is the difference from a
  // dismissal, after which the same image stays unoffered.
  EXPECT_EQ(*get(), json(nullptr));
  EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
  // The image comes back: it is offered again.
  clipboard_->set_image(4, 3, solid(4, 3, 1));
  EXPECT_TRUE(offered().is_object());
}

TEST_F(RecentCaptureTest, AFileDeletedByHandCannotBeSent) {
  const json first = offered();
  // The offer itself is still valid here; only its file is missing, and that is answered as if the
  // capture were gone.
  fs::remove(first["path"].get<std::string>());
  const auto sent = send(first["id"]);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), capture::kTextCaptureGone);
}

TEST_F(RecentCaptureTest, AnImageTooLargeToOfferIsRefusedWithTheLimitsText) {
  // These 56 million pixels exceed the 50 million allowed. The look fails with an error, not with
  // null, and no file is left in the preview directory.
  clipboard_->set_solid_image(8'000, 7'000, {0, 0, 0, 255});
  const auto answer = get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "图片过大，请作为文件发送");
  EXPECT_TRUE(preview_files().empty());
}

TEST_F(RecentCaptureTest, SignedOutTheLookAnswersSignInFirst) {
  stop(*app_);
  const auto answer = get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "请先登录");
  EXPECT_TRUE(clipboard_->calls().empty());
  // The access request takes no runtime, so it answers null even when signed out.
  EXPECT_EQ(json(*run(capture::request_capture_access())), json(nullptr));
}

}  // namespace
}  // namespace vessly::test

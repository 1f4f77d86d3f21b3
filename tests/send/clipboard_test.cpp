// The clipboard layer over a fake clipboard on a fake UI thread: the fixed read order, the
// image limits and the PNG it encodes (read back with libpng), writing a text, and sending
// what the clipboard holds through the outbox to the local account server.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/clipboard/clipboard.hpp"
#include "src/clipboard/png_encoder.hpp"
#include "src/platform/fake_clipboard.hpp"
#include "tests/send/send_fixture.hpp"
#include "tests/support/png_reader.hpp"

namespace vessly::test {
namespace {

using clipboard::ClipboardContent;
using Call = platform::FakeClipboard::Call;

// What a read reports while the clipboard is held: the read prefix followed by the platform
// layer's text. A failed write reports the layer's text without the prefix.
constexpr char kHeldRead[] =
    "无法读取剪贴板：The native clipboard is not accessible due to being held by another party.";

// A small image whose every pixel differs from its neighbours.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The casts wrap at 256, so x = 7 gives 259 and is stored as 3. Pixel (2, 1) becomes 74, 53,
      // 3, 253. Alpha varies too, so a swapped channel or a dropped alpha changes the bytes.
      rgba.insert(rgba.end(),
                  {static_cast<std::uint8_t>(x * 37), static_cast<std::uint8_t>(y * 53),
                   static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(255 - x)});
    }
  }
  return rgba;
}

// The helpers run the clipboard coroutines to their end on the fixture's runtime and hand back the
// plain result. SendFixture supplies the runtime, the fake clipboard and the account server.
class ClipboardTest : public SendFixture {
 protected:
  // The runtime is a parameter and not a capture: a coroutine's captures live in the lambda
  // object, its parameters in the coroutine frame. The held clipboard is a local, so it stays
  // alive until the read has finished.
  Result<ClipboardContent> read_content() {
    return run([](app::Runtime& app) -> boost::asio::awaitable<Result<ClipboardContent>> {
      clipboard::HeldClipboard held = co_await clipboard::take_clipboard(app);
      co_return co_await clipboard::read_clipboard_content(held);
    }(*app_));
  }

  // The result has two layers: a failed outer Result means the read or the encoding failed, an
  // empty optional means there was no image.
  Result<std::optional<std::vector<std::uint8_t>>> read_png() {
    return run([](app::Runtime& app)
                   -> boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> {
      clipboard::HeldClipboard held = co_await clipboard::take_clipboard(app);
      co_return co_await clipboard::encode_capture_png(held);
    }(*app_));
  }

  Result<std::vector<std::string>> send() { return run(clipboard::send_clipboard_content(*app_)); }
};

// The recorded calls prove the early stop: with files present, neither the image nor the text is
// asked for. An empty text is read but counts as nothing to send.
TEST_F(ClipboardTest, ReadsFilesThenTheImageThenTheTextAndStopsAtTheFirstKindFound) {
  struct Case {
    const char* what;
    bool files, image;
    std::optional<std::string> text;
    std::optional<ClipboardContent::Kind> kind;  // none: nothing to send
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {"everything", true, true, "words", ClipboardContent::Kind::files, {Call::files}},
      {"an image and a text",
       false,
       true,
       "words",
       ClipboardContent::Kind::image,
       {Call::files, Call::image}},
      {"a text",
       false,
       false,
       "words",
       ClipboardContent::Kind::text,
       {Call::files, Call::image, Call::text}},
      {"an empty text", false, false, "", std::nullopt, {Call::files, Call::image, Call::text}},
      {"nothing", false, false, std::nullopt, std::nullopt, {Call::files, Call::image, Call::text}},
  };
  for (const Case& c : cases) {
    // Each case gets a new fake, whose call log starts empty, and it is in place before the
    // runtime is made. The case name gives every runtime a directory of its own.
    clipboard_ = std::make_shared<platform::FakeClipboard>(&desktop_.ui());
    app_ = make_runtime(sandbox_.path() / c.what);
    if (c.files) clipboard_->set_files({"/tmp/a", "/tmp/b"});
    if (c.image) clipboard_->set_image(2, 1, pattern(2, 1));
    clipboard_->set_text(c.text);
    const Result<ClipboardContent> content = read_content();
    if (c.kind) {
      ASSERT_TRUE(content) << c.what << ": " << content.error().text();
      EXPECT_EQ(content->kind, *c.kind) << c.what;
    } else {
      ASSERT_FALSE(content) << c.what;
      EXPECT_EQ(content.error().text(), clipboard::kTextNothingToSend) << c.what;
    }
    EXPECT_EQ(clipboard_->call_kinds(), c.calls) << c.what;
    for (const auto& call : clipboard_->calls()) EXPECT_TRUE(call.on_ui_thread) << c.what;
  }
}

TEST_F(ClipboardTest, AReadThatFailsEndsTheReadWithTheLayersTextAfterThePrefix) {
  clipboard_->set_text("never reached");
  // The failure is planted at the second read, so the files have been asked for and the text,
  // though present, is not reached.
  clipboard_->fail(Call::image, Error::msg(std::string(platform::kTextClipboardConversion)));
  auto content = read_content();
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text(),
            std::string("无法读取剪贴板：") + std::string(platform::kTextClipboardConversion));
  EXPECT_EQ(clipboard_->call_kinds(), (std::vector<Call>{Call::files, Call::image}));

  // The planted failure is lifted first, so the error that follows can only come from the
  // clipboard being held.
  clipboard_->fail(Call::image, std::nullopt);
  clipboard_->hold(true);
  content = read_content();
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text(), kHeldRead);
}

TEST_F(ClipboardTest, TheImageLimitsHoldBeforeAnyPixelIsDecoded) {
  struct Case {
    std::uint64_t width, height;
    const char* error;  // null: accepted
  };
  // The limit is 50,000,000 pixels, inclusive, with no limit per side: 10,000 x 5,000 and 1 x
  // 50,000,000 pass, 10,001 x 5,000 is 50,005,000 and fails. The last two products, 2^64 and 2^65,
  // wrap to 0 in 64 bits, so a plain multiplication would let them through.
  const Case cases[] = {
      {8'000, 7'000, clipboard::kTextImageTooLarge},
      {10'000, 5'000, nullptr},
      {10'001, 5'000, clipboard::kTextImageTooLarge},
      {10'000, 5'001, clipboard::kTextImageTooLarge},
      {1, 50'000'000, nullptr},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, clipboard::kTextImageTooLarge},
      {std::uint64_t{1} << 63, 4, clipboard::kTextImageTooLarge},
  };
  for (const Case& c : cases) {
    const Result<void> fits = clipboard::check_image_size(c.width, c.height);
    if (c.error == nullptr) {
      EXPECT_TRUE(fits) << c.width << "x" << c.height;
    } else {
      ASSERT_FALSE(fits) << c.width << "x" << c.height;
      EXPECT_EQ(fits.error().text(), c.error);
      EXPECT_TRUE(fits.error().is(clipboard::kCodeImageLimit));
    }
  }

  // Through the read: a refused image is refused with the limit's own text, unprefixed, and
  // nothing is queued.
  sign_in();
  // At 56 million pixels this image is over the limit. Only a size and a colour are handed over,
  // not the 224 MB of pixels. Signing in comes first, since a send without a session ends before
  // the image is looked at.
  clipboard_->set_solid_image(8'000, 7'000, {1, 2, 3, 255});
  const auto refused = send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), clipboard::kTextImageTooLarge);
  const auto tasks = run(outbox::list_tasks(outbox()));
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());
}

// This is the accepted edge of the limit: 10,000 x 5,000 pixels at four bytes each make the
// 200,000,000 bytes expected below.
TEST_F(ClipboardTest, TheLargestImageAllowedIsEncodedWhole) {
  clipboard_->set_solid_image(10'000, 5'000, {10, 20, 30, 255});
  const auto png = read_png();
  ASSERT_TRUE(png) << png.error().text();
  ASSERT_TRUE(*png);
  const auto decoded = decode_png(**png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 10'000u);
  EXPECT_EQ(decoded->height, 5'000u);
  EXPECT_EQ(decoded->rgba.size(), 200'000'000u);
  EXPECT_EQ((std::array<std::uint8_t, 4>{decoded->rgba[0], decoded->rgba[1], decoded->rgba[2],
                                         decoded->rgba[3]}),
            (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  // The last pixel starts at byte 199,999,996, so this is its blue value; it shows that the
  // encoding reached the end of the last row.
  EXPECT_EQ(decoded->rgba[199'999'998], 30);
}

TEST_F(ClipboardTest, TheImageBecomesAnEightBitRgbaPngOfTheSamePixels) {
  clipboard_->set_image(7, 5, pattern(7, 5));
  const auto png = read_png();
  ASSERT_TRUE(png && *png) << (png ? "no image" : png.error().text());
  const auto decoded = decode_png(**png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 7u);
  EXPECT_EQ(decoded->height, 5u);
  // In PNG terms, colour type 6 is truecolour with alpha, compression 0 is deflate, filter 0 is
  // the standard adaptive set and interlace 0 means none.
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->color_type, 6);
  EXPECT_EQ(decoded->compression, 0);
  EXPECT_EQ(decoded->filter, 0);
  EXPECT_EQ(decoded->interlace, 0);
  EXPECT_EQ(decoded->rgba, pattern(7, 5));

  // No image at all is no error.
  clipboard_->clear();
  const auto none = read_png();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A reader that hands over a buffer of the wrong size gave no image.
  clipboard_->set_image(7, 5, std::vector<std::uint8_t>(7 * 5 * 4 - 1, 0));
  // The buffer holds 139 bytes where 7 x 5 pixels need 140. This is reported as a conversion
  // failure and not as a missing image.
  const auto broken = read_png();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            std::string("无法读取剪贴板：") + std::string(platform::kTextClipboardConversion));
}

// The length has to be exactly width x height x 4. Twelve bytes fit 3 x 1 and 1 x 3, while 2 x 2
// needs 16, and 13 bytes are one too many for 3 x 1. A zero width is refused even though an empty
// buffer would match it.
TEST_F(ClipboardTest, TheEncoderRefusesPixelsThatDoNotMatchTheSize) {
  EXPECT_FALSE(clipboard::encode_rgba_png(0, 3, {}));
  const std::vector<std::uint8_t> three(12, 0);
  EXPECT_TRUE(clipboard::encode_rgba_png(3, 1, three));
  EXPECT_TRUE(clipboard::encode_rgba_png(1, 3, three));
  EXPECT_FALSE(clipboard::encode_rgba_png(2, 2, three));
  EXPECT_FALSE(clipboard::encode_rgba_png(3, 1, std::vector<std::uint8_t>(13, 0)));
}

TEST_F(ClipboardTest, WritingATextNeedsNoSessionAndReplacesTheContent) {
  clipboard_->set_files({"/tmp/a"});
  auto written = run(clipboard::write_clipboard_text(*app_, "  复制的 text\n"));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(clipboard_->written(), "  复制的 text\n");
  // Files are read before text, so getting the text back also proves that the write removed the
  // files set above.
  EXPECT_EQ(read_content()->text, "  复制的 text\n");

  // Another program holding the clipboard: the layer's text alone; once it lets go, it works.
  clipboard_->hold(true);
  written = run(clipboard::write_clipboard_text(*app_, "again"));
  ASSERT_FALSE(written);
  // No read prefix here, as this is a write.
  EXPECT_EQ(written.error().text(), platform::kTextClipboardHeld);
  clipboard_->hold(false);
  EXPECT_TRUE(run(clipboard::write_clipboard_text(*app_, "again")));
  EXPECT_EQ(clipboard_->written(), "again");
}

TEST_F(ClipboardTest, ARuntimeWithoutAClipboardSaysTheSystemsClipboardIsNotSupported) {
  // Without this hook the runtime gets no fake clipboard, so it has none at all.
  customize_environment = nullptr;
  auto bare = make_runtime(sandbox_.path() / "bare");
  const auto written = run(clipboard::write_clipboard_text(*bare, "x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), platform::kTextClipboardUnsupported);
  // Writing needed no session, but sending checks for one first; unless the runtime is started,
  // the send would answer with the sign-in text instead.
  ASSERT_TRUE(start(*bare, accounts_->base_url(), token_, user_));
  const auto sent = run(clipboard::send_clipboard_content(*bare));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            std::string("无法读取剪贴板：") + std::string(platform::kTextClipboardUnsupported));
}

// The empty call log is the point: the session is checked before the first read, so the content is
// never fetched for nothing.
TEST_F(ClipboardTest, SignedOutTheSendIsRefusedBeforeTheClipboardIsTouched) {
  clipboard_->set_text("secret");
  const auto sent = send();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "请先登录");
  EXPECT_TRUE(clipboard_->calls().empty());
}

// Leading spaces, the line break and the trailing tab all have to survive, so a trim anywhere on
// the way would fail this.
TEST_F(ClipboardTest, ATextIsSentAsOneTemporaryTaskExactlyAsItWas) {
  sign_in();
  clipboard_->set_text("  first line\n第二行\t");
  const auto sent = send();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  const auto item = delivered(sent->front());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("text"), "  first line\n第二行\t");
  // The task's state may change a little after the server has the item, hence the wait and not a
  // direct check.
  EXPECT_TRUE(wait_for([&] { return task(sent->front())->state == "sent"; }));
}

TEST_F(ClipboardTest, AnImageIsSentAsAPngTaskAndItsTemporaryFileIsRemoved) {
  sign_in();
  clipboard_->set_image(9, 4, pattern(9, 4));
  // A text lies beside the image, and the single task shows that only the first kind found is
  // sent.
  clipboard_->set_text("the image wins");
  const auto sent = send();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  const auto item = delivered(sent->front());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("mime"), "image/png");
  EXPECT_EQ(item->at("kind"), "image");
  EXPECT_TRUE(item->at("filename").get<std::string>().starts_with("screenshot-"));
  // The bytes are decoded as the server received them, so this covers both the encoding and the
  // upload.
  const auto decoded = decode_png(delivered_bytes(*item));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, pattern(9, 4));
  // The PNG is written under the cache directory for the upload; once the item has been delivered,
  // no file with its prefix may be left there.
  for (const auto& entry : fs::directory_iterator(sandbox_.path() / "cache")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("screenshot-")) << entry.path();
  }
}

TEST_F(ClipboardTest, CopiedFilesAreSentInTheClipboardsOrder) {
  sign_in();
  const std::vector<fs::path> files = {make_file("one.txt", "1"), make_file("two.bin", "22"),
                                       make_file("three", "333")};
  clipboard_->set_files(files);
  const auto sent = send();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 3u);
  const char* contents[] = {"1", "22", "333"};
  // The returned ids follow the order of the files, and the three contents differ, so a swap would
  // show. Even one.txt goes out as application/octet-stream: the name does not decide the type.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto item = delivered((*sent)[i]);
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->at("filename"), files[i].filename().string());
    EXPECT_EQ(item->at("mime"), "application/octet-stream");
    EXPECT_EQ(delivered_bytes(*item), contents[i]);
  }
}

// The files are queued one after another and the first refusal ends the send. What was queued
// before it stays queued, although the caller gets an error and no ids.
TEST_F(ClipboardTest, AFileTheOutboxRefusesEndsTheSendWithTheFilesBeforeItQueued) {
  sign_in();
  const fs::path fifo = sandbox_.path() / "files" / "pipe";
  fs::create_directories(fifo.parent_path());
  // Opening a named pipe for reading normally blocks until a writer comes, and none does here, so
  // an enqueue that opened it that way would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = sandbox_.path() / "files" / "folder";
  fs::create_directories(folder);
  // A folder and a named pipe are refused alike, without waiting on the pipe.
  for (const fs::path& refused : {folder, fifo}) {
    clipboard_->set_files({make_file("first.txt", "first"), refused, make_file("third.txt", "3")});
    // The first round leaves its task behind, so the count is taken anew each time: 0 grows to 1,
    // then 1 to 2. A rise of one means that third.txt was not queued.
    const auto before = run(outbox::list_tasks(outbox()))->size();
    const auto sent = send();
    ASSERT_FALSE(sent) << refused;
    EXPECT_EQ(sent.error().text(), outbox::kTextChooseFile) << refused;
    const auto tasks = run(outbox::list_tasks(outbox()));
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), before + 1) << refused;
    EXPECT_EQ(tasks->front().title, "first.txt");
  }
}

}  // namespace
}  // namespace vessly::test

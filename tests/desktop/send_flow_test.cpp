// Sending from the real program on a private X display, signed in on the local account server:
// xclip (a clipboard owner of its own) offers a text, a PNG and a list of three files on the
// CLIPBOARD; the tray's send, the shortcut and a second launch with "--send-clipboard" each
// queue them, and the server receives exactly those bytes. The page sends a text, the
// screenshot on offer and files chosen in the file dialog, and copies a text that xclip then
// reads. Files dragged onto the window with the X server's pointer are queued; a clipboard
// owner that never answers is "held by another party". Skipped where Xvfb, dbus-daemon or
// xclip is not installed.

#include "core/base/sha256.hpp"
#include "tests/desktop/desktop_suite.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/png_reader.hpp"
#include "tests/support/sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

// SetUp creates the account with this name and password and sign_in uses the same pair, so they
// must stay in step.
constexpr std::string_view kUser = "clara";
constexpr std::string_view kPassword = "glass-harbour-4";
constexpr std::string_view kUriList = "text/uri-list";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kText = "UTF8_STRING";

// An RGBA image whose pixels all differ, with some transparency.
std::vector<std::uint8_t> test_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red and green alone tell pixels apart as long as x * 4 and y * 6 stay below 256, that is
      // up to 64 columns and 42 rows. Alpha in the lower half runs from 128 upwards, to 191 at 64
      // columns.
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 6),
                               static_cast<std::uint8_t>((x * y) & 0xff),
                               static_cast<std::uint8_t>(y < height / 2 ? 255 : 128 + x)});
    }
  }
  return rgba;
}

// The PNG file of those pixels, written by libpng.
std::string png_of(std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed. The second call fills the buffer and
  // sets size to what was really written, hence the resize after it.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  std::string bytes(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  bytes.resize(size);
  return bytes;
}

// A "file:" URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  // The unsigned type matters: bytes of UTF-8 names are above 127, and a negative value must not
  // reach isalnum. A space becomes %20 and 报 becomes %E6%8A%A5.
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) != 0 || std::strchr("-._~/", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

// Gives each test its own account server with one user. A test starts the program, waits for its
// page, signs in through it, puts something on the clipboard with offer, and then compares what
// the server holds after a send with what it held before.
class SendFlow : public DesktopSuite<SendFlow> {
 protected:
  SendFlow() : DesktopSuite("send", "vessly_steered_program") {}

  void SetUp() override {
    DesktopSuite::SetUp();
    // A skip in the base class only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    xclip_ = find_program("xclip");
    if (!xclip_) GTEST_SKIP() << "xclip is not installed";
    server_ = std::make_unique<AccountServer>();
    server_->create_user(std::string(kUser), std::string(kPassword));
  }

  // The command travels through the page, so the page must be loaded first. The session token is
  // kept for bytes_of, which downloads as the same user.
  void sign_in(Child& child) {
    const json answer = invoke(child, "connect",
                               {{"server", server_->base_url()},
                                {"username", kUser},
                                {"password", kPassword},
                                {"invite", ""},
                                {"resetToken", ""},
                                {"mode", "login"}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    token_ = server_->session_token(std::string(kUser));
  }

  // xclip run to its end; its output, or nothing when it failed.
  std::optional<std::string> run_tool(const std::vector<std::string>& arguments) {
    Child tool(*xclip_, arguments, desktop_->environment(sandbox_.path() / "tools", {}));
    // A run that outlasts the limit gives no status at all, which also differs from 0 and so
    // counts as a failure.
    if (tool.wait_exit(kAnswerLimit) != 0) return std::nullopt;
    return tool.output();
  }

  // xclip owning the CLIPBOARD with `file` as `target`, once the clipboard offers it.
  std::unique_ptr<Child> offer(std::string_view target, const fs::path& file) {
    // The former owner is released before the new one starts. Left to the caller's assignment, it
    // would be held until after the wait below, whose check could then be met by the old offer.
    xclip_owner_.reset();
    // With -quiet xclip stays in the foreground, so this child is the process that serves the
    // selection and not a parent that has already exited.
    auto owner = std::make_unique<Child>(
        *xclip_,
        std::vector<std::string>{"-selection", "clipboard", "-t", std::string(target), "-i",
                                 file.string(), "-quiet"},
        desktop_->environment(sandbox_.path() / "tools", {}));
    EXPECT_TRUE(wait_for(
        [&] {
          // While the owner changes hands the clipboard may answer nothing.
          const auto targets = run_tool({"-selection", "clipboard", "-o", "-t", "TARGETS"});
          // TARGETS lists one name per line; including the newline keeps a longer name that merely
          // begins with the target from matching.
          return targets && targets->find(std::string(target) + "\n") != std::string::npos;
        },
        kAnswerLimit))
        << "xclip did not take the clipboard";
    // An X selection lives in the process that owns it, so the caller has to keep this object for
    // as long as the program may read the clipboard.
    return owner;
  }

  // Every item the server holds, oldest first.
  json items() { return server_->control("GET", "/items"); }

  // The items made after the first `known`, once there are `count` of them.
  std::vector<json> new_items(std::size_t known, std::size_t count) {
    // Relies on the server's oldest-first order: with 3 known items, index 3 is the first new one.
    // The list is rebuilt on every poll so nothing is counted twice. It can hold more than `count`
    // items, or fewer after a timeout, so callers that need an exact number check it.
    std::vector<json> found;
    EXPECT_TRUE(wait_for([&] {
      const json all = items();
      found.clear();
      for (std::size_t i = known; i < all.size(); ++i) found.push_back(all[i]);
      return found.size() >= count;
    })) << items().dump();
    return found;
  }

  // Needs sign_in to have run, since the download is made with its token.
  std::string bytes_of(const json& item) {
    const HttpReply reply =
        server_->api("GET", "/items/" + item.at("id").get<std::string>() + "/download", token_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  // The three kinds the clipboard offers, each checked at the server.
  struct Kind {
    std::string name;
    std::string_view target;
    // What xclip serves as the clipboard's content. For the files kind this is the list of URIs,
    // not one of the files.
    fs::path file;
    // How many items one send must create; the notification has to name the same number.
    std::size_t tasks;
    // Run only after the number of items has been asserted, so it may index up to `tasks` without
    // checking.
    std::function<void(const std::vector<json>&)> check;
  };

  // Called anew for each way of sending and rewrites the same files with the same content. The
  // checks outlive this call, so they capture their expected values by copy.
  std::vector<Kind> kinds() {
    const fs::path folder = sandbox_.path() / "offered";
    fs::create_directories(folder);
    std::vector<Kind> list;

    // The double space, the line break and the trailing tab would reveal trimming or whitespace
    // clean-up on the way.
    const std::string text = "剪贴板里的文字 with  spaces\n第二行\t";
    write_file(folder / "text.txt", text);
    list.push_back({"text", kText, folder / "text.txt", 1,
                    [text](const std::vector<json>& got) { EXPECT_EQ(got[0].at("text"), text); }});

    const std::vector<std::uint8_t> pixels = test_pixels(64, 40);
    write_file(folder / "shot.png", png_of(64, 40, pixels));
    list.push_back(
        {"image", kPng, folder / "shot.png", 1, [this, pixels](const std::vector<json>& got) {
           EXPECT_EQ(got[0].at("mime"), "image/png");
           // Pixels are compared instead of file bytes, so the image may be encoded again on its
           // way but must lose no colour or transparency.
           const auto decoded = decode_png(bytes_of(got[0]));
           ASSERT_TRUE(decoded);
           EXPECT_EQ(decoded->width, 64u);
           EXPECT_EQ(decoded->height, 40u);
           EXPECT_EQ(decoded->rgba, pixels);
         }});

    // One name has a space and non-ASCII letters, so it arrives only if the percent-encoding is
    // undone. The last content holds NUL and non-text bytes and is over 100,000 bytes long; its
    // length is explicit because the literal starts with a NUL.
    std::vector<std::pair<fs::path, std::string>> files = {
        {folder / "one.txt", "first file\n"},
        {folder / "报告 final.pdf", "%PDF-1.4 not really"},
        {folder / "bytes.bin",
         std::string("\0\x01\xff binary\r\n", 13) + std::string(100'000, 'z')},
    };
    std::string uri_list;
    for (const auto& [path, content] : files) {
      write_file(path, content);
      // The text/uri-list format ends every line with CR LF.
      uri_list += file_uri(path) + "\r\n";
    }
    write_file(folder / "files.uri", uri_list);
    list.push_back(
        {"files", kUriList, folder / "files.uri", 3, [this, files](const std::vector<json>& got) {
           // Items are matched by position, so the files must reach the server in the order of the
           // URI list. Comparing hashes keeps a mismatch in the large binary file from flooding
           // the output.
           for (std::size_t i = 0; i < files.size(); ++i) {
             EXPECT_EQ(got[i].at("filename"), files[i].first.filename().string());
             EXPECT_EQ(sha256_hex(bytes_of(got[i])), sha256_hex(files[i].second)) << files[i].first;
           }
         }});
    return list;
  }

  std::optional<fs::path> xclip_;
  std::unique_ptr<AccountServer> server_;
  std::string token_;
  std::unique_ptr<Child> xclip_owner_;
};

// Three ways of sending times three kinds make nine sends in one run of the program. Items pile up
// at the server, five per round, so the known count is read again before each send.
TEST_F(SendFlow, TheTrayTheShortcutAndASecondLaunchSendTextsImagesAndFilesIntact) {
  // The success notification shows even with notifications switched off.
  fs::create_directories(sandbox_.path() / "config" / "app.vessly.client");
  // Written before the program starts, so the shortcut is enabled from the settings file and no
  // set_setting call is needed.
  write_file(sandbox_.path() / "config" / "app.vessly.client" / "settings.json",
             R"({"notifications":false,"shortcut_enabled":true,"autostart":false})");
  auto services = start_services();
  auto program = start();
  ASSERT_TRUE(services->take_line("@@ TRAY-ITEM ", kStartLimit)) << services->output();
  wait_page(*program);
  sign_in(*program);
  // A failed send brings the window up, so hiding it here is what gives the visibility check at
  // the end its meaning.
  program->send("hide");

  // Each entry only triggers the send and confirms the trigger; the outcome is judged in the loop,
  // the same way for all three.
  const std::vector<std::pair<std::string, std::function<void()>>> starts = {
      {"tray",
       [&] {
         services->send("tray-click send 发送剪贴板");
         EXPECT_EQ(services->take_line("@@ CLICKED send", kAnswerLimit), "@@ CLICKED send ok");
       }},
      {"shortcut",
       [&] {
         program->send("press-shortcut");
         EXPECT_EQ(program->take_line("@@ PRESSED ", kAnswerLimit), "@@ PRESSED ok");
       }},
      {"second launch",
       [&] {
         auto second = launch({"--send-clipboard"});
         // The launched process only has to end with status 0; the loop then looks for the outcome
         // of the send.
         EXPECT_EQ(second->wait_exit(kExitLimit), 0) << second->output();
       }},
  };
  for (const auto& [how, send] : starts) {
    for (const Kind& kind : kinds()) {
      SCOPED_TRACE(how + " sends " + kind.name);
      const std::size_t known = items().size();
      xclip_owner_ = offer(kind.target, kind.file);
      send();
      const auto shown = services->take_line("@@ NOTIFY ", kAnswerLimit);
      ASSERT_TRUE(shown) << program->output();
      // The prefix "@@ NOTIFY " is ten characters long, and the rest of the line is JSON.
      const json notification = json::parse(shown->substr(10));
      EXPECT_EQ(notification["summary"], "Vessly");
      EXPECT_EQ(notification["body"], fmt::format("{} 项已加入发送队列", kind.tasks));
      const auto got = new_items(known, kind.tasks);
      // The checks index into the items, so a short list must stop the test here. Equality also
      // catches a send that has queued something twice.
      ASSERT_EQ(got.size(), kind.tasks);
      kind.check(got);
    }
  }
  // Every send succeeded: the window stayed hidden and no notice was left.
  EXPECT_EQ(state(*program)["visible"], false);
  EXPECT_EQ(invoke(*program, "get_notice"), json({{"ok", nullptr}}));
}

TEST_F(SendFlow, ThePageSendsATextTheScreenshotOnOfferAndChosenFilesAndCopiesAText) {
  auto program = start();
  wait_page(*program);
  sign_in(*program);
  // The events are collected on the window object because each js call is a script of its own, and
  // the list must still be there for the checks at the end of the test.
  EXPECT_EQ(js(*program,
               "window.focusEvents = [];"
               "await __nativeBridge.listen('window-focus', (e) => "
               "  window.focusEvents.push(e));"
               "return true;"),
            json(true));

  // A text typed in the window.
  std::size_t known = items().size();
  // The spaces at both ends are deliberate: a typed text must arrive untrimmed.
  const json sent = invoke(*program, "send_text", {{"text", "  从窗口发送的文字 "}});
  ASSERT_TRUE(sent.contains("ok")) << sent;
  EXPECT_EQ(new_items(known, 1)[0].at("text"), "  从窗口发送的文字 ");

  // A text copied from the window, read by another program.
  EXPECT_EQ(invoke(*program, "copy_value", {{"text", "复制 this"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(run_tool({"-selection", "clipboard", "-o"}), std::optional<std::string>("复制 this\n"));

  // The screenshot on the clipboard, offered while the window is in front, then sent.
  const std::vector<std::uint8_t> pixels = test_pixels(30, 20);
  write_file(sandbox_.path() / "shot.png", png_of(30, 20, pixels));
  xclip_owner_ = offer(kPng, sandbox_.path() / "shot.png");
  program->send("show");
  json capture;
  // The command can succeed with no capture to report, so the poll waits for an object and not
  // merely for "ok".
  EXPECT_TRUE(wait_for(
      [&] {
        capture = invoke(*program, "get_recent_capture");
        return capture.contains("ok") && capture["ok"].is_object();
      },
      kAnswerLimit))
      << capture << "\n"
      << state(*program);
  // The wait above records a failure but does not stop the test, and the following lines read
  // fields of this object.
  ASSERT_TRUE(capture["ok"].is_object());
  EXPECT_EQ(capture["ok"]["title"], "最近截图");
  known = items().size();
  const json queued = invoke(*program, "send_recent_capture", {{"captureId", capture["ok"]["id"]}});
  ASSERT_TRUE(queued.contains("ok")) << queued;
  const auto image = new_items(known, 1);
  const auto decoded = decode_png(bytes_of(image[0]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, pixels);
  // Once the server has the image, the local file behind the capture must be gone.
  EXPECT_FALSE(fs::exists(capture["ok"]["path"].get<std::string>()));

  // Files chosen in the system's dialog.
  const fs::path folder = sandbox_.path() / "chosen";
  fs::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
  write_file(folder / "b 文件.txt", "bravo");
  known = items().size();
  // The upload cannot settle until the dialog is answered, so the script stores the promise and
  // returns at once; awaiting it here would block the test before it could choose anything. Both
  // outcomes become plain values, to be read later.
  EXPECT_EQ(js(*program,
               "window.uploaded = __nativeBridge.invoke('upload_files')"
               "  .then((ok) => ({ok}), (error) => ({error}));"
               "return true;"),
            json(true));
  const json chosen = {(folder / "a.txt").string(), (folder / "b 文件.txt").string()};
  // The dialog may not be open yet when the first choice is sent, so the choice is repeated until
  // it is accepted.
  EXPECT_TRUE(wait_for(
      [&] {
        program->send("choose-files " + chosen.dump());
        return program->take_line("@@ CHOSE ", kAnswerLimit) == "@@ CHOSE ok";
      },
      kStartLimit));
  const json uploaded = js(*program, "return await window.uploaded;");
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded;
  EXPECT_EQ(uploaded["ok"].size(), 2u);
  const auto files = new_items(known, 2);
  std::vector<std::string> contents;
  for (const auto& item : files) contents.push_back(bytes_of(item));
  // Sorted so that the test does not depend on which of the two files arrives first.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"alpha", "bravo"}));

  // The page heard the window come forward.
  program->send("hide");
  program->send("show");
  EXPECT_TRUE(
      wait_for([&] { return js(*program, "return window.focusEvents.length > 0;") == json(true); },
               kAnswerLimit));
  EXPECT_EQ(js(*program, "return window.focusEvents[0];"),
            json({{"event", "window-focus"}, {"payload", json::object()}}));
}

TEST_F(SendFlow, FilesDraggedOntoTheWindowAreQueuedAndADraggedTextOnlyComesAndGoes) {
  auto program = start();
  wait_page(*program);
  sign_in(*program);
  const fs::path folder = sandbox_.path() / "dragged";
  fs::create_directories(folder / "album");
  write_file(folder / "a.txt", "dragged alpha");
  write_file(folder / "b c.txt", "dragged bravo");
  const std::size_t known = items().size();
  // Polls inside the page for up to 400 x 25 ms, about ten seconds. On success it returns only the
  // file-drop payloads; otherwise it returns every event, so the failed assertion shows what did
  // arrive. Doubled braces are literal ones for fmt, and the single pair takes the count.
  const auto drop_events = [&](std::size_t count) {
    return js(*program, fmt::format("for (let i = 0; i < 400; i++) {{"
                                    "  const drops = window.programEvents.filter("
                                    "    (e) => e.event === 'file-drop');"
                                    "  if (drops.length >= {}) return drops.map((e) => e.payload);"
                                    "  await new Promise((r) => setTimeout(r, 25));"
                                    "}}"
                                    "return window.programEvents;",
                                    count));
  };

  program->send("drag " + json({{"uris",
                                 {file_uri(folder / "a.txt"), file_uri(folder / "b c.txt"),
                                  file_uri(folder / "album")}}})
                              .dump());
  ASSERT_EQ(program->take_line("@@ DRAGGED ", kAnswerLimit), "@@ DRAGGED ok");
  const json seen = drop_events(4);
  ASSERT_TRUE(seen.is_array() && seen.size() == 4) << seen;
  // One drop gives four payloads in this order: the pointer enters, it leaves, the files are being
  // prepared, and the result.
  EXPECT_EQ(seen[0], json({{"phase", "enter"}}));
  EXPECT_EQ(seen[1], json({{"phase", "leave"}}));
  EXPECT_EQ(seen[2]["phase"], "preparing");
  EXPECT_EQ(seen[2]["owner"]["server"], server_->base_url());
  EXPECT_EQ(seen[3]["queued"], 2);
  // The folder is refused on its own, with its name and reason, and does not hold back the two
  // files beside it. json::array makes sure the single entry is compared as a list.
  EXPECT_EQ(seen[3]["failed"],
            json::array({{{"name", "album"}, {"error", "请拖入普通文件，暂不支持文件夹"}}}));
  const auto files = new_items(known, 2);
  std::vector<std::string> contents;
  for (const auto& item : files) contents.push_back(bytes_of(item));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"dragged alpha", "dragged bravo"}));

  // A dragged text is the page's own: it comes and goes, and nothing is queued.
  program->send("drag " + json({{"text", "just words"}}).dump());
  ASSERT_EQ(program->take_line("@@ DRAGGED ", kAnswerLimit), "@@ DRAGGED ok");
  // The page's list is never cleared, so the first four payloads are still those of the file drag
  // and the text's own begin at index 4.
  const json later = drop_events(6);
  ASSERT_TRUE(later.is_array() && later.size() >= 6) << later;
  EXPECT_EQ(later[4], json({{"phase", "enter"}}));
  EXPECT_EQ(later[5], json({{"phase", "leave"}}));
  // Still only the two files of the first drag, so the text added nothing.
  EXPECT_EQ(items().size(), known + 2);
}

TEST_F(SendFlow, AClipboardOwnerThatDoesNotAnswerIsHeldByAnotherParty) {
  auto program = start();
  wait_page(*program);
  sign_in(*program);
  program->send("hold-clipboard");
  ASSERT_EQ(program->take_line("@@ HELD ", kAnswerLimit), "@@ HELD ok");
  // The command must come back with this error while the owner stays silent, not wait until the
  // clipboard is released.
  EXPECT_EQ(invoke(*program, "send_clipboard"),
            json({{"error",
                   "无法读取剪贴板：The native clipboard is not accessible due to being held by "
                   "another party."}}));
  // Once it lets go, the clipboard is read again.
  program->send("release-clipboard");
  // The release is confirmed before xclip takes over, so the two never compete for the selection.
  ASSERT_EQ(program->take_line("@@ RELEASED ", kAnswerLimit), "@@ RELEASED ok");
  write_file(sandbox_.path() / "text.txt", "after the hang");
  xclip_owner_ = offer(kText, sandbox_.path() / "text.txt");
  const std::size_t known = items().size();
  // The same command in the same session now succeeds, which shows that the failed read left
  // nothing behind that blocks later ones.
  const json sent = invoke(*program, "send_clipboard");
  ASSERT_TRUE(sent.contains("ok")) << sent;
  EXPECT_EQ(new_items(known, 1)[0].at("text"), "after the hang");
}

}  // namespace
}  // namespace vessly::test::desktop

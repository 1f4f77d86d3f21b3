// The inbox in the real program on a private X display, signed in to the local account
// server, with a second device of the same account running in the test's process: what that
// device sends appears as cards with their countdown, and hostile names stay text; a text
// typed here and sent with Ctrl+Enter reaches that device; pictures, videos and PDFs show in
// the preview; a saved item outlives the server's expiry and a temporary one is deleted; cards
// keep the order set with the keyboard across a restart and follow a drag; one item and then a
// whole list are deleted through the deletion dialog.
// Skipped where Xvfb or dbus-daemon is not installed.
//
// Pictures of the inbox, the previews and the deletion dialogs, at the window's default size
// and at a phone's, are kept beside this suite: desktop-artifacts/inbox-*.png, preview-*.png,
// delete-*.png.

#include "tests/desktop/interface_suite.hpp"
#include "tests/desktop/other_device.hpp"
#include "tests/desktop/sample_media.hpp"
#include "tests/support/account_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kUser = "ines";
constexpr std::string_view kPassword = "harbour-lights-42";
// A card appears this soon after the other device's upload has finished (the program's sync
// loop pauses 2 s after each arrival, so this is mostly that pause).
constexpr int kArrivalMs = 3000;
constexpr std::string_view kHostileName = "<img src=x onerror=\"window.__owned=1\">.png";
constexpr std::string_view kCountdown = "^[0-9]+分[0-5][0-9]秒后清理$";
// Defined in front of this suite's scripts too: the card whose title is `title`, or null.
constexpr std::string_view kCardOf =
    "const card_of = (title) => [...document.querySelectorAll('.item-card')].find((c) => "
    "  c.querySelector('.card-title').textContent === title) || null;";

class InboxFlow : public InterfaceSuite<InboxFlow> {
 protected:
  InboxFlow() : InterfaceSuite("inbox", kCardOf) {}

  void SetUp() override {
    InterfaceSuite::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<AccountServer>();
    server_->create_user(std::string(kUser), std::string(kPassword));
  }

  // The program, signed in on its form.
  std::unique_ptr<Child> signed_in_program() {
    auto program = start_program();
    sign_in(*program, server_->base_url(), kUser, kPassword);
    return program;
  }

  std::unique_ptr<OtherDevice> other_device() {
    auto device = std::make_unique<OtherDevice>(sandbox_.path() / "device-b", server_->base_url(),
                                                std::string(kUser), std::string(kPassword));
    EXPECT_TRUE(device->signed_in());
    EXPECT_TRUE(device->listening(std::chrono::milliseconds(kPageWaitMs)))
        << "the other device's sync loop did not finish its first pass";
    return device;
  }

  // Saved text items made on the server by another session of the account, oldest first.
  void make_saved_texts(const std::vector<std::string>& titles) {
    const std::string token = server_->session_token(std::string(kUser));
    for (const auto& title : titles) {
      const HttpReply reply = server_->api(
          "POST", "/items", token,
          {{"client_request_id", "make-" + title}, {"title", title}, {"text", title + " 的内容"}});
      ASSERT_EQ(reply.status / 100, 2) << reply.body;
    }
  }

  // The titles of the cards in the order shown, once there are `count`.
  json card_titles(Child& program, std::size_t count) {
    return js(program,
              fmt::format("await until('{} cards', () => document.querySelectorAll('.item-card')"
                          ".length === {}, {}); await painted();"
                          "return [...document.querySelectorAll('.item-card .card-title')]"
                          ".map((e) => e.textContent);",
                          count, count, kPageWaitMs));
  }

  // Waits at most `limit_ms` for the card whose title is `title`; its kind and status lines.
  json arrived_card(Child& program, std::string_view title, int limit_ms = kArrivalMs) {
    return js(program,
              fmt::format("const card = await until('the card of ' + {0}, () => "
                          "[...document.querySelectorAll('.item-card')].find((c) => "
                          "c.querySelector('.card-title').textContent === {0}), {1});"
                          "return [card.querySelector('.card-kind').textContent, "
                          "[...card.querySelectorAll('.temp-status span')].map((s) => s.textContent)];",
                          json(title).dump(), limit_ms));
  }

  // Presses the button whose text is `text` inside the element `scope` selects.
  std::string press(std::string_view scope, std::string_view text) {
    return fmt::format("[...document.querySelector({}).querySelectorAll('button')]"
                       ".find((b) => b.textContent.trim() === {}).click();",
                       json(scope).dump(), json(text).dump());
  }

  // Presses the button whose text (or label) is `text` on the card titled `title`.
  std::string press_on_card(std::string_view title, std::string_view text) {
    return fmt::format("const target = [...card_of({0}).querySelectorAll('button')].find((b) => "
                       "b.textContent.trim() === {1} || b.getAttribute('aria-label') === {1});"
                       "target.click();",
                       json(title).dump(), json(text).dump());
  }

  // Closes the preview dialog and waits until it has gone.
  std::string close_preview() {
    return fmt::format("document.querySelector('button[aria-label=\"关闭预览\"]').click();"
                       "await until('the preview to close', () => "
                       "!document.querySelector('.preview-dialog'), {});"
                       "return true;",
                       kPageWaitMs);
  }

  json server_items() { return server_->control("GET", "/items"); }

  std::unique_ptr<AccountServer> server_;
};

TEST_F(InboxFlow, WhatTheOtherDeviceSendsAppearsAsCardsWithTheirCountdownAndNamesStayText) {
  auto program = signed_in_program();
  auto device = other_device();
  const fs::path files = sandbox_.path() / "files";
  fs::create_directories(files);
  write_png(files / "harbour.png", 320, 200);
  write_pdf(files / "plan.pdf");
  ASSERT_TRUE(write_webm(files / "clip.webm")) << "gst-launch-1.0 could not make the video";
  write_png(files / std::string(kHostileName), 64, 48);

  const std::string text = "晚上七点在码头见 https://example.org/map";
  ASSERT_FALSE(device->send_text(text).empty());
  const json text_card = js(*program, fmt::format("const card = await until('the text card', () => "
                                                  "[...document.querySelectorAll('.item-card')].find((c) => "
                                                  "c.querySelector('.card-text')?.textContent === {}), {});"
                                                  "return [card.querySelector('.card-kind').textContent, "
                                                  "card.querySelector('.text-link')?.getAttribute('href'), "
                                                  "[...card.querySelectorAll('.temp-status span')].map((s) => "
                                                  "s.textContent)];",
                                                  json(text).dump(), kArrivalMs));
  ASSERT_TRUE(text_card.is_array() && text_card.size() == 3) << text_card;
  EXPECT_EQ(text_card[0], "文字");
  EXPECT_EQ(text_card[1], "https://example.org/map");
  EXPECT_EQ(text_card[2][0], "服务器中转");
  EXPECT_THAT(text_card[2][1].get<std::string>(), ::testing::MatchesRegex(std::string(kCountdown)));

  // The files go one after another; their cards come within kArrivalMs of the last upload.
  const std::vector<std::tuple<std::string, std::string, std::string>> sent = {
      {"harbour.png", "image/png", "图片"},
      {"clip.webm", "video/webm", "文件"},
      {"plan.pdf", "application/pdf", "文件"}};
  for (const auto& [name, mime, kind] : sent) {
    ASSERT_FALSE(device->send_file(files / name, mime).empty()) << name;
  }
  const auto uploaded = std::chrono::steady_clock::now();
  for (const auto& [name, mime, kind] : sent) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - uploaded);
    const json card = arrived_card(*program, name, std::max(0, kArrivalMs - static_cast<int>(waited.count())));
    ASSERT_TRUE(card.is_array() && card.size() == 2) << name << ": " << card;
    EXPECT_EQ(card[0], kind) << name;
    EXPECT_EQ(card[1][0], "服务器中转") << name;
    EXPECT_THAT(card[1][1].get<std::string>(), ::testing::MatchesRegex(std::string(kCountdown)))
        << name;
  }

  // Every card with a preview offers it; the countdown moves on.
  EXPECT_EQ(js(*program, "return [...document.querySelectorAll('.item-card')].filter((c) => "
                         "[...c.querySelectorAll('button')].some((b) => b.textContent === '预览'))"
                         ".length;"),
            json(3));
  EXPECT_EQ(js(*program, fmt::format("const first = () => document.querySelector('.countdown')"
                                     ".textContent; const before = first();"
                                     "return !!(await until('the next second', () => first() !== "
                                     "before, {}));",
                                     kPageWaitMs)),
            json(true));
  keep_pictures(*program, "inbox");

  // The hostile name is shown as its characters: no image made of it, nothing of it ran.
  ASSERT_FALSE(device->send_file(files / std::string(kHostileName), "image/png").empty());
  ASSERT_EQ(arrived_card(*program, kHostileName, kPageWaitMs)[0], "图片");
  EXPECT_EQ(js(*program, "return [document.querySelectorAll('.card-list img').length, "
                         "typeof window.__owned, document.title];"),
            json({0, "undefined", "Vessly"}));
}

TEST_F(InboxFlow, ATextTypedAndSentWithCtrlEnterReachesTheOtherDevice) {
  auto program = signed_in_program();
  auto device = other_device();
  const std::string text = "  明早九点，别忘了带伞  ";
  ASSERT_EQ(js(*program, press(".toolbar", "写文字") +
                             fmt::format("const box = await until('the compose box', () => "
                                         "document.querySelector('textarea[aria-label=\"发送文字\"]'), {0});"
                                         "box.focus(); box.value = {1};"
                                         "box.dispatchEvent(new Event('input', {{bubbles: true}}));"
                                         "await painted();"
                                         "box.dispatchEvent(new KeyboardEvent('keydown', "
                                         "{{key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true}}));"
                                         "await until('the toast', () => text_of('.toast') === "
                                         "'✓ 已加入发送队列', {0});"
                                         "return await until('the empty box', () => box.value === '', {0});",
                                         kPageWaitMs, json(text).dump())),
            json(true));
  // The other device receives the text as typed, spaces and all.
  std::optional<TemporaryItem> received;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& entry : device->received()) {
          if (entry.item.text == text) received = entry;
        }
        return received.has_value();
      },
      std::chrono::milliseconds(kPageWaitMs))) << [&] {
    std::string seen;
    for (const auto& entry : device->received()) seen += "[" + entry.item.text.value_or("-") + "]";
    return seen + "\n" + server_items().dump();
  }();
  EXPECT_TRUE(received->incoming);
  // This device shows its own send as a card, and no outbox row is left once it went.
  EXPECT_EQ(js(*program, fmt::format("await until('the own card', () => "
                                     "[...document.querySelectorAll('.card-text')].some((p) => "
                                     "p.textContent === {0}), {1});"
                                     "return !!(await until('no outbox row', () => "
                                     "!document.querySelector('.outbox-row'), {1}));",
                                     json(text).dump(), kPageWaitMs)),
            json(true));
}

TEST_F(InboxFlow, PreviewsSavesAndDeletesWhatTheOtherDeviceSent) {
  auto program = signed_in_program();
  auto device = other_device();
  const fs::path files = sandbox_.path() / "files";
  fs::create_directories(files);
  write_png(files / "harbour.png", 320, 200);
  write_pdf(files / "plan.pdf");
  ASSERT_TRUE(write_webm(files / "clip.webm")) << "gst-launch-1.0 could not make the video";
  for (const auto& [name, mime] : std::vector<std::pair<std::string, std::string>>{
           {"clip.webm", "video/webm"}, {"plan.pdf", "application/pdf"}, {"harbour.png", "image/png"}}) {
    ASSERT_FALSE(device->send_file(files / name, mime).empty()) << name;
    ASSERT_TRUE(arrived_card(*program, name, kPageWaitMs).is_array()) << name;
  }

  // The picture, in the preview dialog from the program's checked copy.
  ASSERT_EQ(js(*program, press_on_card("harbour.png", "预览") +
                             fmt::format("const image = await until('the picture', () => "
                                         "document.querySelector('.preview-image'), {0});"
                                         "await until('its pixels', () => image.complete && "
                                         "image.naturalWidth > 0, {0});"
                                         "return [text_of('.preview-dialog .modal-title'), "
                                         "image.naturalWidth, image.naturalHeight, "
                                         "image.src.startsWith('preview://localhost/')];",
                                         kPageWaitMs)),
            json({"harbour.png", 320, 200, true}));
  keep_pictures(*program, "preview-image");
  ASSERT_EQ(js(*program, close_preview()), json(true));

  // The video: its metadata read at its own size, then a frame decoded.
  ASSERT_EQ(js(*program, press_on_card("clip.webm", "预览") +
                             fmt::format("const video = await until('the video', () => "
                                         "document.querySelector('.preview-video'), {0});"
                                         // Only its metadata is loaded at first; a seek
                                         // brings the frame to show.
                                         "await until('its metadata', () => video.readyState >= 1, {0});"
                                         "const size = [video.videoWidth, video.videoHeight];"
                                         "video.currentTime = 0.5;"
                                         "await until('a frame', () => video.readyState >= 2 && "
                                         "!video.seeking, {0});"
                                         "await painted();"
                                         "return [video.readyState >= 2, ...size, !!video.error];",
                                         kPageWaitMs)),
            json({true, 320, 240, false}));
  keep_picture(*program, "preview-video-1060x760.png");
  ASSERT_EQ(js(*program, close_preview()), json(true));

  // The PDF, drawn by PDF.js under the page's policy: its first page's blue block, then the
  // second page.
  const std::string drawn_pixel =
      "const canvas = document.querySelector('.pdf-canvas');"
      "const [r, g, b] = canvas.getContext('2d').getImageData(Math.floor(canvas.width / 2), "
      "  Math.floor(canvas.height * 0.2), 1, 1).data;";
  ASSERT_EQ(js(*program, press_on_card("plan.pdf", "预览") +
                             fmt::format("await until('the first page', () => "
                                         "text_of('.pdf-page') === '第 1 / 2 页' && "
                                         "!document.querySelector('.preview-status'), {0});"
                                         "await painted();"
                                         "{1}"
                                         "return [r < 90 && g < 140 && b > 200, "
                                         "document.querySelector('.pdf-canvas').getAttribute('aria-label'), "
                                         "text_of('.pdf-zoom'), "
                                         "!!document.querySelector('.preview-dialog .inline-error')];",
                                         kPageWaitMs, drawn_pixel)),
            json({true, "PDF 第 1 页", "100%", false}));
  keep_pictures(*program, "preview-pdf");
  ASSERT_EQ(js(*program, press("[role=\"group\"]", "下一页") +
                             fmt::format("await until('the second page', () => "
                                         "text_of('.pdf-page') === '第 2 / 2 页' && "
                                         "!document.querySelector('.preview-status'), {0});"
                                         "await painted();"
                                         "{1}"
                                         "return r < 90 && g > 120 && b < 120;",
                                         kPageWaitMs, drawn_pixel)),
            json(true));
  ASSERT_EQ(js(*program, close_preview()), json(true));

  // The picture is kept on the server: its card is a saved one now.
  ASSERT_EQ(js(*program, press_on_card("harbour.png", "保存到服务器") +
                             fmt::format("await until('the toast', () => "
                                         "text_of('.toast') === '✓ 已保存到服务器', {0});"
                                         "const card = await until('the saved card', () => {{"
                                         "  const c = card_of('harbour.png');"
                                         "  return c && !c.querySelector('.temp-status') && c; }}, {0});"
                                         "return !!card.querySelector('.folder-select select');",
                                         kPageWaitMs)),
            json(true));

  // The clip goes: the card, the server's item and the other device's copy.
  ASSERT_EQ(js(*program, press_on_card("clip.webm", "×") +
                             fmt::format("await until('the dialog', () => "
                                         "document.querySelector('[role=\"dialog\"]'), {});",
                                         kPageWaitMs) +
                             press("[role=\"dialog\"]", "确认删除") +
                             fmt::format("await until('the toast', () => "
                                         "text_of('.toast') === '✓ 临时内容已删除', {0});"
                                         "return !card_of('clip.webm');",
                                         kPageWaitMs)),
            json(true));
  for (const auto& item : server_items()) EXPECT_NE(item["filename"], "clip.webm") << item.dump();

  // Past the temporary lifetime on the server: the PDF's card goes, the saved picture stays.
  server_->control("POST", "/clock", {{"advance", 700}});
  ASSERT_EQ(js(*program, fmt::format("await until('the expiry', () => !card_of('plan.pdf'), {});"
                                     "await painted();"
                                     "return [...document.querySelectorAll('.item-card "
                                     ".card-title')].map((e) => e.textContent);",
                                     kPageWaitMs)),
            json({"harbour.png"}));
}

TEST_F(InboxFlow, CardsMovedWithTheKeyboardKeepTheirOrderAcrossARestartAndFollowADrag) {
  make_saved_texts({"一", "二", "三"});
  auto program = signed_in_program();
  ASSERT_EQ(card_titles(*program, 3), json({"三", "二", "一"}));

  // The handle of the last card, focused from the keyboard, moves it up twice.
  const json moved = js(
      *program,
      "const handle = [...document.querySelectorAll('.drag-handle')].find((h) => "
      "  h.getAttribute('aria-label') === '调整顺序：一');"
      "handle.focus();"
      "for (let i = 0; i < 2; i++) {"
      "  handle.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp', bubbles: true}));"
      "  await painted();"
      "}"
      "return [document.activeElement === handle, text_of('[role=\"status\"].sr-only'), "
      "  [...document.querySelectorAll('.item-card .card-title')].map((e) => e.textContent)];");
  ASSERT_TRUE(moved.is_array() && moved.size() == 3) << moved;
  EXPECT_EQ(moved[0], true);
  EXPECT_EQ(moved[1], "顺序已保存到当前设备");
  EXPECT_EQ(moved[2], json({"一", "三", "二"}));

  // Ended as the tray's quit would and started again: the same order.
  program->signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(kExitLimit), 0) << program->output();
  program = start_program();
  const json screen = js(*program, fmt::format("return await until('a screen', () => "
                                               "document.querySelector('.app-frame') ? 'frame' : "
                                               "document.querySelector('form.login-card') ? "
                                               "'login' : null, {});",
                                               kPageWaitMs));
  if (screen == json("login")) sign_in(*program, server_->base_url(), kUser, kPassword);
  EXPECT_EQ(card_titles(*program, 3), json({"一", "三", "二"}));

  // Picked up by its handle and dragged above the first card: the order follows the pointer
  // and is kept when the card is put down.
  const json dragged = js(
      *program,
      "const rows = [...document.querySelectorAll('.sortable-item')];"
      "const last = rows[rows.length - 1];"
      "const handle = last.querySelector('.drag-handle');"
      "const at = (y) => ({clientX: 400, clientY: y, button: 0, buttons: 1, bubbles: true, "
      "  pointerId: 1, pointerType: 'mouse'});"
      "const start = last.getBoundingClientRect().top + 20;"
      "handle.dispatchEvent(new PointerEvent('pointerdown', at(start)));"
      "await painted();"
      "const picked = text_of('[role=\"status\"].sr-only');"
      "const top = rows[0].getBoundingClientRect().top;"
      "for (let y = start; y > top; y -= 40) {"
      "  window.dispatchEvent(new PointerEvent('pointermove', at(y)));"
      "  await painted();"
      "}"
      "window.dispatchEvent(new PointerEvent('pointerup', at(top)));"
      "await painted();"
      "return [picked, text_of('[role=\"status\"].sr-only'), "
      "  [...document.querySelectorAll('.item-card .card-title')].map((e) => e.textContent), "
      "  !!document.querySelector('.sortable-item.picked')];");
  EXPECT_EQ(dragged, json({"已拿起卡片，向上或向下拖动", "顺序已保存到当前设备", json({"二", "一", "三"}), false}));

  // A new card the saved order does not know comes first.
  make_saved_texts({"四"});
  ASSERT_EQ(js(*program, press(".list-tools", "刷新") + "return true;"), json(true));
  EXPECT_EQ(card_titles(*program, 4), json({"四", "二", "一", "三"}));
}

TEST_F(InboxFlow, DeletesOneItemAndThenTheWholeListThroughTheDialog) {
  make_saved_texts({"账单", "车票", "菜谱", "歌单"});
  auto program = signed_in_program();
  ASSERT_EQ(card_titles(*program, 4), json({"歌单", "菜谱", "车票", "账单"}));

  // One card's "×": the dialog names it, focus starts on "取消" and Tab cycles.
  const json asked = js(
      *program,
      "const card = [...document.querySelectorAll('.item-card')].find((c) => "
      "  c.querySelector('.card-title').textContent === '车票');"
      "card.querySelector('button[aria-label=\"删除\"]').click();"
      "const dialog = await until('the dialog', () => "
      "  document.querySelector('[role=\"dialog\"][aria-label=\"确认删除\"]'), 5000);"
      "await painted();"
      "const focused = () => document.activeElement.textContent.trim();"
      "const first = focused();"
      "const tab = (shift) => dialog.dispatchEvent(new KeyboardEvent('keydown', "
      "  {key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true}));"
      "tab(false); const second = focused(); tab(false); const third = focused();"
      "tab(true);"
      "return [text_of('.modal-title'), text_of('.modal-text'), text_of('.delete-count'), "
      "  first, second, third, focused()];");
  EXPECT_EQ(asked, json({"删除这条内容？",
                         "车票。已保存的内容会移入回收站，保留 30 天；临时内容会直接删除。"
                         "已有分享链接需要另外取消。",
                         "共 1 项内容", "取消", "确认删除", "取消", "确认删除"}));
  keep_pictures(*program, "delete-one");

  ASSERT_EQ(js(*program, press("[role=\"dialog\"]", "确认删除") + "return true;"), json(true));
  EXPECT_EQ(card_titles(*program, 3), json({"歌单", "菜谱", "账单"}));
  EXPECT_EQ(js(*program, fmt::format("return await until('the toast', () => text_of('.toast'), {});",
                                     kPageWaitMs)),
            json("✓ 已移入回收站"));
  std::vector<std::string> trashed;
  for (const auto& item : server_items()) {
    if (!item["deleted_at"].is_null()) trashed.push_back(item["title"]);
  }
  EXPECT_EQ(trashed, std::vector<std::string>{"车票"});

  // The whole list: read from the server in full before anything goes.
  const json listed = js(*program, press(".list-tools", "删除全部") +
                                       fmt::format("await until('the count', () => "
                                                   "text_of('.delete-count') === '共 3 项内容', {});"
                                                   "await painted();"
                                                   "return [text_of('.modal-title'), "
                                                   "text_of('.delete-loaded'), "
                                                   "text_of('.delete-preview summary')];",
                                                   kPageWaitMs));
  EXPECT_EQ(listed, json({"删除当前列表的全部内容？", "已显示 3 项", "查看待删除明细（3）"}));
  keep_pictures(*program, "delete-all");
  ASSERT_EQ(js(*program, press("[role=\"dialog\"]", "确认删除全部") +
                             fmt::format("return [await until('the empty list', () => "
                                         "text_of('.empty-state h3'), {}), "
                                         "await until('the toast', () => "
                                         "text_of('.toast') === '✓ 当前列表已删除', {})];",
                                         kPageWaitMs, kPageWaitMs)),
            json({"在这里接收你的下一次灵感", true}));
  for (const auto& item : server_items()) {
    EXPECT_FALSE(item["deleted_at"].is_null()) << item.dump();
  }
}

}  // namespace
}  // namespace vessly::test::desktop

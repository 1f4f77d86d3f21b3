// Two signed-in runtimes of one account, A and B, side by side in one process, each with its
// own directories, credential store and shell, both on one local account server and each
// running the background tasks of the program. What A sends reaches B's temporary items list
// through B's sync loop; a relayed text that B saves stays once its temporary form has expired,
// while a relayed file goes from B's list and from A's payload files; a restarted B carries on
// after its stored cursor; and a refusal of B's session in the middle of a pass ends it.
//
// Time: the runtimes read the system time through a clock that the test can move forward
// together with the server's clock (expiry), and the loops pace themselves on a clock that
// runs twenty times faster than real time (their 2-second pauses take a tenth of a second).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/async/clock.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/coordinator/temporary_items.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/outbox_pass.hpp"
#include "core/saves/permanent_saves.hpp"
#include "core/sync/sync_pass.hpp"
#include "src/shell/background_tasks.hpp"
#include "src/app/events.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/commands/item_content.hpp"
#include "src/media_preview/media_preview.hpp"
#include "src/platform/fake_desktop.hpp"
#include "src/platform/fake_save_dialog.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/restore.hpp"
#include "src/session/session_runtime.hpp"
#include "src/session/sign_in.hpp"
#include "tests/session/session_fixture.hpp"
#include "tests/support/account_server.hpp"
#include "tests/support/device_runtime.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "two devices, one account";
constexpr std::int64_t kFileBytes = 5'000'000;
constexpr char kFileName[] = "report.bin";
// How much faster than real time the loops' clock runs.
constexpr int kLapse = 20;
// The server keeps a temporary item this long.
constexpr auto kTemporaryLifetime = 600s;
// Long enough for a relayed file of 5 MB and a few loop cycles on a loaded machine.
constexpr auto kArrival = 20s;

// The runtimes' clock: the real time moved forward by an offset that the test sets; the
// monotonic time and the sleeps are the real ones.
class ShiftedClock final : public Clock {
 public:
  SystemTime system_now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
  }
  Instant now() const override { return std::chrono::steady_clock::now(); }
  awaitable<Result<void>> sleep_until(Instant deadline, CancellationToken token) override {
    return real_clock().sleep_until(deadline, std::move(token));
  }
  void shift(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// The loops' clock: its monotonic time runs kLapse times faster than real time from the moment
// it is made, and a sleep until one of its instants ends at the matching real instant (never
// before it). The system time is `system`'s.
class TimeLapseClock final : public Clock {
 public:
  explicit TimeLapseClock(const Clock& system) : system_(system) {}
  SystemTime system_now() const override { return system_.system_now(); }
  Instant now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * kLapse;
  }
  awaitable<Result<void>> sleep_until(Instant deadline, CancellationToken token) override {
    const auto ahead = (deadline - origin_).count();
    const Instant real = origin_ + Duration((ahead + kLapse - 1) / kLapse);
    return real_clock().sleep_until(real, std::move(token));
  }

 private:
  const Clock& system_;
  const Instant origin_ = std::chrono::steady_clock::now();
};

// ---- Coroutines run on the runtime thread for the test ----

awaitable<Result<std::vector<TemporaryItem>>> temporary_list(std::shared_ptr<app::Runtime> app) {
  auto live = co_await session::current_runtime(*app);
  if (!live) co_return live.error();
  co_return co_await list_temporary_items(*(*live)->coordinator);
}

awaitable<Result<SaveResult>> save(std::shared_ptr<app::Runtime> app, std::string transfer_id) {
  auto live = co_await session::current_runtime(*app);
  if (!live) co_return live.error();
  outbox::Outbox outbox = (*live)->outbox;
  co_return co_await request_save(*(*live)->coordinator, outbox, std::move(transfer_id));
}

// The stored sync cursor of the runtime in the slot (also when its session has ended).
awaitable<std::optional<std::int64_t>> stored_cursor_of(std::shared_ptr<app::Runtime> app) {
  auto live = co_await app->session_runtime();
  if (!live) co_return std::nullopt;
  auto cursor = co_await sync::stored_cursor(live->sync);
  if (!cursor) co_return std::nullopt;
  co_return *cursor;
}

// The status of a transfer in the temporary store, or the store's error text.
awaitable<std::string> transfer_status(std::shared_ptr<app::Runtime> app, std::string id) {
  auto live = co_await app->session_runtime();
  if (!live) co_return "no runtime";
  auto receipt = co_await live->coordinator->temporary().get_transfer_receipt(std::move(id));
  if (!receipt) co_return receipt.error().text();
  co_return receipt->status;
}

awaitable<std::string> gate_answer(std::shared_ptr<app::Runtime> app) {
  auto live = co_await session::current_runtime(*app);
  if (live) co_return "signed in";
  co_return live.error().text();
}

std::optional<TemporaryItem> entry_of(const std::vector<TemporaryItem>& list,
                                      const std::string& transfer_id) {
  for (const auto& entry : list) {
    if (entry.item.transfer_id == transfer_id) return entry;
  }
  return std::nullopt;
}

// One device: its directories, credential store, shell and process state.
struct Device {
  std::filesystem::path root;
  std::shared_ptr<platform::FakeCredentialStore> store =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<app::Runtime> app;
};

class TwoRuntimesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AccountServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->control("POST", "/reset", json::object());
    server_->create_user(kUser, kPassword);
    a_.root = sandbox_ / "a";
    b_.root = sandbox_ / "b";
    open(a_);
    open(b_);
    ASSERT_NO_FATAL_FAILURE(sign_in(a_));
    ASSERT_NO_FATAL_FAILURE(sign_in(b_));
    shell::start_background_tasks(a_.app, thread_.executor(), lapse_);
    shell::start_background_tasks(b_.app, thread_.executor(), lapse_);
    // B finishes its first pass, which stores a cursor; from then on it long-polls.
    ASSERT_TRUE(wait_for([&] { return stored_cursor(b_).has_value(); }, kArrival));
  }

  void TearDown() override {
    for (Device* device : {&a_, &b_}) {
      if (device->app) run(session::stop_session_runtime(*device->app));
      device->app.reset();
    }
    thread_.stop_and_join();
  }

  template <class T>
  T run(awaitable<T> task) {
    return thread_.block_on(std::move(task));
  }

  // A fresh process state over the device's directories and credential store.
  void open(Device& device) {
    device.app = make_device_runtime(device.root, device.store, device.shell, blocking_, &clock_);
  }

  void sign_in(Device& device) {
    auto info = sign_in_device(thread_, *device.app, server_->base_url(), kUser, kPassword);
    ASSERT_TRUE(info) << info.error().text();
  }

  std::vector<TemporaryItem> list(const Device& device) {
    auto entries = run(temporary_list(device.app));
    EXPECT_TRUE(entries) << entries.error().text();
    return entries ? *entries : std::vector<TemporaryItem>();
  }
  std::optional<TemporaryItem> listed(const Device& device, const std::string& transfer_id) {
    return entry_of(list(device), transfer_id);
  }
  bool shows(const Device& device, const std::string& transfer_id) {
    return listed(device, transfer_id).has_value();
  }

  std::string send_text(const Device& device, std::string text) {
    auto id = run(send_task(device.app, outbox::TaskContent::text(std::move(text))));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  std::string send_file(const Device& device) {
    const auto path = device.root / "chosen" / kFileName;
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (std::int64_t i = 0; i < kFileBytes; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.put(static_cast<char>(x));
      }
    }
    auto id = run(send_task(device.app, outbox::TaskContent::file(path, "application/octet-stream")));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  // A file of the device's own, named `name`, sent as a temporary item.
  std::string send_named(const Device& device, const std::filesystem::path& path,
                         const std::string& mime) {
    auto id = run(send_task(device.app, outbox::TaskContent::file(path, mime)));
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }

  std::optional<std::int64_t> stored_cursor(const Device& device) {
    return run(stored_cursor_of(device.app));
  }
  std::filesystem::path account_dir(const Device& device) {
    auto live = run(device.app->session_runtime());
    return live ? live->account_dir : std::filesystem::path();
  }

  // The server's items of `transfer_id` (the temporary one and any permanent save of it).
  std::vector<json> server_items_of(const std::string& transfer_id) {
    std::vector<json> found;
    for (auto& item : server_->control("GET", "/items")) {
      if (item["transfer_id"] == transfer_id) found.push_back(item);
    }
    return found;
  }
  std::string server_item_id(const std::string& transfer_id) {
    auto items = server_items_of(transfer_id);
    return items.empty() ? std::string() : items.front()["id"].get<std::string>();
  }

  // Moves the time of both devices and of the server forward.
  void advance_time(std::chrono::seconds by) {
    clock_.shift(by);
    json body = json::object();
    body["advance"] = by.count();
    server_->control("POST", "/clock", body);
  }

  // The requests the server answered since the last clearing of its log, of one method, whose
  // path begins with `prefix`.
  std::vector<json> logged(std::string_view method, std::string_view prefix) {
    std::vector<json> found;
    for (auto& entry : server_->control("GET", "/requests")) {
      const std::string path = entry["path"].get<std::string>();
      if (entry["method"] == method && path.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
  }

  static AccountServer* server_;

  ShiftedClock clock_;
  TimeLapseClock lapse_{clock_};
  RuntimeThread thread_;
  Sandbox sandbox_;
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(4);
  Device a_;
  Device b_;
};

AccountServer* TwoRuntimesTest::server_ = nullptr;

TEST_F(TwoRuntimesTest, ATextAndAFileSentOnOneDeviceAppearInTheOthersTemporaryItems) {
  const std::string text = "meeting moved to 3 pm";
  const std::string text_id = send_text(a_, text);
  const std::string file_id = send_file(a_);
  ASSERT_FALSE(text_id.empty());
  ASSERT_FALSE(file_id.empty());

  ASSERT_TRUE(wait_for([&] { return shows(b_, text_id) && shows(b_, file_id); }, kArrival));
  const auto entries = list(b_);

  // The text came with its content: B keeps a local copy of it, relayed by the server.
  const auto relayed_text = entry_of(entries, text_id);
  ASSERT_TRUE(relayed_text);
  EXPECT_EQ(relayed_text->item.id, std::string(kLocalItemPrefix) + text_id);
  EXPECT_EQ(relayed_text->item.kind, "text");
  EXPECT_EQ(relayed_text->item.text, text);
  EXPECT_EQ(relayed_text->route, "server");
  EXPECT_TRUE(relayed_text->local);
  EXPECT_TRUE(relayed_text->incoming);
  EXPECT_EQ(relayed_text->save_state, std::nullopt);

  // The file is listed from the server item cache, under the server's item id.
  const auto relayed_file = entry_of(entries, file_id);
  ASSERT_TRUE(relayed_file);
  EXPECT_EQ(relayed_file->item.id, server_item_id(file_id));
  EXPECT_EQ(relayed_file->item.kind, "file");
  EXPECT_EQ(relayed_file->item.size_bytes, kFileBytes);
  EXPECT_EQ(relayed_file->item.filename, kFileName);
  EXPECT_TRUE(relayed_file->item.expires_at.has_value());
  EXPECT_FALSE(relayed_file->local);
  EXPECT_TRUE(relayed_file->incoming);
  EXPECT_EQ(relayed_file->route, "server");

  // Each arrival was announced by a notification that opens its server item.
  ASSERT_TRUE(wait_for([&] { return b_.shell->notifications().size() >= 2; }));
  std::vector<std::optional<std::string>> announced;
  for (const auto& notification : b_.shell->notifications()) {
    EXPECT_EQ(notification.title, "Vessly");
    EXPECT_EQ(notification.body, "收到一条新内容，点击查看");
    announced.push_back(notification.item_id);
  }
  EXPECT_EQ(announced, (std::vector<std::optional<std::string>>{server_item_id(text_id),
                                                                 server_item_id(file_id)}));
  EXPECT_FALSE(b_.shell->events_named(app::kEventContentChanged).empty());

  // A lists both as its own sent items, and announces nothing of its own.
  const auto sent_text = listed(a_, text_id);
  const auto sent_file = listed(a_, file_id);
  ASSERT_TRUE(sent_text && sent_file);
  EXPECT_FALSE(sent_text->incoming);
  EXPECT_FALSE(sent_file->incoming);
  EXPECT_TRUE(sent_file->local);
  EXPECT_TRUE(a_.shell->notifications().empty());
}

TEST_F(TwoRuntimesTest, ASavedRelayedTextOutlivesItsExpiryWhileTheFileGoesFromBothDevices) {
  const std::string text = "keep this one";
  const std::string text_id = send_text(a_, text);
  const std::string file_id = send_file(a_);
  ASSERT_TRUE(wait_for([&] { return shows(b_, text_id) && shows(b_, file_id); }, kArrival));
  const std::filesystem::path a_payloads = account_dir(a_) / "temporary" / "payloads";
  ASSERT_TRUE(std::filesystem::exists(a_payloads / (file_id + ".data")));

  // B saves its local copy of the relayed text: the save is queued, and B's outbox workers
  // upload it as a permanent item, which retires the local copy as saved.
  auto saved = run(save(b_.app, text_id));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, "pending");
  EXPECT_EQ(saved->message, "已加入保存队列");
  ASSERT_TRUE(wait_for([&] { return run(transfer_status(b_.app, text_id)) == "saved"; },
                       kArrival));

  // Past the temporary lifetime, for both devices and the server.
  advance_time(kTemporaryLifetime + 1s);

  // The file: gone from B's list and, once A has retired its own copy (its sync loop hears of
  // the expiry, or its housekeeping sweeps), from A's payloads.
  ASSERT_TRUE(wait_for([&] { return !shows(b_, file_id); }, kArrival));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::is_empty(a_payloads); }, kArrival))
      << "left in A's payloads: "
      << std::distance(std::filesystem::directory_iterator(a_payloads),
                       std::filesystem::directory_iterator());
  EXPECT_TRUE(server_items_of(file_id).empty());

  // The text: the server keeps it permanently under the same transfer, with B's saved copy;
  // it is no temporary item of B any more.
  const auto kept = server_items_of(text_id);
  ASSERT_EQ(kept.size(), 1u) << json(kept).dump();
  EXPECT_TRUE(kept.front()["expires_at"].is_null());
  EXPECT_EQ(kept.front()["text"], text);
  EXPECT_EQ(run(transfer_status(b_.app, text_id)), "saved");
  EXPECT_FALSE(shows(b_, text_id));
}

TEST_F(TwoRuntimesTest, ASaveHeldUpPastTheExpiryKeepsTheRelayedTextUntilItIsUploaded) {
  const std::string text = "the upload of this save is held up";
  const std::string text_id = send_text(a_, text);
  ASSERT_TRUE(wait_for([&] { return shows(b_, text_id); }, kArrival));

  // The server refuses new items for now, so the save task waits for the network.
  json fault = json::object();
  fault["path"] = "/items";
  fault["method"] = "POST";
  fault["count"] = 100000;
  fault["status"] = 503;
  server_->control("POST", "/faults", fault);
  auto saved = run(save(b_.app, text_id));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, "pending");
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& entry : logged("POST", "/api/v1/items")) {
          if (entry["status"] == 503) return true;
        }
        return false;
      },
      kArrival));

  // The temporary item expires on the server and for B, and B's sync loop hears of it.
  const std::size_t changes = b_.shell->events_named(app::kEventContentChanged).size();
  advance_time(kTemporaryLifetime + 1s);
  ASSERT_TRUE(wait_for(
      [&] { return b_.shell->events_named(app::kEventContentChanged).size() > changes; },
      kArrival));

  // The pinned copy is still listed, its save pending.
  const auto pinned = listed(b_, text_id);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->save_state, "pending");
  EXPECT_EQ(run(transfer_status(b_.app, text_id)), "pinned");

  // Once the server takes items again the save goes through.
  server_->control("DELETE", "/faults");
  ASSERT_TRUE(wait_for([&] { return run(transfer_status(b_.app, text_id)) == "saved"; },
                       kArrival));
  const auto kept = server_items_of(text_id);
  ASSERT_EQ(kept.size(), 1u) << json(kept).dump();
  EXPECT_TRUE(kept.front()["expires_at"].is_null());
  EXPECT_EQ(kept.front()["text"], text);
}

TEST_F(TwoRuntimesTest, ARestartedDeviceCarriesOnAfterItsStoredCursorWithoutFetchingAgain) {
  const std::string first = send_text(a_, "before the restart");
  ASSERT_TRUE(wait_for([&] { return shows(b_, first); }, kArrival));
  ASSERT_TRUE(wait_for([&] { return b_.shell->notifications().size() == 1; }));
  const auto cursor = stored_cursor(b_);
  ASSERT_TRUE(cursor);

  // B's process ends (its session stays saved); A sends once more meanwhile and leaves.
  run(session::stop_session_runtime(*b_.app));
  b_.app.reset();
  const std::string second = send_text(a_, "while B was away");
  ASSERT_FALSE(server_item_id(second).empty());
  run(session::logout(*a_.app));
  server_->control("DELETE", "/requests");

  // B starts again from its saved login over the same directories.
  b_.shell = std::make_shared<FakeShell>();
  open(b_);
  auto restored = run(session::restore_session(*b_.app));
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(restored->has_value());
  shell::start_background_tasks(b_.app, thread_.executor(), lapse_);

  ASSERT_TRUE(wait_for([&] { return shows(b_, second); }, kArrival));
  EXPECT_TRUE(shows(b_, first));

  // Its first request asked for what came after the stored cursor; only the new item was
  // fetched and announced.
  const auto polls = logged("GET", "/api/v1/events");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.front()["query"], fmt::format("after={}&wait=25", *cursor));
  const auto fetches = logged("GET", "/api/v1/items/");
  ASSERT_EQ(fetches.size(), 1u) << json(fetches).dump();
  EXPECT_EQ(fetches.front()["path"], "/api/v1/items/" + server_item_id(second));
  ASSERT_TRUE(wait_for([&] { return !b_.shell->notifications().empty(); }));
  const auto announced = b_.shell->notifications();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced.front().item_id, server_item_id(second));
}

TEST_F(TwoRuntimesTest, ARefusedSessionInTheMiddleOfAPollEndsItThroughTheExpiryHandling) {
  // A leaves, so that every event request from here on is B's.
  run(session::logout(*a_.app));
  const auto cursor = stored_cursor(b_);
  ASSERT_TRUE(cursor);
  const std::filesystem::path b_dir = account_dir(b_);

  // The next event request is held a moment and then refused; an event ends the poll that
  // may be open, so that the pass goes on to that request.
  json fault = json::object();
  fault["path"] = "/events";
  fault["method"] = "GET";
  fault["delay"] = 0.3;
  fault["status"] = 401;
  fault["body"] = json{{"message", "登录已失效，请重新登录"}};
  server_->control("POST", "/faults", fault);
  json event = json::object();
  event["username"] = kUser;
  event["kind"] = "updated";
  event["item_id"] = new_uuid_v4();
  server_->control("POST", "/events", event);

  ASSERT_TRUE(wait_for([&] { return !b_.shell->events_named(app::kEventSessionExpired).empty(); },
                       kArrival));
  const auto expired = b_.shell->events_named(app::kEventSessionExpired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired.front().payload, json({{"message", "登录已失效，请重新登录"}}));
  EXPECT_EQ(run(gate_answer(b_.app)), "登录已失效，请重新登录");
  // Nothing of the failed pass was kept; the device's LAN identity waits for a new sign-in.
  EXPECT_EQ(stored_cursor(b_), cursor);
  EXPECT_TRUE(std::filesystem::exists(b_dir / "lan-suspended"));
  EXPECT_TRUE(server_->control("GET", "/faults").empty());

  // The ended session is left alone: no more event requests.
  server_->control("DELETE", "/requests");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(logged("GET", "/api/v1/events").empty());
}

}  // namespace
}  // namespace vessly::test

namespace vessly::test {
namespace {

// A short VP8 clip in WebM, made by GStreamer's own tools.
bool make_webm(const std::filesystem::path& path) {
  const std::string command = fmt::format(
      "gst-launch-1.0 -q videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48 ! "
      "vp8enc ! webmmux ! filesink location='{}' >/dev/null 2>&1",
      path.string());
  return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

TEST_F(TwoRuntimesTest, TheOtherDeviceDownloadsPreviewsSavesAndDeletesWhatWasSent) {
  const auto dir = a_.root / "chosen";
  std::filesystem::create_directories(dir);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40'000, 'p');
  const std::string pdf = "%PDF-1.4\n" + std::string(20'000, 'd') + "\n%%EOF\n";
  write_file(dir / "photo.png", png);
  write_file(dir / "paper.pdf", pdf);
  ASSERT_TRUE(make_webm(dir / "clip.webm")) << "gst-launch-1.0 with vp8enc and webmmux";
  const std::string png_transfer = send_named(a_, dir / "photo.png", "image/png");
  const std::string webm_transfer = send_named(a_, dir / "clip.webm", "video/webm");
  const std::string pdf_transfer = send_named(a_, dir / "paper.pdf", "application/pdf");
  ASSERT_TRUE(wait_for([&] {
    return shows(b_, png_transfer) && shows(b_, webm_transfer) && shows(b_, pdf_transfer);
  }, kArrival));

  // Previews on B come from the server's preview download, checked.
  struct Preview {
    std::string transfer;
    std::string kind;
    std::filesystem::path source;
  };
  for (const Preview& p : {Preview{png_transfer, "image", dir / "photo.png"},
                           Preview{webm_transfer, "video", dir / "clip.webm"},
                           Preview{pdf_transfer, "pdf", dir / "paper.pdf"}}) {
    auto handle = run(media_preview::preview_file(*b_.app, server_item_id(p.transfer)));
    ASSERT_TRUE(handle) << p.kind << ": " << handle.error().text();
    EXPECT_EQ(handle->kind, p.kind);
    EXPECT_EQ(read_file(handle->path), read_file(p.source)) << p.kind;
  }

  // B saves the PDF where its user chose.
  platform::FakeUiThread ui;
  platform::FakeSaveDialog dialog;
  commands::ItemDesktop desktop;
  desktop.ui = &ui;
  desktop.save_dialog = &dialog;
  dialog.answer(platform::SaveChoice::chosen(b_.root / "paper copy.pdf"));
  auto downloaded = run(commands::download_item(*b_.app, desktop, server_item_id(pdf_transfer)));
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_EQ(read_file(b_.root / "paper copy.pdf"), pdf);
  EXPECT_EQ(dialog.suggested(), std::vector<std::string>{"paper.pdf"});

  // B keeps the picture for good: it outlives the temporary items' expiry.
  const std::string png_item = server_item_id(png_transfer);
  auto saved = run(commands::save_item(*b_.app, png_item));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->at("state"), "saved");

  // B deletes the clip: gone from the server and from B.
  const std::string webm_item = server_item_id(webm_transfer);
  auto deleted = run(commands::delete_temporary(*b_.app, webm_item));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(server_items_of(webm_transfer).empty());
  EXPECT_FALSE(shows(b_, webm_transfer));

  advance_time(700s);
  bool permanent = false;
  for (const json& item : server_items_of(png_transfer)) {
    if (item["expires_at"].is_null()) permanent = true;
  }
  EXPECT_TRUE(permanent);
}

}  // namespace
}  // namespace vessly::test

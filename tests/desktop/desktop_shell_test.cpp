// The desktop shell and its web host for real: the test program (the shell with the test page)
// and the program itself on a private X display and session bus. Skipped where Xvfb or
// dbus-daemon is not installed. A picture of the test page is kept in the build folder
// (desktop-artifacts/test-page.png beside this suite).

#include "tests/desktop/desktop_suite.hpp"
#include "tests/support/sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

// Compared as a whole with the served header, so directive order and single spaces count; each
// literal ends in a space because the three are joined into one string. `style-src` admits inline
// styles while `script-src` does not, which is what makes the page's inline script a violation.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' preview: blob:; media-src 'self' preview: blob:; connect-src 'self' preview:; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'";

// Steers the test program; the program itself is started by hand where a test needs it.
class DesktopHost : public DesktopSuite<DesktopHost> {
 protected:
  DesktopHost() : DesktopSuite("desktop", kHarnessName) {}

  // The test program on the private desktop, with its data under `root`.
  std::unique_ptr<Child> start_harness(const std::vector<std::string>& arguments = {},
                                       std::optional<fs::path> root = std::nullopt) {
    // Both defaults belong to the running test, so two starts within one test share the
    // application id and, unless `root` is given, the data folder. The restart and second-launch
    // tests depend on that.
    return launch_harness(arguments, root.value_or(sandbox_.path()), app_id_);
  }

  // Starts the test program and waits until its page has loaded.
  std::unique_ptr<Child> start_page(std::optional<fs::path> root = std::nullopt) {
    // A page that fails to load is recorded as a failure but does not stop the test: the child is
    // returned either way.
    auto child = start_harness({}, root);
    wait_page(*child);
    return child;
  }

  // Matches the sandbox root that the harness gets by default. The folder has to exist once the
  // page has loaded, because the preview test resolves it with `fs::canonical`, which throws on a
  // missing path.
  fs::path preview_dir() const { return sandbox_.path() / "cache" / "preview"; }
};

TEST_F(DesktopHost, TheTestPageLoadsFromTheAppOriginUnderItsPolicy) {
  auto page = start_page();
  EXPECT_EQ(js(*page, "return [location.href, location.origin, window.isSecureContext];"),
            json({"app://localhost/index.html", "app://localhost", true}));
  // The module script ran; the inline one was refused by the policy.
  EXPECT_EQ(js(*page,
               "return [window.moduleScriptRan === true, window.inlineScriptRan === undefined, "
               "window.policyViolations];"),
            json({true, true, {"script-src-elem"}}));
  // The page fetches itself because a script cannot read the response headers of its own
  // navigation. `connect-src 'self'` is what lets the request through.
  EXPECT_EQ(js(*page,
               "const r = await fetch(location.href); return [r.status, "
               "r.headers.get('content-security-policy'), r.headers.get('content-type'), "
               "r.headers.get('x-content-type-options')];"),
            json({200, kPolicy, "text/html", "nosniff"}));
  // The type matters as much as the status here: browsers run a module script only when it is
  // served with a JavaScript type.
  EXPECT_EQ(js(*page,
               "const r = await fetch('/assets/page.js'); return [r.status, "
               "r.headers.get('content-type'), (await r.text()).includes('moduleScriptRan')];"),
            json({200, "text/javascript", true}));
  // `fetch` resolves for a 404 response but rejects when the request itself fails, so this also
  // shows that a missing asset still gets a proper answer.
  EXPECT_EQ(js(*page, "const r = await fetch('/assets/missing.js'); return r.status;"), json(404));
  // Workers of the page's origin run (the document viewer depends on one).
  EXPECT_EQ(js(*page,
               "return await new Promise((resolve) => { const w = new Worker('/assets/worker.js'); "
               "w.onmessage = (e) => resolve(e.data); w.onerror = (e) => "
               "resolve(String(e.message)); w.postMessage(21); });"),
            json(42));
  EXPECT_EQ(js(*page, "return getComputedStyle(document.body).backgroundColor;"),
            json("rgb(244, 246, 251)"));

  // These values come from the program, not from the page. The expected size fits inside the
  // 1280x900 screen that Xvfb is started with.
  const auto window = state(*page);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["width"], 1060);
  EXPECT_EQ(window["height"], 760);

  // `keep_snapshot` removes an older picture first, so a returned path means this run wrote the
  // file. The assertion must stop the test on failure, as the next lines dereference the path.
  const auto picture = keep_snapshot(*page, "test-page.png");
  ASSERT_TRUE(picture);
  EXPECT_GT(fs::file_size(*picture), 2000u);
  // A PNG file starts with one non-text byte followed by the letters, hence the offset of 1.
  EXPECT_EQ(read_file(*picture).substr(1, 3), "PNG");
}

TEST_F(DesktopHost, CommandsRoundTripAndEventsReachThePage) {
  auto page = start_page();
  // Covers non-ASCII text, null and nesting in one trip. Parsed values are compared, so the order
  // of the keys in the answer does not matter.
  EXPECT_EQ(
      js(*page,
         "return await __nativeBridge.invoke('echo', {text: '你好', list: [1, null, {a: true}]});"),
      json::parse(R"({"list":[1,null,{"a":true}],"text":"你好"})"));
  EXPECT_EQ(js(*page, "return await __nativeBridge.invoke('echo');"), json::object());
  // Returning 'resolved' after the call keeps a wrongly accepted command from passing. The caught
  // value must be a plain string, since it is compared with the bare text.
  EXPECT_EQ(js(*page,
               "try { await __nativeBridge.invoke('echo', 'text'); return 'resolved'; } catch (e) "
               "{ return e; }"),
            json("命令格式无效"));
  // A message that is not the bridge's JSON text is answered as malformed, not dispatched.
  EXPECT_EQ(
      js(*page,
         "return await window.webkit.messageHandlers.nativeBridge.postMessage({command: 'echo'});"),
      json(R"({"error":"命令格式无效"})"));
  // A failure reaches the page as its text, exactly.
  EXPECT_EQ(js(*page,
               "try { await __nativeBridge.invoke('fail', {text: '登录已失效，请重新登录'}); "
               "return 'resolved'; } catch (e) { return e; }"),
            json("登录已失效，请重新登录"));
  // Answered from another thread, while other calls overlap.
  EXPECT_EQ(js(*page,
               "return await Promise.all([__nativeBridge.invoke('later', {ms: 200, n: 1}), "
               "__nativeBridge.invoke('later', {ms: 10, n: 2}), __nativeBridge.invoke('echo', {n: "
               "3})]);"),
            json::parse(R"([{"ms":200,"n":1},{"ms":10,"n":2},{"n":3}])"));
  EXPECT_EQ(
      js(*page,
         "try { await __nativeBridge.invoke('drop'); return 'resolved'; } catch (e) { return e; }"),
      json("命令没有返回结果"));

  // Events sent by the program, from a command and from the shell itself.
  js(*page,
     "await __nativeBridge.invoke('emit', {event: 'test-event', payload: {item_id: 'abc'}}); "
     "return true;");
  page->send(R"(emit test-event {"n":2,"text":"</script>\u2028"})");
  // The page listens for another name, so this event must leave no entry in the list; the later
  // count of 2 would also expose one that arrived late.
  page->send("emit other-event {}");
  EXPECT_EQ(js(*page,
               "for (let i = 0; i < 200 && window.receivedEvents.length < 2; i++) await new "
               "Promise(r => setTimeout(r, 25)); return window.receivedEvents;"),
            json::parse(R"([{"event":"test-event","payload":{"item_id":"abc"}},
                            {"event":"test-event","payload":{"n":2,"text":"</script>\u2028"}}])"));
  // After unsubscribing, nothing more arrives.
  js(*page, "window.unlistenTestEvent(); return true;");
  // Sent only after the page has answered the unsubscribe script, so the event cannot overtake it.
  page->send("emit test-event {}");
  EXPECT_EQ(
      js(*page, "await new Promise(r => setTimeout(r, 300)); return window.receivedEvents.length;"),
      json(2));
  // The page sees only the neutral global.
  EXPECT_EQ(js(*page, "return [typeof window.Vessly, Object.isFrozen(window.__nativeBridge)];"),
            json({"undefined", true}));
}

TEST_F(DesktopHost, ThePreviewSchemeServesOnlyFilesInsideItsDirectory) {
  auto page = start_page();
  // Resolved first, so that the only symbolic links in the URLs below are the two made here.
  const fs::path dir = fs::canonical(preview_dir());
  const fs::path outside = sandbox_.path() / "outside";
  fs::create_directories(outside);
  // Ten bytes, each digit equal to its own offset, so the range results can be read off directly:
  // bytes 2-5 are "2345".
  write_file(dir / "1700000000-note.txt", "0123456789");
  write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", dir / "1700000000-link.txt");
  fs::create_directory_symlink(outside, dir / "1700000000-linked-dir");

  // Gives [status, body, content-range], or the error's text when the fetch rejects; an absent
  // header comes back as null. `dump()` turns the URL into a quoted script literal, while
  // `options` is inserted as script source. Doubled braces are fmt's escape for single ones.
  const auto fetch = [&](const std::string& url, const std::string& options = "{}") {
    return js(*page,
              fmt::format("try {{ const r = await fetch({}, {}); return [r.status, await r.text(), "
                          "r.headers.get('content-range')]; }} catch (e) {{ return String(e); }}",
                          json(url).dump(), options));
  };
  const auto url = [](const fs::path& path) { return "preview://localhost" + path.string(); };

  // Only the name is converted, so the file need not exist. The space becomes %20 while the
  // slashes stay as they are.
  EXPECT_EQ(js(*page, fmt::format("return __nativeBridge.assetUrl({});",
                                  json((dir / "1700000000-a b.png").string()).dump())),
            json(url(dir) + "/1700000000-a%20b.png"));
  EXPECT_EQ(fetch(url(dir / "1700000000-note.txt")), json({200, "0123456789", nullptr}));
  EXPECT_EQ(fetch(url(dir / "1700000000-note.txt"), "{headers: {Range: 'bytes=2-5'}}"),
            json({206, "2345", "bytes 2-5/10"}));
  // A suffix range counts from the end: the last 3 of 10 bytes are 7 to 9.
  EXPECT_EQ(fetch(url(dir / "1700000000-note.txt"), "{headers: {Range: 'bytes=-3'}}"),
            json({206, "789", "bytes 7-9/10"}));
  // The last valid offset is 9, so a start of 10 is already past the end, and the answer carries
  // just the total size.
  EXPECT_EQ(fetch(url(dir / "1700000000-note.txt"), "{headers: {Range: 'bytes=10-'}}"),
            json({416, "", "bytes */10"}));
  EXPECT_EQ(fetch(url(dir / "1700000000-gone.txt")), json({404, "not found", nullptr}));

  // The targets outside the folder do exist, so a 403 for them cannot be mistaken for the 404
  // above.
  const json refused = {403, "preview file refused", nullptr};
  EXPECT_EQ(fetch(url(dir / "1700000000-link.txt")), refused);
  EXPECT_EQ(fetch(url(dir / "1700000000-linked-dir" / "secret.txt")), refused);
  // An encoded slash is no separator to the page's URL parser, so the dots survive until the path
  // is decoded. Two steps up from `cache/preview` is the sandbox itself, which makes the target
  // the existing `outside/secret.txt`.
  EXPECT_EQ(fetch(url(dir) + "/..%2F..%2Foutside%2Fsecret.txt"), refused);
  // Here and in the encoded-dot form below, standard URL parsing folds the dot segments in the
  // page, so the request can arrive already naming the outside path.
  EXPECT_EQ(fetch(url(dir) + "/../../outside/secret.txt"), refused);
  EXPECT_EQ(fetch(url(dir) + "/%2e%2e/%2e%2e/outside/secret.txt"), refused);
  EXPECT_EQ(fetch(url(outside / "secret.txt")), refused);
  EXPECT_EQ(fetch(url(dir)), refused);
  // The path is one that was served above; only the host differs, so the host alone must cause the
  // refusal.
  EXPECT_EQ(fetch("preview://elsewhere" + (dir / "1700000000-note.txt").string()), refused);
}

TEST_F(DesktopHost, LocalStorageOfTheAppOriginSurvivesARestart) {
  {
    auto page = start_page();
    EXPECT_EQ(js(*page,
                 "localStorage.setItem('vessly.test', '保存的值'); return "
                 "localStorage.getItem('vessly.test');"),
              json("保存的值"));
    // Ends the program by its own command and waits for it, so the first process is gone before
    // the second opens the same data folder.
    page->send("quit");
    EXPECT_EQ(page->wait_exit(kExitLimit), 0) << page->output();
  }
  auto again = start_page();
  EXPECT_EQ(js(*again, "return localStorage.getItem('vessly.test');"), json("保存的值"));
}

TEST_F(DesktopHost, NavigationAndNewWindowsOffTheAppOriginAreRefused) {
  auto page = start_page();
  // A loopback port where nothing listens: were it followed, the page would fail to load there.
  EXPECT_EQ(js(*page, "const w = window.open('http://127.0.0.1:65534/'); return w === null;"),
            json(true));
  // The script answers at once, before the navigation is decided, so the result is examined by a
  // later script after a pause.
  js(*page, "location.href = 'http://127.0.0.1:65534/'; return true;");
  EXPECT_EQ(js(*page,
               "await new Promise(r => setTimeout(r, 500)); return [location.href, "
               "window.moduleScriptRan];"),
            json({"app://localhost/index.html", true}));
  js(*page,
     "const a = document.createElement('a'); a.href = 'data:text/html,x'; a.target = '_blank'; "
     "document.body.appendChild(a); a.click(); return true;");
  EXPECT_EQ(js(*page, "await new Promise(r => setTimeout(r, 300)); return location.href;"),
            json("app://localhost/index.html"));
  // Neither `window.open` nor the click on a `_blank` link may leave a second view behind.
  EXPECT_EQ(state(*page)["views"], 1);
}

TEST_F(DesktopHost, ClosingHidesTheWindowAndShowingRecreatesADestroyedOne) {
  auto page = start_page();
  // The listener has to be in place before the close is sent. Its list lives on `window`, so it
  // also serves as a mark of this page instance, used at the end of the test.
  js(*page,
     "window.closing = []; await __nativeBridge.listen('prepare-close', (m) => "
     "window.closing.push(m)); return true;");
  page->send("close");
  EXPECT_TRUE(page->take_line("@@ CLOSE", kAnswerLimit));
  auto hidden = state(*page);
  EXPECT_EQ(hidden["exists"], true);
  EXPECT_EQ(hidden["visible"], false);
  // The hidden page lives on and heard the close.
  EXPECT_EQ(js(*page, "return window.closing;"),
            json::parse(R"([{"event":"prepare-close","payload":{}}])"));

  page->send("destroy");
  EXPECT_EQ(state(*page), json::parse(R"({"exists":false,"views":0,"visible":false})"));
  page->send("show");
  // The first load's line was already taken by `wait_page`, so only a new load can satisfy this.
  EXPECT_TRUE(page->take_line(kStartPage, kStartLimit)) << page->output();
  auto shown = state(*page);
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["width"], 1060);
  EXPECT_EQ(shown["height"], 760);
  // The mark set on the old page is gone, which tells a new page from the old one shown again.
  EXPECT_EQ(js(*page, "return window.closing === undefined;"), json(true));
}

TEST_F(DesktopHost, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  // Started without waiting for a page, because a minimized start creates no window, as the state
  // below confirms.
  auto first = start_harness({"--minimized"});
  const auto start = first->take_line("@@ START ", kStartLimit);
  ASSERT_TRUE(start) << first->output();
  EXPECT_EQ(json::parse(start->substr(9))[1], "--minimized");
  EXPECT_EQ(state(*first)["exists"], false);

  // Has the same application id and bus as the first, which is how it finds the running instance.
  // The capital M checks that arguments are handed over unchanged.
  auto second = start_harness({"--send-clipboard", "--Minimized"});
  EXPECT_EQ(second->wait_exit(kExitLimit), 0) << second->output();
  EXPECT_EQ(second->take_line("@@ START", 0ms), std::nullopt);
  const auto handed = first->take_line("@@ SECOND ", kAnswerLimit);
  ASSERT_TRUE(handed) << first->output();
  const auto arguments = json::parse(handed->substr(10));
  ASSERT_EQ(arguments.size(), 3u);
  EXPECT_EQ(arguments[1], "--send-clipboard");
  EXPECT_EQ(arguments[2], "--Minimized");
  // With a zero limit the child is polled once; no status means that the first instance is still
  // running.
  EXPECT_EQ(first->wait_exit(0ms), std::nullopt);
}

TEST_F(DesktopHost, SigtermAndSigintEndTheProgramWithStatusZero) {
  for (const int number : {SIGTERM, SIGINT}) {
    auto page = start_page();
    // A child killed by the signal itself would report 128 plus its number, 143 for SIGTERM or 130
    // for SIGINT, so 0 shows that the program handled it and exited normally.
    page->signal(number);
    EXPECT_EQ(page->wait_exit(kExitLimit), 0) << "signal " << number << "\n" << page->output();
  }
}

TEST_F(DesktopHost, ANotificationClickReportsTheItemItAnnounced) {
  // Started before the page so that the notification service already owns its bus name when the
  // program needs it.
  auto services = start_services();
  auto page = start_page();
  page->send(R"(notify {"title":"Vessly","body":"收到新内容","item_id":"abc"})");
  const auto shown = services->take_line("@@ NOTIFY ", kAnswerLimit);
  ASSERT_TRUE(shown) << services->output() << page->output();
  const auto notification = json::parse(shown->substr(10));
  EXPECT_EQ(notification["app"], "Vessly");
  EXPECT_EQ(notification["summary"], "Vessly");
  EXPECT_EQ(notification["body"], "收到新内容");
  EXPECT_EQ(notification["desktop_entry"], app_id_);
  // Actions are a flat list of key and label pairs; "default" is the key sent back below to
  // simulate the click.
  EXPECT_EQ(notification["actions"], json({"default", "打开"}));

  services->send(fmt::format("invoke {} default", notification["id"].get<unsigned>()));
  EXPECT_EQ(page->take_line("@@ ACTION ", kAnswerLimit),
            R"(@@ ACTION {"action":"open","item_id":"abc"})")
      << page->output();

  // A notification that announces no item offers nothing to click.
  page->send(R"(notify {"title":"Vessly","body":"1 项已加入发送队列"})");
  const auto plain = services->take_line("@@ NOTIFY ", kAnswerLimit);
  ASSERT_TRUE(plain) << services->output();
  const auto quiet = json::parse(plain->substr(10));
  EXPECT_EQ(quiet["actions"], json::array());
  services->send(fmt::format("invoke {} default", quiet["id"].get<unsigned>()));
  // Absence can only be shown by waiting, so this line costs its full second whenever the test
  // passes.
  EXPECT_EQ(page->take_line("@@ ACTION ", 1s), std::nullopt);
}

TEST_F(DesktopHost, TheTrayMenuOpensTheWindowAndItsQuitEndsTheProgram) {
  auto services = start_services();
  auto shell = start_harness({"--minimized"});
  ASSERT_TRUE(shell->take_line("@@ START ", kStartLimit)) << shell->output();
  ASSERT_TRUE(services->take_line("@@ TRAY-ITEM ", kStartLimit)) << services->output();

  services->send("tray-menu m");
  EXPECT_EQ(services->take_line("@@ TRAY-MENU m ", kAnswerLimit),
            R"(@@ TRAY-MENU m ["打开收件箱","发送剪贴板","退出"])");

  // No window exists before the click, so the load that follows must come from the menu entry.
  EXPECT_EQ(state(*shell)["exists"], false);
  services->send("tray-click open 打开收件箱");
  EXPECT_EQ(services->take_line("@@ CLICKED open", kAnswerLimit), "@@ CLICKED open ok");
  EXPECT_TRUE(shell->take_line("@@ TRAY open", kAnswerLimit)) << shell->output();
  EXPECT_TRUE(shell->take_line(kStartPage, kStartLimit)) << shell->output();
  EXPECT_EQ(state(*shell)["visible"], true);

  services->send("tray-click quit 退出");
  EXPECT_TRUE(shell->take_line("@@ TRAY quit", kAnswerLimit)) << shell->output();
  EXPECT_EQ(shell->wait_exit(kExitLimit), 0) << shell->output();
}

TEST_F(DesktopHost, TheProgramRunsAsOneInstanceAndEndsOnSigterm) {
  const fs::path program = test_binary_dir().parent_path() / "vessly";
  ASSERT_TRUE(fs::exists(program)) << program << " was not built";
  const fs::path root = sandbox_.path() / "program";
  // No test application id is passed, so the program runs under its own. The private bus keeps it
  // from meeting an instance on the user's desktop.
  const auto environment = desktop_->environment(root, {});
  Child first(program, {"--minimized"}, environment);
  // Its web data folder appears once the shell is built.
  ASSERT_TRUE(wait_for([&] { return fs::exists(root / "data" / "app.vessly.client" / "webview"); },
                       kStartLimit))
      << first.output();
  // A bare launch and one with an argument must both end with 0 and leave the first instance
  // running. Each second child is gone before the next starts.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--send-clipboard"}}) {
    Child second(program, arguments, environment);
    EXPECT_EQ(second.wait_exit(kExitLimit), 0) << second.output();
  }
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << first.output();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(kExitLimit), 0) << first.output();
}

TEST(DesktopStart, WithoutADisplayTheProgramFailsToStart) {
  const fs::path program = test_binary_dir().parent_path() / "vessly";
  ASSERT_TRUE(fs::exists(program)) << program << " was not built";
  Sandbox sandbox;
  // `clean_environment` drops the display variables and nothing puts them back. The test needs no
  // private desktop, so it also runs where Xvfb is not installed.
  Child child(program, {}, clean_environment({"HOME=" + sandbox.path().string()}));
  EXPECT_EQ(child.wait_exit(kExitLimit), 1);
  EXPECT_TRUE(child.take_line("Vessly failed to start", 5s)) << child.output();
}

}  // namespace
}  // namespace vessly::test::desktop

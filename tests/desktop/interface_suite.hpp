#pragma once

// What the suites that drive the real interface share: helpers defined in front of every
// script (waiting in the page for a condition, the text of an element, two painted frames),
// typing into the sign-in form as a user would, resizing the window and keeping pictures of
// the page once its animations have ended.

#include "tests/desktop/desktop_suite.hpp"
#include "tests/desktop/signin_window_size.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vessly::test::desktop {

// How long a script waits in the page for what it expects, and how long the suite waits for the
// script's answer (longer, so that the page's own time-out is the one reported).
constexpr int kPageWaitMs = 20000;
constexpr auto kScriptAnswerLimit = 40s;

// Defined in front of every script: waits until `test()` gives a truthy value and returns
// it, or fails with `what` after `ms`.
constexpr std::string_view kUntil =
    "const until = async (what, test, ms) => {"
    "  const end = Date.now() + ms;"
    "  for (;;) {"
    "    const value = test();"
    "    if (value) return value;"
    "    if (Date.now() > end) throw new Error('timed out waiting for ' + what);"
    "    await new Promise((done) => setTimeout(done, 50));"
    "  }"
    "};"
    "const text_of = (selector) => {"
    "  const element = document.querySelector(selector);"
    "  return element ? element.textContent.trim() : null;"
    "};"
    // Two frames: the page has been laid out and painted after the last change.
    "const painted = () => new Promise((done) =>"
    "  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

// Types into the sign-in form's fields (by name) as a user would, then presses its button.
inline std::string fill_and_submit(const nlohmann::json& fields) {
  return fmt::format(
      "const form = await until('the sign-in form', () => document.querySelector('form.login-card'), {});"
      "for (const [name, value] of Object.entries({})) {{"
      "  const input = form.querySelector(`input[name=\"${{name}}\"]`);"
      "  if (!input) throw new Error('no field ' + name);"
      "  input.focus();"
      "  input.value = value;"
      "  input.dispatchEvent(new Event('input', {{bubbles: true}}));"
      "}}"
      // The screen takes what was typed before the button is pressed, as between keystrokes.
      "await painted();"
      "form.querySelector('button[type=\"submit\"]').click();"
      "return true;",
      kPageWaitMs, fields.dump());
}

// A suite over the program with the real interface; every script runs with the helpers of
// kUntil.
template <typename Suite>
class InterfaceSuite : public DesktopSuite<Suite> {
 protected:
  using Base = DesktopSuite<Suite>;
  // `helpers` stand after kUntil in front of every script.
  explicit InterfaceSuite(std::string_view app_kind, std::string_view helpers = {})
      : Base(app_kind, "vessly_steered_interface", kScriptAnswerLimit,
             std::string(kUntil) + std::string(helpers)) {}

  // The program with the interface, its folders in this test's sandbox, once its page has
  // loaded.
  std::unique_ptr<Child> start_program() {
    auto child = this->launch();
    EXPECT_TRUE(child->take_line(kStartPage, kStartLimit)) << child->output();
    return child;
  }

  // Signs in on the form and waits for the workspace.
  void sign_in(Child& child, const std::string& server, std::string_view user,
               std::string_view password) {
    ASSERT_EQ(this->js(child, fill_and_submit({{"server", server},
                                               {"username", std::string(user)},
                                               {"password", std::string(password)}})),
              nlohmann::json(true));
    ASSERT_EQ(this->js(child, fmt::format("return !!(await until('the workspace', () => "
                                          "document.querySelector('.app-frame'), {}));",
                                          kPageWaitMs)),
              nlohmann::json(true));
  }

  // Sets the window's size and waits until the page has been laid out at it.
  void resize(Child& child, int width, int height) {
    const std::string failure =
        resize_window_of(child.pid(), Base::desktop_->display(), width, height);
    ASSERT_EQ(failure, "") << "the window was not resized";
    EXPECT_EQ(this->js(child, fmt::format("await until('the new size', () => innerWidth === {} && "
                                          "innerHeight === {}, {}); await painted(); return true;",
                                          width, height, kPageWaitMs)),
              nlohmann::json(true))
        << "the page did not take the size " << width << "x" << height;
  }

  // A picture of the page once its entrance animations (page, toast, dialog) have ended, kept
  // under `name`.
  void keep_picture(Child& child, const std::string& name) {
    EXPECT_EQ(this->js(child,
                       "await Promise.all(document.getAnimations()"
                       "  .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== "
                       "Infinity)"
                       "  .map((a) => a.finished.catch(() => null)));"
                       "await painted(); return true;"),
              nlohmann::json(true));
    const auto picture = this->keep_snapshot(child, name);
    ASSERT_TRUE(picture);
    EXPECT_GT(fs::file_size(*picture), 0u) << *picture;
  }

  // Both pictures of the current screen: at the default window size and at a phone's.
  void keep_pictures(Child& child, const std::string& screen) {
    resize(child, 1060, 760);
    keep_picture(child, screen + "-1060x760.png");
    resize(child, 400, 700);
    keep_picture(child, screen + "-400x700.png");
    resize(child, 1060, 760);
  }
};

}  // namespace vessly::test::desktop

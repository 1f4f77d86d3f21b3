/*
 * Checks the settings' defaults, their JSON form and the reading of settings.json from a
 * directory. A file is accepted as a whole or yields nothing: fields left out take their defaults,
 * while one bad known field discards the rest too.
 */
#include "src/app/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/sandbox.hpp"

namespace vessly::app {
namespace {

namespace fs = std::filesystem;

TEST(Settings, DefaultsAndTheirJsonForm) {
  const Settings defaults;
  EXPECT_TRUE(defaults.notifications);
  EXPECT_FALSE(defaults.shortcut_enabled);
  EXPECT_FALSE(defaults.autostart);
  EXPECT_EQ(settings_to_json(defaults),
            R"({"notifications":true,"shortcut_enabled":false,"autostart":false})");
  // Differs from the defaults in all three fields, so a parse that fell back to a default would
  // show.
  const Settings changed{false, true, true};
  EXPECT_EQ(parse_settings(settings_to_json(changed)).value(), changed);
}

TEST(SettingsFile, IsTakenWholeOrNotAtAll) {
  struct Case {
    std::string content;
    std::optional<Settings> read;
  };
  // Unknown keys are skipped, even when repeated or nested, but a repeated known key rejects the
  // file. So do a non-boolean value, a cut-off object and anything but whitespace after it.
  const Case cases[] = {
      {R"({"autostart": true})", Settings{true, false, true}},
      {R"({"notifications":false})", Settings{false, false, false}},
      {"{}", Settings{}},
      {" \n{\"shortcut_enabled\":true}\r\n\t ", Settings{true, true, false}},
      {R"({"theme":"dark","theme":"light","autostart":true,"x":{"a":1,"a":2}})",
       Settings{true, false, true}},
      {R"({"notifications":false,"shortcut_enabled":true,"autostart":true})",
       Settings{false, true, true}},
      {R"({"autostart":true,"autostart":true})", std::nullopt},
      {R"({"notifications":"yes"})", std::nullopt},
      {R"({"notifications":null})", std::nullopt},
      {R"({"notifications":1})", std::nullopt},
      {R"({"notifications":true)", std::nullopt},
      {R"({"notifications":true} {})", std::nullopt},
      {R"({"notifications":true}x)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    test::Sandbox box;
    test::write_file(box / "settings.json", c.content);
    EXPECT_EQ(read_settings_file(box.path()), c.read) << c.content;
  }
}

TEST(SettingsFile, MissingOrUnreadableReadsAsNothing) {
  test::Sandbox box;
  EXPECT_EQ(read_settings_file(box.path()), std::nullopt);
  EXPECT_EQ(read_settings_file(box / "no-such-dir"), std::nullopt);
  // The name now exists but is a directory, which reads as nothing just like a missing file.
  fs::create_directory(box / "settings.json");
  EXPECT_EQ(read_settings_file(box.path()), std::nullopt);
}

}  // namespace
}  // namespace vessly::app

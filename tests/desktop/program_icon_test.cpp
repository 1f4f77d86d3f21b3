// The program's icon on the desktop: `cmake --install` puts the program, the icon theme's files
// and a desktop entry under a prefix; the tray (as a tray watcher reads it), the window's
// _NET_WM_ICON (as xprop reads it) and an XEmbed tray's picture all carry the logo, from the
// build tree and from the installed prefix.

#include "src/app/autostart.hpp"
#include "tests/desktop/desktop_suite.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kIconName = "app.vessly.client";
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
constexpr std::string_view kWindowTitle = "Vessly";

// A picture as 8-bit RGBA rows.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* at(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 4];
  }
};

std::optional<Picture> read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

bool write_png(const fs::path& file, const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, file.c_str(), 0, picture.rgba.data(), 0, nullptr) != 0;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pixel of the logo's tile: one of the blues from its light top to its dark bottom, not the
// white and light blue marks on it, nor a grey or black background.
bool logo_blue(const std::uint8_t* p) {
  const int r = p[0], g = p[1], b = p[2];
  return b >= 170 && b - r >= 80 && b - g >= 40 && r <= 130;
}

std::size_t logo_pixels(const Picture& picture) {
  std::size_t count = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) count += logo_blue(picture.at(x, y)) ? 1 : 0;
  }
  return count;
}

// The part of `picture` around its logo pixels, with a margin; the whole picture when it has
// none.
Picture around_logo(const Picture& picture, int margin) {
  int left = picture.width, top = picture.height, right = -1, bottom = -1;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!logo_blue(picture.at(x, y))) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return picture;
  left = std::max(0, left - margin);
  top = std::max(0, top - margin);
  right = std::min(picture.width - 1, right + margin);
  bottom = std::min(picture.height - 1, bottom + margin);
  Picture part;
  part.width = right - left + 1;
  part.height = bottom - top + 1;
  for (int y = top; y <= bottom; ++y) {
    part.rgba.insert(part.rgba.end(), picture.at(left, y), picture.at(right, y) + 4);
  }
  return part;
}

// What the X server shows on the whole screen of `display`.
std::optional<Picture> screenshot(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(x);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, root, &attributes);
  XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  std::optional<Picture> picture;
  if (image != nullptr) {
    picture.emplace();
    picture->width = attributes.width;
    picture->height = attributes.height;
    picture->rgba.reserve(static_cast<std::size_t>(attributes.width) *
                          static_cast<std::size_t>(attributes.height) * 4);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x_pos = 0; x_pos < attributes.width; ++x_pos) {
        const unsigned long pixel = XGetPixel(image, x_pos, y);
        picture->rgba.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
        picture->rgba.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
        picture->rgba.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
        picture->rgba.push_back(255);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return picture;
}

// The icons of a window's _NET_WM_ICON as xprop prints the property's cardinals: width,
// height, then width x height pixels as 0xAARRGGBB, for each icon in turn.
std::vector<Picture> icons_from_cardinals(const std::string& xprop_line) {
  std::vector<std::uint64_t> numbers;
  const auto equals = xprop_line.find('=');
  if (equals == std::string::npos) return {};
  std::stringstream in(xprop_line.substr(equals + 1));
  for (std::string item; std::getline(in, item, ',');) {
    numbers.push_back(std::strtoull(item.c_str(), nullptr, 0));
  }
  std::vector<Picture> icons;
  std::size_t at = 0;
  while (at + 2 <= numbers.size()) {
    Picture icon;
    icon.width = static_cast<int>(numbers[at]);
    icon.height = static_cast<int>(numbers[at + 1]);
    const std::size_t count =
        static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
    at += 2;
    if (icon.width <= 0 || icon.height <= 0 || at + count > numbers.size()) break;
    for (std::size_t i = 0; i < count; ++i) {
      const auto argb = static_cast<std::uint32_t>(numbers[at + i]);
      icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 16));
      icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 8));
      icon.rgba.push_back(static_cast<std::uint8_t>(argb));
      icon.rgba.push_back(static_cast<std::uint8_t>(argb >> 24));
    }
    at += count;
    icons.push_back(std::move(icon));
  }
  return icons;
}

// The mean difference per channel of two pictures of one size, colours weighted by opacity.
double mean_difference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return 255.0;
  double total = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      total +=
          std::abs(a.rgba[i + c] * a.rgba[i + 3] / 255.0 - b.rgba[i + c] * b.rgba[i + 3] / 255.0);
    }
    total += std::abs(static_cast<double>(a.rgba[i + 3]) - b.rgba[i + 3]);
  }
  return total / static_cast<double>(a.rgba.size());
}

class ProgramIcon : public DesktopSuite<ProgramIcon> {
 protected:
  ProgramIcon() : DesktopSuite("icon", "vessly_steered_program") {}

  // A program run to its end on this test's desktop: its exit status and what it printed.
  std::pair<std::optional<int>, std::string> run_to_end(const fs::path& program,
                                                        const std::vector<std::string>& arguments) {
    Child child(program, arguments, environment());
    const auto status = child.wait_exit(kExitLimit);
    return {status, child.output()};
  }

  // The build installed under a prefix in this test's sandbox; empty (with the failure
  // recorded) when the install failed.
  fs::path install() {
    const fs::path prefix = sandbox_.path() / "prefix";
    const auto [status, output] = run_to_end(
        VESSLY_CMAKE_COMMAND, {"--install", VESSLY_BUILD_DIR, "--prefix", prefix.string()});
    if (status != 0) {
      ADD_FAILURE() << "cmake --install failed:\n" << output;
      return {};
    }
    return prefix;
  }

  // xprop's answer about the window titled Vessly, once it has that window's `property`.
  std::optional<std::string> window_property(const std::vector<std::string>& arguments,
                                             std::string_view property) {
    const auto xprop = find_program("xprop");
    if (!xprop) return std::nullopt;
    std::vector<std::string> all = {"-display", desktop_->display(), "-name",
                                    std::string(kWindowTitle)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.emplace_back(property);
    std::optional<std::string> found;
    wait_for(
        [&] {
          const auto [status, output] = run_to_end(*xprop, all);
          if (status != 0 || output.find(" not found") != std::string::npos) return false;
          if (output.find(std::string(property) + "=") == std::string::npos &&
              output.find(std::string(property) + "(") == std::string::npos) {
            return false;
          }
          found = output;
          return true;
        },
        kStartLimit);
    return found;
  }

  // Where `program` finds its icon themes, and that the tray and the window carry the icon
  // from there: the watcher reads the tray's icon name and theme folder, xprop the window's
  // icons. The program keeps running for `more` to look at.
  void expect_icon_from(const fs::path& program, const fs::path& themes,
                        const std::function<void()>& more = {}) {
    auto services = start_services();
    auto child = std::make_unique<Child>(program, std::vector<std::string>{}, environment());
    ASSERT_TRUE(services->take_line("@@ TRAY-ITEM ", kStartLimit)) << child->output();

    services->send("tray-icon i");
    const auto line = services->take_line("@@ TRAY-ICON i ", kAnswerLimit);
    ASSERT_TRUE(line) << services->output();
    const json icon = json::parse(line->substr(std::string("@@ TRAY-ICON i ").size()));
    ASSERT_TRUE(icon["IconName"].is_string() && icon["IconThemePath"].is_string()) << icon.dump();
    EXPECT_EQ(icon["IconName"].get<std::string>(), kIconName);
    const fs::path theme_path = icon["IconThemePath"].get<std::string>();
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(theme_path, themes, ec)) << theme_path << " for " << themes;
    // What a tray host resolves the name to in that folder is the icon that was built.
    for (const int size : {22, 48}) {
      const fs::path resolved = theme_path / "hicolor" / fmt::format("{0}x{0}", size) / "apps" /
                                (std::string(kIconName) + ".png");
      const auto picture = read_png(resolved);
      ASSERT_TRUE(picture) << resolved;
      EXPECT_EQ(picture->width, size);
    }

    // The window's icons, at the theme's sizes, are the theme's pictures.
    const auto cardinals =
        window_property({"-notype", "-f", "_NET_WM_ICON", "32c", "=$0+\\n"}, "_NET_WM_ICON");
    ASSERT_TRUE(cardinals) << "no _NET_WM_ICON on the window\n" << child->output();
    const auto icons = icons_from_cardinals(*cardinals);
    std::vector<int> sizes;
    for (const auto& each : icons) sizes.push_back(each.width);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 48), sizes.end()) << cardinals->substr(0, 200);
    for (const auto& each : icons) {
      const fs::path png = themes / "hicolor" / fmt::format("{0}x{0}", each.width) / "apps" /
                           (std::string(kIconName) + ".png");
      if (!fs::exists(png)) continue;
      const auto expected = read_png(png);
      ASSERT_TRUE(expected) << png;
      EXPECT_LT(mean_difference(each, *expected), 2.0) << "the " << each.width << " pixel icon";
    }
    if (more) more();
  }
};

TEST_F(ProgramIcon, InstallPutsTheProgramItsIconsAndItsDesktopEntryUnderThePrefix) {
  const fs::path prefix = install();
  ASSERT_FALSE(prefix.empty());
  const fs::path program = prefix / "bin" / "vessly";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;

  const fs::path theme = prefix / "share" / "icons" / "hicolor";
  EXPECT_EQ(file_text(theme / "scalable" / "apps" / (std::string(kIconName) + ".svg")),
            file_text(fs::path(VESSLY_SOURCE_DIR) / "web" / "src" / "assets" / "logo.svg"));
  for (const int size : kIconSizes) {
    const fs::path png =
        theme / fmt::format("{0}x{0}", size) / "apps" / (std::string(kIconName) + ".png");
    const auto picture = read_png(png);
    ASSERT_TRUE(picture) << png;
    EXPECT_EQ(picture->width, size);
    EXPECT_EQ(picture->height, size);
    // The logo's tile fills most of it.
    EXPECT_GT(logo_pixels(*picture), static_cast<std::size_t>(size * size / 2)) << png;
  }

  const fs::path entry = prefix / "share" / "applications" / "app.vessly.client.desktop";
  const std::string text = file_text(entry);
  for (const std::string& line : std::vector<std::string>{
           "[Desktop Entry]\n", "\nType=Application\n", "\nName=Vessly\n",
           "\nIcon=app.vessly.client\n", "\nCategories=Network;FileTransfer;\n",
           "\nStartupWMClass=Vessly\n", "\nExec=\"" + program.string() + "\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }

  // The entry, and the start-at-login entry of the installed program, as the desktop's own
  // checker reads them.
  const auto validate = find_program("desktop-file-validate");
  if (!validate) GTEST_SKIP() << "desktop-file-validate is not installed";
  const fs::path autostart = sandbox_.path() / "autostart" / "app.vessly.client.desktop";
  fs::create_directories(autostart.parent_path());
  std::ofstream(autostart) << app::autostart_entry_text(program);
  for (const fs::path& checked : {entry, autostart}) {
    const auto [status, output] = run_to_end(*validate, {checked.string()});
    EXPECT_EQ(status, 0) << checked << "\n" << output;
    EXPECT_EQ(output, "") << checked;
  }
  EXPECT_NE(file_text(autostart).find("\nIcon=app.vessly.client\n"), std::string::npos);
}

TEST_F(ProgramIcon, TheTrayAndTheWindowCarryTheIconOfTheBuildTree) {
  expect_icon_from(program_, fs::path(VESSLY_BUILD_DIR) / "share" / "icons");
}

TEST_F(ProgramIcon, TheTrayAndTheWindowCarryTheInstalledIcon) {
  const fs::path prefix = install();
  ASSERT_FALSE(prefix.empty());
  expect_icon_from(prefix / "bin" / "vessly", prefix / "share" / "icons", [&] {
    // The window is the one the desktop entry promises by its class.
    const auto wm_class = window_property({}, "WM_CLASS");
    ASSERT_TRUE(wm_class);
    EXPECT_NE(wm_class->find("\"Vessly\""), std::string::npos) << *wm_class;
  });
}

TEST_F(ProgramIcon, AnXEmbedTrayShowsTheLogoWhereNoTrayWatcherRuns) {
  const auto trayer = find_program("trayer");
  if (!trayer) GTEST_SKIP() << "trayer is not installed";
  const fs::path prefix = install();
  ASSERT_FALSE(prefix.empty());
  // A panel with an XEmbed system tray, and no StatusNotifier watcher on the bus: the
  // indicator falls back to a status icon in that tray.
  Child tray(*trayer,
             {"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
              "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false",
              "--tint", "0xdddddd"},
             desktop_->environment(sandbox_.path() / "trayer", {}));
  ASSERT_TRUE(tray.started());
  std::optional<Picture> before;
  ASSERT_TRUE(wait_for(
      [&] {
        before = screenshot(desktop_->display());
        return before.has_value();
      },
      kStartLimit));
  EXPECT_EQ(logo_pixels(*before), 0u);

  auto program = std::make_unique<Child>(prefix / "bin" / "vessly",
                                         std::vector<std::string>{"--minimized"}, environment());
  std::optional<Picture> after;
  const bool shown = wait_for(
      [&] {
        after = screenshot(desktop_->display());
        return after && logo_pixels(*after) >= 200;
      },
      kStartLimit);
  const fs::path artifacts = test_binary_dir() / kArtifactsFolder;
  fs::create_directories(artifacts);
  if (after) {
    EXPECT_TRUE(write_png(artifacts / "xembed-tray.png", around_logo(*after, 40)));
  }
  EXPECT_TRUE(shown) << "no logo in the tray\n" << program->output() << tray.output();
}

}  // namespace
}  // namespace vessly::test::desktop

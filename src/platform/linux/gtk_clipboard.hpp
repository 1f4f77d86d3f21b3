#pragma once

// The clipboard on GTK: the CLIPBOARD selection of the default display, read through GTK's
// asynchronous requests on the UI thread. Each read first asks the owner for its targets, then
// for the chosen one: a file list from "text/uri-list" or "x-special/gnome-copied-files"
// (converted to local paths with g_filename_from_uri), an image from "image/png" or any type
// gdk-pixbuf loads (decoded on a worker thread into 8-bit RGBA), a text from GTK's text targets.
// An owner that has not answered a read within the answer limit is "held by another party".
// UI thread only.

#include "src/platform/clipboard.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkClipboard GtkClipboard;

namespace vessly::platform::gtk {

// How long one read waits for the clipboard's owner, from the first request to the last byte.
inline constexpr std::chrono::milliseconds kClipboardAnswerLimit{5000};

inline constexpr std::string_view kTargetUriList = "text/uri-list";
inline constexpr std::string_view kTargetGnomeCopiedFiles = "x-special/gnome-copied-files";
inline constexpr std::string_view kTargetPng = "image/png";

// The URIs of a "text/uri-list" body (comment lines and blank lines left out), or of an
// "x-special/gnome-copied-files" body (its first line, the operation, left out).
std::vector<std::string> clipboard_uris(std::string_view body, bool gnome_copied_files);

// The local path of a "file:" URI on this host (no host, "localhost" or this machine's name);
// nothing for any other URI.
std::optional<std::filesystem::path> local_path_of_uri(const std::string& uri);

class GtkClipboardBackend final : public Clipboard {
 public:
  explicit GtkClipboardBackend(std::chrono::milliseconds answer_limit = kClipboardAnswerLimit)
      : answer_limit_(answer_limit) {}

  void read_files(UiAnswer<std::vector<std::filesystem::path>> answer) override;
  void read_image(ImageSizeCheck check, UiAnswer<std::optional<ClipboardImage>> answer) override;
  void read_text(UiAnswer<std::optional<std::string>> answer) override;
  void write_text(std::string text, UiAnswer<void> answer) override;

  // Hands the text this program placed on the clipboard to the desktop's clipboard manager,
  // so that it stays after the program has ended. At exit, once the main loop has quit.
  void store();

 private:
  std::chrono::milliseconds answer_limit_;
};

}  // namespace vessly::platform::gtk

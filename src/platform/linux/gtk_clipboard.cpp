#include "src/platform/linux/gtk_clipboard.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace vessly::platform::gtk {
namespace {

namespace fs = std::filesystem;

// Bytes handed to the image decoder per write, so that an oversized image is refused once its
// header has been read instead of after it was decoded whole.
constexpr std::size_t kDecodeChunkBytes = 64 * 1024;

Error held() { return Error::msg(std::string(kTextClipboardHeld)); }
Error not_converted() { return Error::msg(std::string(kTextClipboardConversion)); }
Error unsupported() { return Error::msg(std::string(kTextClipboardUnsupported)); }

GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// One read in flight: answered once, by the owner's last reply or by the answer limit,
// whichever comes first. The requests and the timer each hold a reference; a reply that
// comes after the answer finds nothing to do.
template <class T>
struct Read {
  UiAnswer<T> answer;
  guint timer = 0;

  bool finished() const noexcept { return !answer; }
  void finish(Result<T> value) {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    answer.send(std::move(value));
  }
  ~Read() {
    if (timer != 0) g_source_remove(timer);
  }
};

template <class T>
using ReadRef = std::shared_ptr<Read<T>>;

// A reference to the read for a GTK callback's user data; the callback takes it back.
template <class T>
gpointer hold(const ReadRef<T>& read) {
  return new ReadRef<T>(read);
}
template <class T>
ReadRef<T> take(gpointer data) {
  auto* held = static_cast<ReadRef<T>*>(data);
  ReadRef<T> read = std::move(*held);
  delete held;
  return read;
}

template <class T>
ReadRef<T> start_read(UiAnswer<T> answer, std::chrono::milliseconds limit) {
  auto read = std::make_shared<Read<T>>();
  read->answer = std::move(answer);
  auto* weak = new std::weak_ptr<Read<T>>(read);
  read->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      +[](gpointer data) -> gboolean {
        if (auto late = static_cast<std::weak_ptr<Read<T>>*>(data)->lock()) {
          late->timer = 0;
          late->answer.send(held());
        }
        return G_SOURCE_REMOVE;
      },
      weak, +[](gpointer data) { delete static_cast<std::weak_ptr<Read<T>>*>(data); });
  return read;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

std::vector<std::string> target_names(GdkAtom* atoms, gint count) {
  std::vector<std::string> names;
  for (gint i = 0; i < count; ++i) names.push_back(atom_name(atoms[i]));
  return names;
}

bool has_target(const std::vector<std::string>& names, std::string_view target) {
  return std::find(names.begin(), names.end(), target) != names.end();
}

// The MIME types gdk-pixbuf can load.
std::vector<std::string> loadable_image_types() {
  std::vector<std::string> types;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* item = formats; item != nullptr; item = item->next) {
    auto* format = static_cast<GdkPixbufFormat*>(item->data);
    if (gdk_pixbuf_format_is_disabled(format)) continue;
    gchar** mimes = gdk_pixbuf_format_get_mime_types(format);
    for (gchar** mime = mimes; mime != nullptr && *mime != nullptr; ++mime)
      types.emplace_back(*mime);
    g_strfreev(mimes);
  }
  g_slist_free(formats);
  return types;
}

// The image target to ask for: PNG first, else the first offered type gdk-pixbuf loads.
std::optional<std::string> image_target(const std::vector<std::string>& offered) {
  if (has_target(offered, kTargetPng)) return std::string(kTargetPng);
  const std::vector<std::string> loadable = loadable_image_types();
  for (const std::string& name : offered) {
    if (std::find(loadable.begin(), loadable.end(), name) != loadable.end()) return name;
  }
  return std::nullopt;
}

std::string selection_bytes(GtkSelectionData* data) {
  const gint length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  if (length <= 0 || bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// --- Files ---

using FilesRead = Read<std::vector<fs::path>>;

Result<std::vector<fs::path>> files_of(std::string_view body, bool gnome_copied_files,
                                       bool offers_gnome_list) {
  std::vector<fs::path> paths;
  std::size_t foreign = 0;
  for (const std::string& uri : clipboard_uris(body, gnome_copied_files)) {
    if (auto path = local_path_of_uri(uri)) {
      paths.push_back(std::move(*path));
    } else {
      ++foreign;
    }
  }
  if (foreign == 0) return paths;
  // Links alone (a browser's copied address) are no files; files that are not all local
  // cannot be sent as they were copied.
  if (paths.empty() && !offers_gnome_list) return std::vector<fs::path>();
  return not_converted();
}

// The request of a file list, with whether the owner also offered the gnome list.
struct FileListRequest {
  ReadRef<std::vector<fs::path>> read;
  bool gnome_offered = false;
};

void on_file_list(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  std::unique_ptr<FileListRequest> request(static_cast<FileListRequest*>(user_data));
  FilesRead& read = *request->read;
  if (read.finished()) return;
  if (gtk_selection_data_get_length(data) < 0) return read.finish(not_converted());
  const bool gnome_body = atom_name(gtk_selection_data_get_target(data)) == kTargetGnomeCopiedFiles;
  read.finish(files_of(selection_bytes(data), gnome_body, request->gnome_offered));
}

void on_file_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user_data) {
  auto read = take<std::vector<fs::path>>(user_data);
  if (read->finished()) return;
  const std::vector<std::string> offered = target_names(atoms, count);
  auto request = std::make_unique<FileListRequest>();
  request->read = read;
  request->gnome_offered = has_target(offered, kTargetGnomeCopiedFiles);
  std::string_view target;
  if (has_target(offered, kTargetUriList)) {
    target = kTargetUriList;
  } else if (request->gnome_offered) {
    target = kTargetGnomeCopiedFiles;
  } else {
    return read->finish(std::vector<fs::path>());
  }
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(std::string(target).c_str(), FALSE),
                                 &on_file_list, request.release());
}

// --- Image ---

using ImageAnswer = std::optional<ClipboardImage>;

struct DecodeJob {
  std::string bytes;
  std::string mime;
  ImageSizeCheck check;
  Result<ImageAnswer> result = ImageAnswer();
  // Set by the loader's size signal.
  std::optional<Error> refused;
  bool sized = false;
};

Result<ClipboardImage> rgba_of(GdkPixbuf* decoded) {
  if (gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    return not_converted();
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(decoded)
                          ? GDK_PIXBUF(g_object_ref(decoded))
                          : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (pixbuf == nullptr || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    return not_converted();
  }
  ClipboardImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(row_bytes * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    std::memcpy(image.rgba.data() + row * row_bytes, pixels + row * stride, row_bytes);
  }
  g_object_unref(pixbuf);
  return image;
}

// On a worker thread: decodes `job.bytes`, checking the size as soon as the header is read.
void decode_image(DecodeJob& job) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(job.mime.c_str(), &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    job.result = not_converted();
    return;
  }
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader*, gint width, gint height, gpointer data) {
                     auto* decoding = static_cast<DecodeJob*>(data);
                     decoding->sized = true;
                     if (width <= 0 || height <= 0) {
                       decoding->refused = not_converted();
                     } else if (auto fits = decoding->check(static_cast<std::uint64_t>(width),
                                                            static_cast<std::uint64_t>(height));
                                !fits) {
                       decoding->refused = fits.error();
                     }
                   }),
                   &job);
  bool written = true;
  for (std::size_t at = 0; at < job.bytes.size() && written && !job.refused;
       at += kDecodeChunkBytes) {
    const std::size_t length = std::min(kDecodeChunkBytes, job.bytes.size() - at);
    written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(job.bytes.data() + at),
                                length, &error) != FALSE;
  }
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  g_clear_error(&error);
  if (job.refused) {
    job.result = *job.refused;
  } else if (!written || !closed) {
    job.result = not_converted();
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf == nullptr) {
    job.result = not_converted();
  } else if (auto fits = job.sized
                             ? Result<void>()
                             : job.check(static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                                         static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)));
             !fits) {
    job.result = fits.error();
  } else {
    Result<ClipboardImage> image = rgba_of(pixbuf);
    if (image) {
      job.result = ImageAnswer(std::move(*image));
    } else {
      job.result = image.error();
    }
  }
  g_object_unref(loader);
}

void on_image_data(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  // The read travels with the decoding task; `user_data` holds the job until then.
  auto* job = static_cast<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>*>(user_data);
  std::unique_ptr<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>> owned(job);
  if (owned->first->finished()) return;
  if (gtk_selection_data_get_length(data) <= 0) return owned->first->finish(not_converted());
  owned->second->bytes = selection_bytes(data);

  GTask* task = g_task_new(
      nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer pending) {
        std::unique_ptr<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>> done(
            static_cast<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>*>(pending));
        (void)g_task_propagate_boolean(G_TASK(result), nullptr);
        if (!done->first->finished()) done->first->finish(std::move(done->second->result));
      },
      owned.get());
  g_task_set_task_data(task, owned->second.get(), nullptr);
  owned.release();
  g_task_run_in_thread(
      task, +[](GTask* running, gpointer, gpointer task_data, GCancellable*) {
        decode_image(*static_cast<DecodeJob*>(task_data));
        g_task_return_boolean(running, TRUE);
      });
  g_object_unref(task);
}

// --- Text ---

using TextAnswer = std::optional<std::string>;

// The text this program placed on the clipboard, owned by GTK's clipboard until replaced.
void give_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  const auto* text = static_cast<const std::string*>(owner);
  gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
}

void drop_text(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

}  // namespace

std::vector<std::string> clipboard_uris(std::string_view body, bool gnome_copied_files) {
  std::vector<std::string> uris;
  bool first = true;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The gnome list starts with the operation ("copy" or "cut").
    if (gnome_copied_files && std::exchange(first, false)) continue;
    if (line.empty() || (!gnome_copied_files && line.front() == '#')) continue;
    const auto nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    if (!line.empty()) uris.emplace_back(line);
  }
  return uris;
}

std::optional<fs::path> local_path_of_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
  if (name == nullptr) return std::nullopt;
  const bool here = host == nullptr || std::string_view(host) == "localhost" ||
                    std::string_view(host) == g_get_host_name();
  std::optional<fs::path> path;
  if (here && g_path_is_absolute(name)) path = fs::path(name);
  g_free(host);
  g_free(name);
  return path;
}

void GtkClipboardBackend::read_files(UiAnswer<std::vector<fs::path>> answer) {
  GtkClipboard* clipboard = system_clipboard();
  if (clipboard == nullptr) return answer.send(unsupported());
  auto read = start_read(std::move(answer), answer_limit_);
  gtk_clipboard_request_targets(clipboard, &on_file_targets, hold(read));
}

void GtkClipboardBackend::read_image(ImageSizeCheck check, UiAnswer<ImageAnswer> answer) {
  GtkClipboard* clipboard = system_clipboard();
  if (clipboard == nullptr) return answer.send(unsupported());
  auto read = start_read(std::move(answer), answer_limit_);
  auto* job = new std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>(
      read, std::make_unique<DecodeJob>());
  job->second->check = std::move(check);
  gtk_clipboard_request_targets(
      clipboard,
      +[](GtkClipboard* owner_clipboard, GdkAtom* atoms, gint count, gpointer data) {
        auto* pending =
            static_cast<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>*>(data);
        std::unique_ptr<std::pair<ReadRef<ImageAnswer>, std::unique_ptr<DecodeJob>>> owned(pending);
        if (owned->first->finished()) return;
        const std::optional<std::string> target = image_target(target_names(atoms, count));
        if (!target) return owned->first->finish(ImageAnswer());
        owned->second->mime = *target;
        gtk_clipboard_request_contents(owner_clipboard, gdk_atom_intern(target->c_str(), FALSE),
                                       &on_image_data, owned.release());
      },
      job);
}

void GtkClipboardBackend::read_text(UiAnswer<TextAnswer> answer) {
  GtkClipboard* clipboard = system_clipboard();
  if (clipboard == nullptr) return answer.send(unsupported());
  auto read = start_read(std::move(answer), answer_limit_);
  gtk_clipboard_request_targets(
      clipboard,
      +[](GtkClipboard* owner_clipboard, GdkAtom* atoms, gint count, gpointer data) {
        auto text_read = take<TextAnswer>(data);
        if (text_read->finished()) return;
        if (atoms == nullptr || gtk_targets_include_text(atoms, count) == FALSE) {
          return text_read->finish(TextAnswer());
        }
        gtk_clipboard_request_text(
            owner_clipboard,
            +[](GtkClipboard*, const gchar* text, gpointer held_read) {
              auto reading = take<TextAnswer>(held_read);
              if (reading->finished()) return;
              if (text == nullptr) return reading->finish(not_converted());
              reading->finish(TextAnswer(std::string(text)));
            },
            hold(text_read));
      },
      hold(read));
}

void GtkClipboardBackend::write_text(std::string text, UiAnswer<void> answer) {
  GtkClipboard* clipboard = system_clipboard();
  if (clipboard == nullptr) return answer.send(unsupported());
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) {
    return answer.send(not_converted());
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(std::move(text));
  const bool placed = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                  &give_text, &drop_text, owned) != FALSE;
  gtk_target_table_free(targets, count);
  if (!placed) {
    delete owned;
    return answer.send(
        Error::msg(std::string(kTextClipboardUnknown) + std::string(kTextClipboardNotPlaced)));
  }
  // A clipboard manager may keep the text when the program ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  answer.send(Result<void>());
}

void GtkClipboardBackend::store() {
  if (GtkClipboard* clipboard = system_clipboard()) gtk_clipboard_store(clipboard);
}

}  // namespace vessly::platform::gtk

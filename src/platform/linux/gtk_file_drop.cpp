/*
 * Reports drags over a WebKit view as enter, leave and drop events, and takes over those that
 * carry files while the view handles the others itself. The GTK handlers turn signals into calls
 * on the view's DragTracker, whose answer says whether to keep the signal from WebKit. GTK sends a
 * leave just before a drop, so a leave is held back until an idle callback, the next motion or a
 * drop settles it. A file drop is reported only once its data has arrived.
 */
#include "src/platform/linux/gtk_file_drop.hpp"

#include "src/platform/linux/gtk_clipboard.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

namespace vessly::platform::gtk {
namespace {

constexpr const char* kDropsKey = "vessly-file-drops";

bool carries_file_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kTargetUriList.data());
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list) return true;
  }
  return false;
}

// What one view keeps: its tracker and the idle source of a held-back leave.
struct ViewDrops {
  explicit ViewDrops(DragTracker tracker_) : tracker(std::move(tracker_)) {}
  ViewDrops(const ViewDrops&) = delete;
  ViewDrops& operator=(const ViewDrops&) = delete;
  ~ViewDrops() {
    // The idle callback holds a plain pointer to this object, so a pending one must not outlive
    // it.
    if (idle != 0) g_source_remove(idle);
  }

  DragTracker tracker;
  guint idle = 0;
};

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* drops = static_cast<ViewDrops*>(data);
  // The tracker is told of every drag, so enter is reported for text too; FALSE then leaves that
  // drag to the view.
  if (!drops->tracker.motion(carries_file_list(context))) return FALSE;
  // Copy wins whenever the source offers it: with copy and move both on offer, the answer is copy.
  const GdkDragAction action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0
                                   ? GDK_ACTION_COPY
                                   : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* drops = static_cast<ViewDrops*>(data);
  if (drops->tracker.leave(carries_file_list(context))) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
  }
  if (drops->tracker.leave_pending() && drops->idle == 0) {
    drops->idle = g_idle_add(
        +[](gpointer pending) -> gboolean {
          auto* held = static_cast<ViewDrops*>(pending);
          held->idle = 0;
          held->tracker.flush();
          return G_SOURCE_REMOVE;
        },
        drops);
  }
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                 gpointer data) {
  auto* drops = static_cast<ViewDrops*>(data);
  // The drop replaces the held-back leave, so its callback is no longer needed.
  if (drops->idle != 0) {
    g_source_remove(drops->idle);
    drops->idle = 0;
  }
  if (!drops->tracker.drop(carries_file_list(context))) return FALSE;
  // The answer comes later, through "drag-data-received" in on_data().
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kTargetUriList.data()), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
             guint, guint time, gpointer data) {
  auto* drops = static_cast<ViewDrops*>(data);
  // Data that was not requested for a file drop, or is of another type, goes on to the view's own
  // handler.
  if (!drops->tracker.awaiting_files() ||
      gtk_selection_data_get_target(selection) !=
          gdk_atom_intern_static_string(kTargetUriList.data())) {
    return;
  }
  std::optional<std::vector<std::string>> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    uris.emplace();
    for (gchar** uri = list; *uri != nullptr; ++uri) uris->emplace_back(*uri);
    g_strfreev(list);
  }
  const bool any = uris && !uris->empty();
  drops->tracker.received(std::move(uris));
  // Success means that some URI arrived, even if none has a local path. The second FALSE tells the
  // source not to delete its data.
  gtk_drag_finish(context, any ? TRUE : FALSE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

bool DragTracker::motion(bool carries_files) {
  // Out and in again before the loop turned: the leave comes first.
  flush();
  if (!inside_) {
    inside_ = true;
    report_(label_, WebViewDragEvent{DragPhase::enter, {}});
  }
  return carries_files;
}

// Only marks the leave as pending. Motion, leave, motion before the loop turns reports enter,
// leave, enter; motion, leave, drop reports enter and drop.
bool DragTracker::leave(bool carries_files) {
  if (inside_) {
    inside_ = false;
    leave_pending_ = true;
  }
  return carries_files;
}

void DragTracker::flush() {
  if (!std::exchange(leave_pending_, false)) return;
  report_(label_, WebViewDragEvent{DragPhase::leave, {}});
}

bool DragTracker::drop(bool carries_files) {
  // The drop stands for the leave that came just before it.
  leave_pending_ = false;
  inside_ = false;
  if (!carries_files) {
    report_(label_, WebViewDragEvent{DragPhase::drop, {}});
    return false;
  }
  awaiting_ = true;
  return true;
}

bool DragTracker::received(std::optional<std::vector<std::string>> uris) {
  // Each accepted drop is answered once; data arriving without one is refused. A missing list
  // still reports the drop, with no paths.
  if (!std::exchange(awaiting_, false)) return false;
  WebViewDragEvent event{DragPhase::drop, {}};
  if (uris) event.paths = dropped_paths(*uris);
  report_(label_, event);
  return true;
}

// URIs without a local path are left out, so three URIs with one such entry give two paths, in
// their original order.
std::vector<std::filesystem::path> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& uri : uris) {
    if (auto path = local_path_of_uri(uri)) paths.push_back(std::move(*path));
  }
  return paths;
}

void watch_file_drops(WebKitWebView* view, std::string label, DragReport report) {
  auto* drops = new ViewDrops(DragTracker(std::move(label), std::move(report)));
  // The view owns the ViewDrops and deletes it at its own end. The key holds just one, so call
  // this once per view.
  g_object_set_data_full(
      G_OBJECT(view), kDropsKey, drops,
      +[](gpointer data) { delete static_cast<ViewDrops*>(data); });
  // Connected now, before the view's class handlers run for any drag.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drops);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drops);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drops);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drops);
}

}  // namespace vessly::platform::gtk

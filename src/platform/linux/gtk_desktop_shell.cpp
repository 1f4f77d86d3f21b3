/*
 * Runs the desktop program around one GtkApplication. run() registers it, on_command_line() builds
 * the shell on the first launch and passes later launches to a handler, and on_setup() starts the
 * program's own work once the main loop turns. quit() records the exit code and stops the loop,
 * after which run() tears everything down. Window, tray and notification events reach the program
 * through handlers_, read at the moment of the event, so an unset callback is skipped or replaced
 * by a default. teardown() runs from both run() and the destructor and therefore clears what it
 * releases.
 */
#include "src/platform/linux/gtk_desktop_shell.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>

namespace vessly::platform::gtk {
namespace {

// Names under which a menu item and a notification carry their own id string as GObject data, read
// back in their click callbacks.
constexpr const char* kTrayItemKey = "vessly-tray-item";
constexpr const char* kNotificationItemKey = "vessly-item-id";
// libnotify's name for a click on the notification's body.
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenActionLabel = "打开";

// How many pending main-loop events teardown still dispatches, at most.
constexpr int kTeardownIterations = 100;
// How long the end of the program waits for WebKit's helper processes to finish.
constexpr std::chrono::milliseconds kWebProcessesLimit{3000};

// Reads "command unavailable"; the page gets it as the rejection when the program has set no
// command handler.
constexpr std::string_view kTextNoCommands = "命令不可用";
constexpr std::string_view kTextTrayUnavailable = "tray icon unavailable";

// Copies the arguments out, because GLib hands over an array that g_strfreev() must release.
// Positions are kept: a null entry becomes an empty string instead of being skipped.
std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int count = 0;
  gchar** arguments = g_application_command_line_get_arguments(command_line, &count);
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) list.emplace_back(arguments[i] != nullptr ? arguments[i] : "");
  g_strfreev(arguments);
  return list;
}

}  // namespace

// Hands the page's commands to the program's handler of the moment.
class GtkDesktopShell::Commands final : public CommandHandler {
 public:
  explicit Commands(GtkDesktopShell& shell) : shell_(shell) {}
  void handle_command(std::string command, nlohmann::json arguments, CommandReply reply) override {
    // Read anew for each command, so a handler set after the host was built takes effect at once.
    // The reply is rejected rather than dropped, so that the caller gets an answer.
    if (shell_.handlers_.commands == nullptr) {
      reply.reject(Error::msg(std::string(kTextNoCommands)));
      return;
    }
    shell_.handlers_.commands->handle_command(std::move(command), std::move(arguments),
                                              std::move(reply));
  }

 private:
  GtkDesktopShell& shell_;
};

// Commands stores only a reference to the shell, so it can be made while the shell is still under
// construction.
GtkDesktopShell::GtkDesktopShell(ShellOptions options)
    : options_(std::move(options)),
      ui_(std::make_shared<GtkUiThread>()),
      commands_(std::make_unique<Commands>(*this)) {
  // Settled once here, since the window, the tray and the notifications all read icon_name
  // directly.
  if (options_.icon_name.empty()) options_.icon_name = options_.application_id;
}

GtkDesktopShell::~GtkDesktopShell() {
  teardown();
  // The application goes last, because the window that teardown() destroys belongs to it.
  if (app_ != nullptr) g_object_unref(app_);
}

// Ask again for each event rather than keeping the reference: teardown() destroys the host, and
// the stand-by object returned without a host discards what it is given.
PageEvents& GtkDesktopShell::page_events() {
  // Before the host exists and after it has gone, events have no page to reach.
  static class : public PageEvents {
   public:
    void emit(std::string_view, const nlohmann::json&) override {}
  } nowhere;
  if (host_ == nullptr) return nowhere;
  return *host_;
}

int GtkDesktopShell::run(int argc, char** argv) {
  // gtk_init_check() reports a missing display instead of ending the process, so fail() can print
  // the reason and set status 1. app_ is still null here, so there is no application to quit.
  if (!gtk_init_check(&argc, &argv)) {
    fail("no display");
    return exit_code_;
  }
  if (!options_.icon_theme_path.empty()) {
    gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(),
                                       options_.icon_theme_path.c_str());
  }
  // With this flag GLib routes the command line of every launch, the first included, to the
  // "command-line" signal of the running instance.
  app_ = gtk_application_new(options_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(&GtkDesktopShell::on_command_line), this);

  // Registering decides whether this process is the running instance or a later launch.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    fail(error != nullptr ? error->message : "application registration failed");
    g_clear_error(&error);
    return exit_code_;
  }
  // Only the running instance turns these signals into quit(0); a later launch installs no
  // handlers for them.
  if (!g_application_get_is_remote(G_APPLICATION(app_))) {
    sources_.push_back(g_unix_signal_add(SIGTERM, &GtkDesktopShell::on_signal, this));
    sources_.push_back(g_unix_signal_add(SIGINT, &GtkDesktopShell::on_signal, this));
  }
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  teardown();
  // started_ is set only in the instance that builds the shell. There quit(3) makes run() return
  // 3, while a later launch returns the status handed back to it, which is the 0 from
  // on_command_line().
  return started_ ? exit_code_ : status;
}

int GtkDesktopShell::on_command_line(GtkApplication*, GApplicationCommandLine* command_line,
                                     void* self_pointer) {
  auto* self = static_cast<GtkDesktopShell*>(self_pointer);
  auto arguments = command_line_arguments(command_line);
  if (!self->started_ && !g_application_command_line_get_is_remote(command_line)) {
    // Set before build(), because fail() stops the application only when this is true.
    self->started_ = true;
    if (auto built = self->build(); !built) {
      self->fail(built.error().text());
      // The program's status comes from exit_code_, which fail() has set to 1, and not from this
      // 0.
      return 0;
    }
    // Kept in the shell because setup runs later, when this handler and its local list are gone.
    self->first_arguments_ = std::move(arguments);
    // The setup step runs from the main loop, once it turns.
    self->sources_.push_back(g_idle_add(&GtkDesktopShell::on_setup, self));
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(command_line);
  if (self->handlers_.second_instance) {
    self->handlers_.second_instance(arguments, cwd != nullptr ? cwd : "");
  }
  return 0;
}

int GtkDesktopShell::on_setup(void* self_pointer) {
  auto* self = static_cast<GtkDesktopShell*>(self_pointer);
  // This source ends when the function returns, so its id leaves the list first. Otherwise
  // teardown() would call g_source_remove() on an id that no longer exists.
  self->sources_.erase(std::remove(self->sources_.begin(), self->sources_.end(),
                                   g_source_get_id(g_main_current_source())),
                       self->sources_.end());
  if (self->handlers_.setup) {
    if (auto done = self->handlers_.setup(self->first_arguments_); !done) {
      std::fprintf(stderr, "%s\n", done.error().text().c_str());
      self->quit(1);
    }
  }
  return G_SOURCE_REMOVE;
}

int GtkDesktopShell::on_signal(void* self_pointer) {
  static_cast<GtkDesktopShell*>(self_pointer)->quit(0);
  // Staying installed keeps the id in sources_ valid for teardown().
  return G_SOURCE_CONTINUE;
}

// An error leaves what was already built in place: fail() stops the loop, and the teardown() in
// run() releases it.
Result<void> GtkDesktopShell::build() {
  // A hold keeps the application alive without windows: only quit() ends it.
  g_application_hold(G_APPLICATION(app_));
  auto host = WebViewHost::create(options_.web, ui_, *commands_);
  if (!host) return host.error();
  host_ = std::move(*host);
  // If libnotify cannot start, the shell still runs, and requests to show a notification are
  // silently dropped.
  notify_ready_ = notify_init(options_.title.c_str()) != FALSE;
  if (!options_.tray_items.empty()) {
    if (auto tray = create_tray(); !tray) return tray.error();
  }
  return {};
}

void GtkDesktopShell::fail(std::string_view reason) {
  std::fprintf(stderr, "%s\n", std::string(kTextFailedToStart).c_str());
  if (!reason.empty()) std::fprintf(stderr, "%s\n", std::string(reason).c_str());
  exit_code_ = 1;
  // Before the loop runs, run() returns the code itself; after a failed build() the application
  // has to be stopped from here.
  if (app_ != nullptr && started_) g_application_quit(G_APPLICATION(app_));
}

// Does not wait for the loop to end, so another call before run() reads the code replaces it.
void GtkDesktopShell::quit(int exit_code) {
  exit_code_ = exit_code;
  if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
}

// Callbacks are cut off first, because the main-loop iterations near the end can still dispatch
// events. The window goes before the host, since it contains the host's view. A second call finds
// the members empty and has little left to do.
void GtkDesktopShell::teardown() {
  for (const auto source : sources_) g_source_remove(source);
  sources_.clear();
  // Work handed over from now on is refused; what waits is dropped here, on the UI thread.
  ui_->close();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = nullptr;
  for (auto* notification : notifications_) {
    // Keeps a late "closed" signal from calling back into the shell if something else still holds
    // the notification.
    g_signal_handlers_disconnect_by_data(notification, this);
    g_object_unref(notification);
  }
  notifications_.clear();
  if (notify_ready_) notify_uninit();
  notify_ready_ = false;
  if (tray_ != nullptr) {
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray_);
    tray_ = nullptr;
  }
  if (tray_menu_ != nullptr) {
    // Destroying takes the menu apart; the unref then gives back the reference that create_tray()
    // took with g_object_ref_sink().
    gtk_widget_destroy(tray_menu_);
    g_object_unref(tray_menu_);
    tray_menu_ = nullptr;
  }
  // Noted before the reset, so that the wait happens once: the destructor's call after run() finds
  // no host and skips it.
  const bool had_host = host_ != nullptr;
  host_.reset();
  // Let the web processes see the views go before the process ends.
  for (int i = 0; i < kTeardownIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // The page's local storage is on disk only once the network process has ended.
  if (had_host) WebViewHost::wait_for_web_processes(kWebProcessesLimit);
}

// --- Main window ---

void GtkDesktopShell::create_window() {
  // Before build() and after teardown() there is no view to put in a window, so window_ stays null
  // and show() does nothing.
  if (app_ == nullptr || host_ == nullptr) return;
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options_.width, options_.height);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  // The mask names only the minimum size, so the zeroed remaining fields are ignored. The default
  // options give a floor of 360 by 560.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(window), options_.icon_name.c_str());

  GtkWidget* view = host_->create_view();
  gtk_container_add(GTK_CONTAINER(window), view);
  // Only the view is shown here; the window itself appears when show() presents it.
  gtk_widget_show(view);

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self_pointer) -> gboolean {
                     auto* self = static_cast<GtkDesktopShell*>(self_pointer);
                     if (self->handlers_.close_requested) {
                       self->handlers_.close_requested();
                     } else {
                       gtk_widget_hide(widget);
                     }
                     // TRUE stops GTK's default handling, which would destroy the window and the
                     // view in it.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self_pointer) -> gboolean {
                     auto* self = static_cast<GtkDesktopShell*>(self_pointer);
                     if (self->handlers_.focus_in) self->handlers_.focus_in();
                     // FALSE lets GTK go on with its own focus handling.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self_pointer) {
                     auto* self = static_cast<GtkDesktopShell*>(self_pointer);
                     // Runs however the window comes to be destroyed, so window_ does not dangle.
                     // The comparison keeps the end of an older window from clearing the pointer
                     // to a newer one.
                     if (self->window_ == widget) self->window_ = nullptr;
                   }),
                   this);
  window_ = window;
}

void GtkDesktopShell::show() {
  if (window_ == nullptr) create_window();
  if (window_ == nullptr) return;
  gtk_window_present(GTK_WINDOW(window_));
}

// Being visible is not enough: a window behind another one is not active and gives false.
bool GtkDesktopShell::in_front() const {
  return window_ != nullptr && gtk_widget_get_visible(window_) &&
         gtk_window_is_active(GTK_WINDOW(window_));
}

void GtkDesktopShell::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void GtkDesktopShell::destroy() {
  // The "destroy" handler clears window_, so the next show() builds a new window with a new view.
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// --- Tray ---

Result<void> GtkDesktopShell::create_tray() {
  tray_ = app_indicator_new(options_.application_id.c_str(), options_.icon_name.c_str(),
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray_ == nullptr) return Error::msg(std::string(kTextTrayUnavailable));
  app_indicator_set_title(tray_, options_.title.c_str());
  // The tray host looks the icon up itself, so it is told where the program's themes are.
  if (!options_.icon_theme_path.empty()) {
    app_indicator_set_icon_theme_path(tray_, options_.icon_theme_path.c_str());
  }

  tray_menu_ = gtk_menu_new();
  // A new menu starts with a floating reference. Sinking it makes the shell an owner, so
  // tray_menu_ stays valid until teardown().
  g_object_ref_sink(tray_menu_);
  for (const auto& entry : options_.tray_items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    // The item owns this copy of the id, and g_free releases it together with the item.
    g_object_set_data_full(G_OBJECT(item), kTrayItemKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(
        item, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self_pointer) {
          auto* self = static_cast<GtkDesktopShell*>(self_pointer);
          const auto* id =
              static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kTrayItemKey));
          if (id != nullptr && self->handlers_.tray_item) self->handlers_.tray_item(id);
        }),
        this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
    gtk_widget_show(item);
  }
  app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
  // An indicator starts out passive, so it is switched on only when its icon and menu are in
  // place.
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// --- Notifications ---

void GtkDesktopShell::show(const NotificationRequest& request) {
  if (!notify_ready_) return;
  NotifyNotification* notification = notify_notification_new(
      request.title.c_str(), request.body.c_str(), options_.icon_name.c_str());
  notify_notification_set_hint(notification, "desktop-entry",
                               g_variant_new_string(options_.application_id.c_str()));
  // Only a request with an item id gets a click action and a place in notifications_; without one
  // there is nothing to report back.
  if (request.item_id) {
    g_object_set_data_full(G_OBJECT(notification), kNotificationItemKey,
                           g_strdup(request.item_id->c_str()), g_free);
    notify_notification_add_action(
        notification, kDefaultAction, kOpenActionLabel,
        +[](NotifyNotification* clicked, char*, gpointer self_pointer) {
          auto* self = static_cast<GtkDesktopShell*>(self_pointer);
          NotificationAction action;
          action.action = std::string(kNotificationActionOpen);
          if (const auto* item = static_cast<const char*>(
                  g_object_get_data(G_OBJECT(clicked), kNotificationItemKey))) {
            action.item_id = item;
          }
          if (self->handlers_.notification_action) self->handlers_.notification_action(action);
        },
        this, nullptr);
    // Kept until the server closes it, so that a click can still be reported.
    g_signal_connect(notification, "closed",
                     G_CALLBACK(+[](NotifyNotification* closed, gpointer self_pointer) {
                       static_cast<GtkDesktopShell*>(self_pointer)->forget_notification(closed);
                     }),
                     this);
    notifications_.push_back(notification);
  }
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  g_clear_error(&error);
  // Nothing needs this object after the request was sent, so the only reference is dropped at
  // once. A tracked one that failed to show is forgotten here, since no "closed" signal can be
  // counted on to do it.
  if (!request.item_id) {
    g_object_unref(notification);
  } else if (!shown) {
    forget_notification(notification);
  }
}

// The lookup makes a repeated call harmless: a pointer no longer in the list is not touched, so
// its reference is dropped only once.
void GtkDesktopShell::forget_notification(NotifyNotification* notification) {
  const auto it = std::find(notifications_.begin(), notifications_.end(), notification);
  if (it == notifications_.end()) return;
  notifications_.erase(it);
  g_signal_handlers_disconnect_by_data(notification, this);
  g_object_unref(notification);
}

}  // namespace vessly::platform::gtk

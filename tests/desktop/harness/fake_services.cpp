// Stand-ins for the desktop services that the shell talks to over the session bus: a
// notification server (org.freedesktop.Notifications) and a tray watcher
// (org.kde.StatusNotifierWatcher) that can read a registered tray icon's menu and click its
// items. Run as `vessly_desktop_harness --fake-desktop-services` on the test's private bus,
// steered over standard input like the harness itself:
//
//   invoke <notification id> <action>   the user clicks a notification
//   tray-menu <id>                      reports the tray menu's labels
//   tray-icon <id>                      reports the tray icon's name and theme folder
//   tray-click <id> <label>             the user picks a tray menu item
// and reporting:
//   @@ READY   @@ NOTIFY <json>   @@ TRAY-ITEM <json>   @@ TRAY-MENU <id> <json>
//   @@ TRAY-ICON <id> {"IconName": ..., "IconThemePath": ...}
//   @@ CLICKED <id> ok|error <text>

#include <fmt/format.h>
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessly::test::desktop {
namespace {

using nlohmann::json;

// The contract GDBus enforces for incoming calls: a call whose arguments don't match the signature
// here is refused before notifications_call runs, which is why that handler unpacks its parameters
// without checking them. A change to an argument list has to be made both here and in the matching
// g_variant_get or g_variant_new format string.
constexpr const char* kNotificationsXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Declares the watcher's methods, properties and signals. GDBus routes reads of the three
// properties to watcher_property, and it turns away property names that aren't listed here, so
// that function can treat its last case as the one name left over.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Writes one report line. The prefix, text and newline go out in a single write under a lock, so
// lines from different threads can't mix. The flush matters because stdout is usually buffered
// when it is a pipe, and a suite waiting for the line would otherwise not see it yet.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs(("@@ " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Where a tray icon can be reached: the bus name of its process and the object path within it.
// Both are needed for each call back to the icon.
struct TrayItem {
  std::string bus;
  std::string path;
};

// The state shared by the bus handlers and the input handler, which get it through their user-data
// pointer or as a reference. They all run from the one main loop, so the fields need no lock.
struct Services {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // The id for the next new notification. It starts at 1 because 0 in a Notify call means that
  // nothing is being replaced.
  guint next_id = 1;
  // Registrations in order of arrival. Entries are only appended, so back() is the latest one, and
  // that is the item the tray commands act on.
  std::vector<TrayItem> items;
  // Counts acquired bus names; READY is reported when it reaches 2.
  int names_owned = 0;
};

// Answers calls on the notification object by comparing the method name. Each branch completes the
// invocation exactly once, which GDBus requires: without a reply the caller would wait until its
// timeout.
void notifications_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
  auto* services = static_cast<Services*>(data);
  const std::string_view name = method;
  if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake", "vessly-test", "1", "1.2"));
  } else if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" parts borrow their text from parameters and must not be freed. "as" hands back an
    // iterator and "@a{sv}" a new reference, so those two are released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    json record = {{"app", app}, {"summary", summary}, {"body", body}, {"icon", icon}};
    record["actions"] = json::array();
    // Action strings are kept flat, in the order sent. Under the notification protocol they
    // alternate between key and label, so one button adds two entries to the array.
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) record["actions"].push_back(action);
    g_variant_iter_free(actions);
    const gchar* entry = nullptr;
    // The hint is optional: when it is missing or isn't a string, the record has no
    // "desktop_entry" key. The text belongs to hints, so it is copied into the record before hints
    // is released.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) record["desktop_entry"] = entry;
    g_variant_unref(hints);
    // A replacement keeps its id and leaves the counter alone. For example, a first Notify with
    // replaces 0 gets 1, an update with replaces 1 gets 1 again, and the next new notification
    // gets 2.
    const guint id = replaces != 0 ? replaces : services->next_id++;
    record["id"] = id;
    // dump() escapes line breaks inside the summary or body, so a notification with several lines
    // of text still makes one report line. The report goes out before the caller is given its id.
    say(fmt::format("NOTIFY {}", record.dump()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // A null destination broadcasts the signal to whoever subscribed. The signal is sent for
    // whatever id was given, as no list of open notifications is kept.
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", name.data());
  }
}

// Answers calls on the watcher object. Registering an item records its address, reports it and
// announces it to listeners; registering a host is merely acknowledged, since watcher_property
// says a host is present in any case.
void watcher_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer data) {
  auto* services = static_cast<Services*>(data);
  const std::string_view name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    TrayItem item;
    // The argument comes in two forms. An object path is paired with the caller's own bus name:
    // "/menu/icon" sent by ":1.7" becomes bus ":1.7" and path "/menu/icon". Anything else is taken
    // as a bus name, with the item at the conventional path.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    services->items.push_back(item);
    say(fmt::format("TRAY-ITEM {}", json{{"bus", item.bus}, {"path", item.path}}.dump()));
    // The item is announced as bus and path run together, such as ":1.7/menu/icon", the same form
    // that watcher_property lists.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.bus + item.path).c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", name.data());
  }
}

// Supplies the watcher's properties from the current state. The two fixed values come first; what
// remains is RegisteredStatusNotifierItems, built afresh from the list on each read.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer data) {
  auto* services = static_cast<Services*>(data);
  const std::string_view name = property;
  // A tray icon may check this before it shows itself or fall back to another method when no host
  // exists, so the answer is true without any host having registered.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : services->items) {
    g_variant_builder_add(&builder, "s", (item.bus + item.path).c_str());
  }
  return g_variant_builder_end(&builder);
}

// A text property (a string or an object path) of the last registered tray item, as a tray
// host reads it.
std::optional<std::string> tray_property(Services& services, const char* property) {
  if (services.items.empty()) return std::nullopt;
  const auto& item = services.items.back();
  GError* error = nullptr;
  // Blocks the main loop thread for up to 5 seconds. The reply still arrives, because GDBus reads
  // the connection on its own thread, but calls made to these services meanwhile wait until this
  // returns. Asking for "(v)" turns a reply of any other shape into an error.
  GVariant* reply = g_dbus_connection_call_sync(
      services.bus, item.bus.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Menu is an object path while the icon properties are strings, and g_variant_get_string reads
  // both. A value of another type leaves the result empty, just as a failed call does. The text is
  // copied before value is released.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The menu of the last registered tray item: its path, read from the item's "Menu" property.
std::optional<std::pair<std::string, std::string>> tray_menu(Services& services) {
  auto path = tray_property(services, "Menu");
  if (!path) return std::nullopt;
  // A path was returned, so items is not empty, and back() is still the item it was read from, as
  // no registration is handled during the blocking call.
  return std::make_pair(services.items.back().bus, std::move(*path));
}

// The top-level entries of a menu: (id, label).
std::vector<std::pair<gint32, std::string>> menu_entries(Services& services, const std::string& bus,
                                                         const std::string& path) {
  std::vector<std::pair<gint32, std::string>> entries;
  const gchar* properties[] = {"label", nullptr};
  GError* error = nullptr;
  // Asks for the whole tree below the root entry 0, with no depth limit, and only for the label
  // property. A failed call gives an empty list, which callers can't tell from a menu without
  // labels.
  GVariant* reply =
      g_dbus_connection_call_sync(services.bus, bus.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, properties), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return entries;
  }
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is a triple of id, properties and children, so index 2 holds the children. Each
  // child is wrapped in a variant and has to be unboxed before its own triple can be read.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const gchar* label = nullptr;
    // Entries that carry no label, as separators usually do, are left out. Deeper levels are
    // fetched but not walked.
    if (g_variant_lookup(props, "label", "&s", &label)) entries.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Runs one command line. Commands that are unknown or have too few words produce no output.
void handle_line(Services& services, const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Splits at the first two spaces only, so the last word keeps its own spaces: "tray-click 7 Open
  // inbox" gives "tray-click", "7" and "Open inbox". At least one word always results, even from
  // an empty line, so words[0] exists.
  for (int i = 0; i < 2; ++i) {
    const auto space = line.find(' ', start);
    if (space == std::string::npos) break;
    words.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  words.push_back(line.substr(start));
  const std::string& command = words[0];
  if (command == "invoke" && words.size() == 3) {
    const auto id = static_cast<guint32>(std::stoul(words[1]));
    // The action has to go out before the closing signal, because a client may forget a
    // notification once it is told that it closed, and the click would then be lost.
    g_dbus_connection_emit_signal(services.bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, words[2].c_str()), nullptr);
    g_dbus_connection_emit_signal(services.bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
    // Emitting only queues the signals; this waits until both have been written to the bus.
    g_dbus_connection_flush_sync(services.bus, nullptr, nullptr);
  } else if (command == "tray-menu" && words.size() >= 2) {
    // Stays an empty array when no item is registered or the menu can't be read, so the command is
    // answered either way.
    json labels = json::array();
    if (const auto menu = tray_menu(services)) {
      for (const auto& [id, label] : menu_entries(services, menu->first, menu->second)) {
        labels.push_back(label);
      }
    }
    say(fmt::format("TRAY-MENU {} {}", words[1], labels.dump()));
  } else if (command == "tray-icon" && words.size() >= 2) {
    json icon = json::object();
    for (const char* property : {"IconName", "IconThemePath"}) {
      const auto value = tray_property(services, property);
      // A property that can't be read is reported as null, which keeps it distinct from an empty
      // string.
      icon[property] = value ? json(*value) : json(nullptr);
    }
    say(fmt::format("TRAY-ICON {} {}", words[1], icon.dump()));
  } else if (command == "tray-click" && words.size() == 3) {
    const auto menu = tray_menu(services);
    if (!menu) {
      say(fmt::format("CLICKED {} error no tray item", words[1]));
      return;
    }
    // The layout is read again for each click, so the id used below belongs to the menu as it is
    // now. The label must match exactly, and the first of several equal labels wins.
    const auto entries = menu_entries(services, menu->first, menu->second);
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.second == words[2]; });
    if (found == entries.end()) {
      say(fmt::format("CLICKED {} error no such item", words[1]));
      return;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        services.bus, menu->first.c_str(), menu->second.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", found->first, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      // The message belongs to error, so it is reported before error is cleared.
      say(fmt::format("CLICKED {} error {}", words[1], error->message));
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
    say(fmt::format("CLICKED {} ok", words[1]));
  }
}

}  // namespace

// Runs the services until standard input ends.
int run_fake_desktop_services() {
  // Lives on this function's stack while callbacks hold its address, so the main loop has to run
  // and end inside this function.
  Services services;
  GError* error = nullptr;
  services.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (services.bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* notifications = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
  GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  const GDBusInterfaceVTable notifications_vtable = {notifications_call, nullptr, nullptr, {}};
  const GDBusInterfaceVTable watcher_vtable = {watcher_call, watcher_property, nullptr, {}};
  // Both objects are registered before the names are requested. A client that reacts to a name
  // appearing can then call the object straight away.
  g_dbus_connection_register_object(services.bus, "/org/freedesktop/Notifications",
                                    notifications->interfaces[0], &notifications_vtable, &services,
                                    nullptr, nullptr);
  g_dbus_connection_register_object(services.bus, "/StatusNotifierWatcher", watcher->interfaces[0],
                                    &watcher_vtable, &services, nullptr, nullptr);
  services.loop = g_main_loop_new(nullptr, FALSE);
  for (const char* name : {"org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"}) {
    // Names are acquired asynchronously, once the loop runs. READY waits for the second one, so a
    // suite that has seen it can count on both services being reachable. Losing a name, or failing
    // to get it, ends the loop.
    g_bus_own_name_on_connection(
        services.bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* owner = static_cast<Services*>(data);
          if (++owner->names_owned == 2) say("READY");
        },
        +[](GDBusConnection*, const gchar* lost, gpointer data) {
          std::fprintf(stderr, "lost %s\n", lost);
          g_main_loop_quit(static_cast<Services*>(data)->loop);
        },
        &services, nullptr);
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
        auto* owner = static_cast<Services*>(data);
        gchar* line = nullptr;
        gsize length = 0;
        const auto status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
        // No full line is available yet, so the watch stays in place. End of input and read
        // errors, by contrast, stop the loop and remove the watch.
        if (status == G_IO_STATUS_AGAIN) return TRUE;
        if (status != G_IO_STATUS_NORMAL) {
          g_main_loop_quit(owner->loop);
          return FALSE;
        }
        std::string text(line, length);
        g_free(line);
        // The line comes with its terminator. Left on, it would become part of the last word, and
        // a tray label or action name would no longer match.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
          text.pop_back();
        }
        handle_line(*owner, text);
        return TRUE;
      },
      &services);
  // The watch holds its own reference to the channel, so input keeps being read after this one is
  // dropped.
  g_io_channel_unref(input);
  g_main_loop_run(services.loop);
  g_main_loop_unref(services.loop);
  g_dbus_node_info_unref(notifications);
  g_dbus_node_info_unref(watcher);
  g_object_unref(services.bus);
  return 0;
}

}  // namespace vessly::test::desktop

/*
 * Puts a tray watcher on the session bus and, over the same private connection, acts as the client
 * that inspects registered items. Registrations arrive in on_method(), which appends to the shared
 * State; ready() and wait_for_item() pump until the state they look for appears. The item readers
 * and click() go through call(), which turns an asynchronous D-Bus call into a pumped wait. An
 * address from wait_for_item() feeds item_text(), item_tooltip(), menu() and click(), and the last
 * two first read the item's Menu property to learn where the menu object lives.
 */
#include "platform/webhost/testing/sni_watcher.hpp"

#include <gio/gio.h>

#include "platform/webhost/testing/page_harness.hpp"

namespace zz::platform::webhost::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

// Heap-allocated so that the D-Bus callbacks can hold a stable pointer to it. An id of 0 means
// that nothing is registered or owned. Entries in items are added but never removed.
struct StatusNotifierWatcher::State {
  GDBusNodeInfo* node = nullptr;
  guint owner_id = 0;
  guint object_id = 0;
  bool owned = false;
  std::vector<ItemAddress> items;
};

namespace {

// Handles calls on the watcher object, with data being the State given at registration. For
// example, a caller ":1.42" that passes "/tray/item" is stored as {":1.42", "/tray/item"} and
// announced as ":1.42/tray/item". An item that registers twice is listed twice.
void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* state = static_cast<StatusNotifierWatcher::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (on the caller's connection) or a bus name.
    ItemAddress item = service[0] == '/' ? ItemAddress{sender, service}
                                         : ItemAddress{service, "/StatusNotifierItem"};
    state->items.push_back(item);
    g_dbus_connection_emit_signal(
        conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
        g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
  }
  // Reached for host registration too, which records nothing but still needs a reply, or the
  // caller would wait until its time-out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Reports a host as present in every case, so that items need not wait for one. A property other
// than the first two falls through to the item list, written as bus name and path joined, as in
// the signal.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
  auto* state = static_cast<StatusNotifierWatcher::State*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : state->items) {
    g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
  }
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {}};

}  // namespace

// Failure leaves conn_ null instead of throwing, and ready() then returns false at once. The name
// is only requested here; ownership is reported later through the main context.
StatusNotifierWatcher::StatusNotifierWatcher() : state_(new State) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  // A connection of its own, not the process-wide shared one, lets the destructor close it without
  // cutting off other D-Bus users in this process. The message-bus flag makes it introduce itself
  // to the bus, which it needs in order to get a unique name and own others.
  conn_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (conn_ == nullptr) return;
  state_->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The object goes up before the name is requested, so a program that reacts to the name
  // appearing finds something to call.
  state_->object_id = g_dbus_connection_register_object(
      conn_, kWatcherPath, state_->node->interfaces[0], &kVtable, state_, nullptr, nullptr);
  state_->owner_id = g_bus_own_name_on_connection(
      conn_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<State*>(data)->owned = true;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<State*>(data)->owned = false;
      },
      state_, nullptr);
}

// Takes things down in reverse: the name, the object, then the connection. State goes last because
// the callbacks registered on the connection point to it.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  release();
  if (conn_ != nullptr) {
    if (state_->object_id != 0) g_dbus_connection_unregister_object(conn_, state_->object_id);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (state_->node != nullptr) g_dbus_node_info_unref(state_->node);
  delete state_;
}

bool StatusNotifierWatcher::ready(std::chrono::milliseconds timeout) {
  return conn_ != nullptr && pump_until([&] { return state_->owned; }, timeout);
}

// Returns the earliest registration, and keeps returning that one on later calls even if more
// items have registered since.
std::optional<ItemAddress> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  if (!pump_until([&] { return !state_->items.empty(); }, timeout)) return std::nullopt;
  return state_->items.front();
}

// Clearing owner_id makes a second call do nothing, which matters because the destructor calls
// this again after a test has. The object and the connection stay, so items can still be read
// afterwards.
void StatusNotifierWatcher::release() {
  if (state_->owner_id != 0) g_bus_unown_name(state_->owner_id);
  state_->owner_id = 0;
  state_->owned = false;
}

// Needs a live conn_. A floating args is consumed by the call. The result is null on an error or
// time-out; otherwise the caller owns it and must unref it.
GVariant* StatusNotifierWatcher::call(const std::string& bus, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      GVariant* args) {
  // Lives on this stack frame while the callback writes to it, so the function must not return
  // before the callback has run. The 5000 ms call limit is therefore kept below the 10 s guard.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
  } pending;
  g_dbus_connection_call(
      conn_, bus.c_str(), path.c_str(), interface.c_str(), method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p->done = true;
      },
      &pending);
  // The call's own time-out ends the wait; the guard only backs it up.
  pump_until([&] { return pending.done; }, std::chrono::seconds(10));
  return pending.reply;
}

// Get wraps its answer in a variant, which is unpacked before its type is checked. A value of
// another type, such as a boolean, gives nullopt, just like a failed call.
std::optional<std::string> StatusNotifierWatcher::item_text(const ItemAddress& item,
                                                            const std::string& property) {
  GVariant* reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, property.c_str()));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// The two routes differ only in how the value is unwrapped: GetAll yields a dictionary to search,
// Get a single variant. Both then share the type check below.
std::optional<std::string> StatusNotifierWatcher::item_tooltip(const ItemAddress& item,
                                                               bool from_all) {
  GVariant* reply = from_all ? call(item.bus_name, item.path, "org.freedesktop.DBus.Properties",
                                    "GetAll", g_variant_new("(s)", kItemInterface))
                             : call(item.bus_name, item.path, "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", kItemInterface, "ToolTip"));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  if (from_all) {
    GVariant* all = nullptr;
    g_variant_get(reply, "(@a{sv})", &all);
    value = g_variant_lookup_value(all, "ToolTip", nullptr);
    g_variant_unref(all);
  } else {
    g_variant_get(reply, "(v)", &value);
  }
  g_variant_unref(reply);
  std::optional<std::string> out;
  // The full signature is checked before child 2, the title, is read, because fetching a child
  // with the wrong format is a GLib error. A missing ToolTip leaves value null and yields nullopt.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const char* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    if (title != nullptr) out = title;
  }
  if (value != nullptr) g_variant_unref(value);
  return out;
}

// An empty result can mean a failed property read, a failed layout call or a menu without entries;
// callers cannot tell these apart.
std::vector<MenuEntry> StatusNotifierWatcher::menu(const ItemAddress& item) {
  std::vector<MenuEntry> entries;
  auto path = item_text(item, "Menu");
  if (!path) return entries;
  // Asks from the root entry 0 with unlimited depth (-1) and an empty name list, which stands for
  // all properties. Deeper levels are fetched but not unpacked.
  GVariant* reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return entries;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits in a variant of its own, so it takes two steps to reach the (id, properties,
    // children) tuple, and both references must be dropped.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    // The menu protocol leaves out properties that have their default value, so an absent
    // "enabled" or "visible" keeps the true set in MenuEntry.
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag != FALSE;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag != FALSE;
    entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// True means that the item's program answered the event, not that the entry's action has finished
// or had an effect.
bool StatusNotifierWatcher::click(const ItemAddress& item, int entry_id) {
  auto path = item_text(item, "Menu");
  if (!path) return false;
  GVariant* reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace zz::platform::webhost::testing

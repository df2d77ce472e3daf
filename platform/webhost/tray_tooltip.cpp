/*
 * Edits D-Bus traffic on one connection so that the tray item appears to have a ToolTip property
 * holding the application's title. install hands on_message to GDBus as a message filter together
 * with a heap-allocated Filter. An incoming Get for the property is answered on the spot and goes
 * no further. An incoming GetAll passes through, but its sender and serial are noted, and the
 * outgoing reply that matches them is replaced by a copy with ToolTip added. The title is set
 * before the filter is registered and not changed afterwards, so it is read without the mutex,
 * which guards the set of noted calls.
 */
#include "platform/webhost/tray_tooltip.hpp"

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace zz::platform::webhost::tray_tooltip {

namespace {

struct Filter {
  std::string title;
  std::mutex mu;  // the filter runs on GDBus's worker thread
  // Serials are unique only within one sender, so the pair identifies a call. An entry is removed
  // when its reply goes out.
  std::set<std::pair<std::string, guint32>> get_all_calls;  // sender and serial
};

// Compares only the start of the path, so objects with different ids below the prefix match. The
// getters return null for an absent header field, hence the checks before comparing.
bool is_ours(GDBusMessage* m, const char* member) {
  const char* path = g_dbus_message_get_path(m);
  const char* interface = g_dbus_message_get_interface(m);
  const char* name = g_dbus_message_get_member(m);
  return path != nullptr &&
         std::strncmp(path, kItemPathPrefix, std::strlen(kItemPathPrefix)) == 0 &&
         interface != nullptr && std::strcmp(interface, "org.freedesktop.DBus.Properties") == 0 &&
         name != nullptr && std::strcmp(name, member) == 0;
}

// The ToolTip value: no icon, the title, no description.
GVariant* tooltip(const std::string& title) {
  // A null for the array argument makes an empty icon list. The result is a floating reference,
  // which the enclosing variant or builder takes over, so callers do not unref it.
  return g_variant_new("(sa(iiay)ss)", "", nullptr, title.c_str(), "");
}

// The first string argument of a call's body, or "".
std::string first_string(GDBusMessage* m) {
  GVariant* body = g_dbus_message_get_body(m);
  if (body == nullptr || g_variant_n_children(body) < 1) return {};
  GVariant* first = g_variant_get_child_value(body, 0);
  std::string out = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)
                        ? g_variant_get_string(first, nullptr)
                        : "";
  // The child is a reference of its own and must be released, after its text has been copied into
  // out.
  g_variant_unref(first);
  return out;
}

// The filter owns m: it returns m to pass it on, or gives up its reference and returns a
// replacement, or null to stop the message.
GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* m, gboolean incoming, gpointer data) {
  auto* f = static_cast<Filter*>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(m);
  if (incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    if (is_ours(m, "Get")) {
      GVariant* body = g_dbus_message_get_body(m);
      const char* interface = nullptr;
      const char* property = nullptr;
      // The "&s" formats borrow from the body, so both pointers are valid only while m is alive. A
      // Get for another property falls through to the library.
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        g_variant_get(body, "(&s&s)", &interface, &property);
      }
      if (interface && property && std::strcmp(interface, kItemInterface) == 0 &&
          std::strcmp(property, "ToolTip") == 0) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(m);
        g_dbus_message_set_body(reply, g_variant_new("(v)", tooltip(f->title)));
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(m);
        return nullptr;  // answered here
      }
    } else if (is_ours(m, "GetAll") && first_string(m) == kItemInterface) {
      const char* sender = g_dbus_message_get_sender(m);
      std::lock_guard lock(f->mu);
      // A missing sender is stored as "", matching how the reply's missing destination is looked
      // up below.
      f->get_all_calls.emplace(sender ? sender : "", g_dbus_message_get_serial(m));
    }
    return m;
  }
  if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    const char* to = g_dbus_message_get_destination(m);
    const guint32 serial = g_dbus_message_get_reply_serial(m);
    {
      std::lock_guard lock(f->mu);
      // The erase is both test and clean-up: a count of 0 means this reply answers no noted
      // GetAll.
      if (f->get_all_calls.erase({to ? to : "", serial}) == 0) return m;
    }
    GVariant* body = g_dbus_message_get_body(m);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return m;
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    GVariant* props = g_variant_get_child_value(body, 0);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      // Drops a ToolTip that is already there, so the dictionary cannot end up with the key twice.
      // The value is a new reference in each round and is released after the builder has taken its
      // own.
      if (std::strcmp(key, "ToolTip") != 0) g_variant_builder_add(&all, "{sv}", key, value);
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_builder_add(&all, "{sv}", "ToolTip", tooltip(f->title));
    GError* error = nullptr;
    // An outgoing message may be locked against changes, so the new body goes into a copy, which
    // keeps the reply serial the caller waits for.
    GDBusMessage* changed = g_dbus_message_copy(m, &error);
    if (changed == nullptr) {
      g_clear_error(&error);
      // The builder is normally used up by g_variant_new below; on this path its contents must be
      // freed by hand, and the original reply goes out.
      g_variant_builder_clear(&all);
      return m;
    }
    g_dbus_message_set_body(changed, g_variant_new("(a{sv})", &all));
    g_object_unref(m);
    return changed;
  }
  return m;
}

}  // namespace

guint install(GDBusConnection* bus, const std::string& title) {
  // The connection owns the Filter from here on and deletes it through the callback once the
  // filter is gone. The title must be valid UTF-8, as GVariant strings require.
  auto* f = new Filter;
  f->title = title;
  return g_dbus_connection_add_filter(bus, on_message, f,
                                      [](gpointer p) { delete static_cast<Filter*>(p); });
}

void remove(GDBusConnection* bus, guint id) {
  if (bus != nullptr && id != 0) g_dbus_connection_remove_filter(bus, id);
}

}  // namespace zz::platform::webhost::tray_tooltip

// The tray over libayatana-appindicator3 opened with dlopen: the few functions used are declared
// here, so building needs no development package of it.
#include <dlfcn.h>
#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/text/log.hpp"
#include "platform/webhost/tray.hpp"
#include "platform/webhost/tray_tooltip.hpp"

namespace zz::platform::webhost {

namespace {

// The C interface of the indicator library (stable since libappindicator 0.4).
using AppIndicator = GObject;
// The head of the indicator's class: its signal slots, then the two functions a subclass may
// override to put up (and take down) an old-style status icon when no status area is there.
struct AppIndicatorClassHead {
  GObjectClass parent_class;
  void (*signal_slots[8])();
  GtkStatusIcon* (*fallback)(AppIndicator*);
  void (*unfallback)(AppIndicator*, GtkStatusIcon*);
};
enum AppIndicatorStatus { kStatusPassive = 0, kStatusActive = 1 };

struct IndicatorApi {
  GType (*get_type)();
  void (*set_status)(AppIndicator*, AppIndicatorStatus);
  void (*set_menu)(AppIndicator*, GtkMenu*);
  void (*set_title)(AppIndicator*, const gchar*);
};

constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kLogTarget = "webhost";

// Loaded once and never unloaded: the library registers GObject types.
Result<const IndicatorApi*, std::string> indicator_api() {
  static const Result<const IndicatorApi*, std::string> api =
      []() -> Result<const IndicatorApi*, std::string> {
    std::string errors;
    for (const char* name : kLibraries) {
      void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        if (!errors.empty()) errors += "; ";
        const char* e = dlerror();
        errors += e != nullptr ? e : name;
        continue;
      }
      static IndicatorApi loaded;
      loaded.get_type =
          reinterpret_cast<decltype(loaded.get_type)>(dlsym(lib, "app_indicator_get_type"));
      loaded.set_status =
          reinterpret_cast<decltype(loaded.set_status)>(dlsym(lib, "app_indicator_set_status"));
      loaded.set_menu =
          reinterpret_cast<decltype(loaded.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
      loaded.set_title =
          reinterpret_cast<decltype(loaded.set_title)>(dlsym(lib, "app_indicator_set_title"));
      if (loaded.get_type == nullptr || loaded.set_status == nullptr ||
          loaded.set_menu == nullptr || loaded.set_title == nullptr) {
        return zz::err(fmt::format("{} lacks the indicator functions", name));
      }
      return &loaded;
    }
    return zz::err(fmt::format("no indicator library is installed ({})", errors));
  }();
  return api;
}

// The library's own fallback, run on a timer once the status area goes away, crashes inside it
// (0.5.92 reads past the end of the icon theme's search path). The tray is only ever built where
// a status area is (see session_with_status_host), so the indicator is made as a subclass with
// no fallback: the icon just waits for a status area to come back.
Result<GType, std::string> indicator_without_fallback(const IndicatorApi& api) {
  static const Result<GType, std::string> type = [&]() -> Result<GType, std::string> {
    const GType parent = api.get_type();
    GTypeQuery query;
    g_type_query(parent, &query);
    if (query.type == 0 || query.class_size < sizeof(AppIndicatorClassHead)) {
      return zz::err(std::string("the indicator library's class is not the one known"));
    }
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.instance_size = static_cast<guint16>(query.instance_size);
    info.class_init = [](gpointer klass, gpointer) {
      auto* head = static_cast<AppIndicatorClassHead*>(klass);
      head->fallback = nullptr;
      head->unfallback = nullptr;
    };
    return g_type_register_static(parent, "ZzTrayIndicator", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

struct Tray::Impl {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  std::vector<std::unique_ptr<std::string>> item_ids;  // handed to the items' signals
  // Kept for the tray's life: dropped, it would be the session's last reference, and the
  // indicator's own lookups would wait on a new connection while its name watch went ahead.
  GDBusConnection* session_bus = nullptr;
  guint register_check = 0;  // see register_if_indicator_did_not
  guint tooltip_filter = 0;  // see tray_tooltip
  GCancellable* register_call = nullptr;
  bool shown = false;

  ~Impl() {
    tray_tooltip::remove(session_bus, tooltip_filter);
    if (register_check != 0) g_source_remove(register_check);
    if (register_call != nullptr) {
      g_cancellable_cancel(register_call);
      g_object_unref(register_call);
    }
    // The indicator may outlive this (the bus holds it): nothing of it may call back in here.
    if (indicator != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator, this);
      g_object_unref(indicator);
    }
    if (menu != nullptr) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* i = items; i != nullptr; i = i->next) {
        g_object_set_data(G_OBJECT(i->data), "zz-tray", nullptr);
      }
      g_list_free(items);
    }
    if (menu != nullptr) g_object_unref(menu);
    if (session_bus != nullptr) g_object_unref(session_bus);
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }

  // Hosts find an indicator's icon by name in a theme folder: the icon is written into a
  // private folder of its own as "<id>.png".
  Result<std::string, std::string> write_icon() {
    const int n = options.icon_size;
    if (n <= 0 || options.icon_rgba.size() != static_cast<std::size_t>(n) * n * 4) return {""};
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("zov-zuvid-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string text = error != nullptr ? error->message : "no temporary folder";
      g_clear_error(&error);
      return zz::err("cannot write the icon: " + text);
    }
    icon_dir = dir;
    g_free(dir);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                 8, n, n, n * 4, nullptr, nullptr);
    const std::string file = (icon_dir / (options.id + ".png")).string();
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return zz::err("cannot write the icon: " + text);
    }
    return options.id;
  }
};

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(g_object_get_data(G_OBJECT(item), "zz-tray"));
  const auto* id = static_cast<const std::string*>(data);
  if (impl != nullptr && impl->options.on_menu) impl->options.on_menu(*id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Tray::Impl*>(data)->shown = connected != FALSE;
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

bool Tray::shown() const { return impl_->shown; }

namespace {

// Without a status-notifier host the indicator library falls back to an embedded status icon on
// a timer of its own, which crashes inside the library; so the tray is only built where a host
// is present.
Result<GDBusConnection*, std::string> session_with_status_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return zz::err("no D-Bus session: " + text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(bus);
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return zz::err("cannot ask the session bus for a status area: " + text);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) {
    g_object_unref(bus);
    return zz::err(std::string("no status-notifier host is running"));
  }
  return bus;
}

// Works around libayatana-appindicator 0.5.9x: when its name watch finds the status area before
// its own session-bus lookup has answered, it builds no watcher proxy, so the item is exported but
// never registered and no host shows it. Once the library has had time to register the item and
// has not, it is registered here on the library's behalf. This can go once the library builds
// the proxy on the connection its name watch hands it.
namespace indicator_registration {

constexpr guint kGraceSeconds = 2;

// The library exports its item under its id with everything but ASCII letters and digits as '_'.
std::string item_path(const std::string& id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // Cancelled: the tray is gone. Otherwise the library's name watch registers the item when a
    // status area comes back.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log::warn(kLogTarget, fmt::format("cannot register the tray icon: {}", error->message));
    }
    g_clear_error(&error);
    return;
  }
  g_variant_unref(reply);
  static_cast<Tray::Impl*>(data)->shown = true;
}

void register_if_indicator_did_not(Tray::Impl* impl) {
  impl->register_check = g_timeout_add_seconds(
      kGraceSeconds,
      [](gpointer data) {
        auto* impl = static_cast<Tray::Impl*>(data);
        impl->register_check = 0;
        if (!impl->shown) {
          impl->register_call = g_cancellable_new();
          g_dbus_connection_call(impl->session_bus, kWatcherName, "/StatusNotifierWatcher",
                                 kWatcherName, "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", item_path(impl->options.id).c_str()), nullptr,
                                 G_DBUS_CALL_FLAGS_NONE, -1, impl->register_call, on_registered,
                                 impl);
        }
        return G_SOURCE_REMOVE;
      },
      impl);
}

}  // namespace indicator_registration

}  // namespace

Result<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto api = indicator_api();
  if (!api) return zz::err(api.error());
  auto bus = session_with_status_host();
  if (!bus) return zz::err(bus.error());
  auto impl = std::make_unique<Impl>();
  impl->session_bus = *bus;
  impl->options = std::move(options);
  auto icon = impl->write_icon();
  if (!icon) return zz::err(icon.error());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (const auto& entry : impl->options.items) {
    GtkWidget* item = nullptr;
    if (entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      impl->item_ids.push_back(std::make_unique<std::string>(entry.id));
      g_object_set_data(G_OBJECT(item), "zz-tray", impl.get());
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), impl->item_ids.back().get());
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  }

  auto type = indicator_without_fallback(**api);
  if (!type) return zz::err(type.error());
  const std::string theme_path = impl->icon_dir.string();
  // What app_indicator_new_with_path does, with the subclass's type.
  impl->indicator = static_cast<AppIndicator*>(
      g_object_new(*type, "id", impl->options.id.c_str(), "category", "ApplicationStatus",
                   "icon-name", icon->c_str(), "icon-theme-path",
                   theme_path.empty() ? nullptr : theme_path.c_str(), nullptr));
  if (impl->indicator == nullptr) return zz::err(std::string("the indicator cannot be created"));
  g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(on_connection_changed),
                   impl.get());
  (*api)->set_title(impl->indicator, impl->options.title.c_str());
  impl->tooltip_filter = tray_tooltip::install(impl->session_bus, impl->options.title);
  (*api)->set_menu(impl->indicator, GTK_MENU(impl->menu));
  (*api)->set_status(impl->indicator, kStatusActive);
  indicator_registration::register_if_indicator_did_not(impl.get());
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace zz::platform::webhost

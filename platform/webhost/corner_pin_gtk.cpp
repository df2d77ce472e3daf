// gtk-layer-shell is loaded at run time, as the tray's library is: a desktop without it still
// runs the program, with the HUD placed the ordinary way.
#include <dlfcn.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <mutex>

#include "platform/webhost/corner_pin.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zz::platform::webhost {

namespace {

// The library's enumerations, as its header declares them.
constexpr int kLayerOverlay = 3;
constexpr int kEdgeRight = 1;
constexpr int kEdgeTop = 2;
constexpr int kKeyboardNone = 0;

// Entry points filled in by dlsym. The casts are unchecked, so each signature has to match the
// library's C function; its enumerations are passed as int.
struct LayerShell {
  gboolean (*is_supported)();
  void (*init_for_window)(GtkWindow*);
  void (*set_layer)(GtkWindow*, int);
  void (*set_anchor)(GtkWindow*, int, gboolean);
  void (*set_margin)(GtkWindow*, int, int);
  void (*set_keyboard_mode)(GtkWindow*, int);
  void (*set_monitor)(GtkWindow*, GdkMonitor*);
  void (*set_namespace)(GtkWindow*, const char*);
};

// The first call loads the library and later ones reuse the outcome, failure included: a missing
// library is not looked for again. The handle stays open because the pointers lead into it.
const LayerShell* layer_shell() {
  static std::once_flag once;
  static LayerShell api{};
  static bool loaded = false;
  std::call_once(once, [] {
    void* lib = dlopen("libgtk-layer-shell.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    const auto sym = [lib](const char* name) { return dlsym(lib, name); };
    api.is_supported = reinterpret_cast<decltype(api.is_supported)>(sym("gtk_layer_is_supported"));
    api.init_for_window =
        reinterpret_cast<decltype(api.init_for_window)>(sym("gtk_layer_init_for_window"));
    api.set_layer = reinterpret_cast<decltype(api.set_layer)>(sym("gtk_layer_set_layer"));
    api.set_anchor = reinterpret_cast<decltype(api.set_anchor)>(sym("gtk_layer_set_anchor"));
    api.set_margin = reinterpret_cast<decltype(api.set_margin)>(sym("gtk_layer_set_margin"));
    api.set_keyboard_mode =
        reinterpret_cast<decltype(api.set_keyboard_mode)>(sym("gtk_layer_set_keyboard_mode"));
    api.set_monitor = reinterpret_cast<decltype(api.set_monitor)>(sym("gtk_layer_set_monitor"));
    api.set_namespace =
        reinterpret_cast<decltype(api.set_namespace)>(sym("gtk_layer_set_namespace"));
    // All or nothing: a library that lacks even one of these functions counts as absent, so
    // callers need not test single pointers.
    loaded = api.is_supported && api.init_for_window && api.set_layer && api.set_anchor &&
             api.set_margin && api.set_keyboard_mode && api.set_monitor && api.set_namespace;
  });
  return loaded ? &api : nullptr;
}

}  // namespace

// Every check that can fail comes before init_for_window, the first call that changes the window;
// that keeps the window untouched when the result is false.
bool pin_to_top_right(GtkWindow* window, int margin) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // An X11 display ends here, before the library is loaded.
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return false;
  const LayerShell* api = layer_shell();
  if (api == nullptr || !api->is_supported()) return false;
  // Makes the window a layer surface, which the setters below work on; it has to happen before the
  // window is realized.
  api->init_for_window(window);
  api->set_namespace(window, "zov-zuvid-hud");
  api->set_layer(window, kLayerOverlay);
  // Two adjoining edges hold the surface in the corner at its own size; anchoring opposite edges
  // would stretch it. A margin only counts on an anchored edge.
  api->set_anchor(window, kEdgeTop, TRUE);
  api->set_anchor(window, kEdgeRight, TRUE);
  api->set_margin(window, kEdgeTop, margin);
  api->set_margin(window, kEdgeRight, margin);
  api->set_keyboard_mode(window, kKeyboardNone);
  // Without a primary monitor (Wayland compositors name none), the first in the program's own
  // monitor order: the leftmost, then the topmost.
  GdkMonitor* chosen = gdk_display_get_primary_monitor(display);
  GdkRectangle best{};
  if (chosen == nullptr) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      // The null test takes the first monitor without comparing it to the zeroed `best`, which one
      // at (0,0) would never beat. With origins (1920,0), (0,1080) and (0,0), each replaces the
      // one before and the last is chosen.
      if (chosen == nullptr || r.x < best.x || (r.x == best.x && r.y < best.y)) {
        chosen = m;
        best = r;
      }
    }
  }
  // With no monitor listed, the choice of output stays with the compositor and the pin still
  // counts as done.
  if (chosen != nullptr) api->set_monitor(window, chosen);
  return true;
#else
  (void)window;
  (void)margin;
  return false;
#endif
}

}  // namespace zz::platform::webhost

// The start-up benchmark's anchor: a bare GTK + WebKitGTK window of the main window's size
// showing a one-line page, and, once that page has loaded, a hidden strip of the HUD's size
// showing the same page in a web process of its own, as the program builds its HUD. Without
// arguments every setting is the library's default; with --engine-switches it takes the switches
// the program's host sets on the engine and starts GTK as the host does, and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "platform/webhost/engine_switches.hpp"

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 820;
constexpr int kHudWidth = 320;
constexpr int kHudHeight = 64;
constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<p>Zov Zuvid</p></body></html>";

bool g_switches = false;

// The strip: an unrelated view, so the engine gives it a process of its own; realized, not shown.
void on_main_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_main_loaded), nullptr);
  GtkWidget* strip = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(strip), kHudWidth, kHudHeight);
  gtk_window_set_decorated(GTK_WINDOW(strip), FALSE);
  GtkWidget* hud = webkit_web_view_new();
  if (g_switches) {
    zz::platform::webhost::apply_engine_settings(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(hud)));
  }
  gtk_widget_set_size_request(hud, kHudWidth, kHudHeight);
  gtk_container_add(GTK_CONTAINER(strip), hud);
  gtk_widget_show(hud);
  gtk_widget_realize(strip);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(hud), kPage, "about:blank");
}

}  // namespace

int main(int argc, char** argv) {
  const bool switches = argc > 1 && std::strcmp(argv[1], "--engine-switches") == 0;
  g_switches = switches;
  if (switches) {
    zz::platform::webhost::set_engine_environment();
    if (!zz::platform::webhost::start_gtk_without_gl()) return 1;
  } else {
    gtk_init(&argc, &argv);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* view = webkit_web_view_new();
  if (switches) {
    zz::platform::webhost::apply_engine_settings(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_main_loaded), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

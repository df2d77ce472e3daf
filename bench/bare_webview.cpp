// The start-up benchmark's anchor: a bare GTK + WebKitGTK window of the main window's size
// showing a one-line page. Without arguments every setting is the library's default; with
// --engine-switches it takes the switches the program's host sets on the engine and starts GTK as
// the host does, and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "platform/webhost/engine_switches.hpp"

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 820;
constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<p>Zov Zuvid</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
  const bool switches = argc > 1 && std::strcmp(argv[1], "--engine-switches") == 0;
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
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

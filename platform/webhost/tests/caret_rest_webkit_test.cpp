// The caret of a focused text field in a real web view: it blinks after input, comes to rest
// shown once the desktop's blink timeout has passed (and the view then draws nothing), and the
// next key press makes it blink again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "platform/webhost/caret_rest.hpp"
#include "platform/webhost/engine_switches.hpp"
#include "platform/webhost/testing/page_harness.hpp"
#include "platform/webhost/testing/x11_probe.hpp"

namespace zz::platform::webhost {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

// A black caret at the top left corner of the screen, on white.
constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<textarea style=\"margin:0;padding:0;border:0;outline:none;font-size:60px;width:280px;"
    "height:100px;caret-color:#000;background:#fff;resize:none\"></textarea>"
    "<script>document.querySelector('textarea').focus()</script></body></html>";

bool caret_drawn(testing::X11Probe& x) {
  for (int px = 0; px < 8; ++px) {
    for (int py = 20; py < 60; py += 4) {
      auto pixel = x.screen_pixel(px, py);
      if (pixel && (*pixel & 0xff) < 0x80) return true;
    }
  }
  return false;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
}

// A window at the top left corner with a focused text field, the pointer over it.
struct FieldWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  int draws = 0;

  void open(CaretRest& rest) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 120);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    view = webkit_web_view_new();
    apply_engine_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    rest.watch(view);
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return FALSE;
                     }),
                     &draws);
    gtk_container_add(GTK_CONTAINER(window), view);
    bool loaded = false;
    const gulong id = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
          if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
        }),
        &loaded);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    ASSERT_TRUE(pump_until([&] { return loaded; }, 20s));
    g_signal_handler_disconnect(view, id);
    // Without a window manager the keyboard focus follows the pointer: the window is active
    // (and its caret shown) while the pointer is over it.
    ASSERT_TRUE(testing::xdotool("mousemove 150 60"));
  }
  ~FieldWindow() {
    if (window != nullptr) gtk_widget_destroy(window);
  }
};

// The caret stays shown over `samples` looks a quarter second apart, and nothing is drawn.
void expect_still_caret(testing::X11Probe& x, FieldWindow& w, int samples = 6) {
  pump_for(400ms);
  w.draws = 0;
  for (int i = 0; i < samples; ++i) {
    EXPECT_TRUE(caret_drawn(x)) << "sample " << i;
    pump_for(250ms);
  }
  EXPECT_EQ(w.draws, 0);
}

TEST(CaretRest, TheCaretComesToRestShownAndBlinksAgainAtTheNextKey) {
  ASSERT_TRUE(start_gtk_without_gl());
  GtkSettings* settings = gtk_settings_get_default();
  gint desktop_timeout = 10;
  g_object_get(settings, "gtk-cursor-blink-timeout", &desktop_timeout, nullptr);
  g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", 1200,
               "gtk-cursor-blink-timeout", 1, nullptr);
  testing::X11Probe x;
  ASSERT_TRUE(x.connected());

  auto rest = std::make_unique<CaretRest>();
  FieldWindow w;
  ASSERT_NO_FATAL_FAILURE(w.open(*rest));
  ASSERT_TRUE(pump_until([&] { return caret_drawn(x); }, 10s)) << "no caret on screen";

  // Blinking after input: the view is drawn again and again.
  rest->activity();
  w.draws = 0;
  pump_for(900ms);
  EXPECT_FALSE(rest->resting());
  EXPECT_GT(w.draws, 0);

  ASSERT_TRUE(pump_until([&] { return rest->resting(); }, 10s));
  gint cycle = 0;
  g_object_get(settings, "gtk-cursor-blink-time", &cycle, nullptr);
  EXPECT_GT(cycle, 3'600'000);
  expect_still_caret(x, w);

  // A key press in the view: blinking again, at the desktop's cycle.
  ASSERT_TRUE(testing::xdotool("key a"));
  EXPECT_TRUE(pump_until([&] { return !rest->resting(); }, 10s));
  g_object_get(settings, "gtk-cursor-blink-time", &cycle, nullptr);
  EXPECT_EQ(cycle, 1200);

  rest.reset();
  g_object_set(settings, "gtk-cursor-blink-timeout", desktop_timeout, nullptr);
}

// A desktop that switched blinking off gets a steady caret that costs nothing, and has its
// setting back afterwards.
TEST(CaretRest, ADesktopWithoutBlinkingGetsASteadyCaret) {
  ASSERT_TRUE(start_gtk_without_gl());
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-cursor-blink", FALSE, "gtk-cursor-blink-time", 1200, nullptr);
  testing::X11Probe x;
  ASSERT_TRUE(x.connected());
  {
    CaretRest rest;
    gboolean blink = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
    EXPECT_TRUE(blink);
    FieldWindow w;
    ASSERT_NO_FATAL_FAILURE(w.open(rest));
    ASSERT_TRUE(pump_until([&] { return caret_drawn(x); }, 10s)) << "no caret on screen";
    expect_still_caret(x, w);
    ASSERT_TRUE(testing::xdotool("key a"));
    pump_for(300ms);
    EXPECT_TRUE(rest.resting());
  }
  gboolean blink = TRUE;
  gint cycle = 0;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &cycle, nullptr);
  EXPECT_FALSE(blink);
  EXPECT_EQ(cycle, 1200);
  g_object_set(settings, "gtk-cursor-blink", TRUE, nullptr);
}

}  // namespace
}  // namespace zz::platform::webhost

#include <gtk/gtk.h>

#include <algorithm>
#include <climits>

#include "platform/webhost/caret_rest.hpp"

namespace zz::platform::webhost {

namespace {

// A blink cycle no session lasts: the engine's caret stays as it is. (Switching blinking off
// instead makes the engine redraw the caret in every frame, which is what this avoids.)
constexpr int kRestCycleMs = INT_MAX;

gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretRest*>(self)->activity();
  return FALSE;  // the view handles the event as always
}

}  // namespace

CaretRest::CaretRest() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) {
    never_rest_ = true;
    return;
  }
  gboolean blink = TRUE;
  gint cycle_ms = 1200;
  gint timeout_s = 10;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &cycle_ms,
               "gtk-cursor-blink-timeout", &timeout_s, nullptr);
  cycle_ = std::chrono::milliseconds(std::max(cycle_ms, 100));
  if (!blink) {
    // The user wants a steady caret: a cycle that never ends gives one (blinking switched off
    // would be redrawn in every frame).
    user_steady_ = true;
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kRestCycleMs,
                 nullptr);
    never_rest_ = true;
    resting_ = true;
    return;
  }
  // A timeout of INT_MAX seconds is GTK's "blink for ever".
  if (timeout_s <= 0 || timeout_s >= INT_MAX / 1000) {
    never_rest_ = true;
    return;
  }
  timeout_ = std::chrono::seconds(timeout_s);
  last_activity_ = CaretClock::now();
  arm();
}

CaretRest::~CaretRest() {
  if (timer_ != 0) g_source_remove(timer_);
  // The next keeper of this process reads the desktop's own cycle.
  if (resting_) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-cursor-blink-time", static_cast<gint>(cycle_.count()), nullptr);
      if (user_steady_) g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    }
  }
}

void CaretRest::watch(GtkWidget* view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_input), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), this);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_input), this);
}

void CaretRest::activity() {
  if (never_rest_) return;
  last_activity_ = CaretClock::now();
  // Set before the engine sees the event this came with: the caret it restarts blinks.
  if (resting_) set_blinking(true);
  if (timer_ == 0) arm();
}

void CaretRest::arm() {
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      caret_rest_time(last_activity_, timeout_, cycle_) - CaretClock::now());
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT,
                              static_cast<guint>(std::max<std::int64_t>(0, wait.count())),
                              reinterpret_cast<GSourceFunc>(&CaretRest::on_due), this, nullptr);
}

int CaretRest::on_due(void* self) {
  auto* r = static_cast<CaretRest*>(self);
  r->timer_ = 0;
  // Input came meanwhile: the time counts from the last of it.
  if (caret_rest_time(r->last_activity_, r->timeout_, r->cycle_) >
      CaretClock::now() + std::chrono::milliseconds(5)) {
    r->arm();
  } else {
    r->set_blinking(false);
  }
  return G_SOURCE_REMOVE;
}

void CaretRest::set_blinking(bool blinking) {
  resting_ = !blinking;
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time",
               blinking ? static_cast<gint>(cycle_.count()) : kRestCycleMs, nullptr);
}

}  // namespace zz::platform::webhost

// A focused text field's caret stops blinking after a while without input, as GTK's own text
// fields do (gtk-cursor-blink-timeout). The engine blinks it for as long as the field has the
// focus, and every blink costs a burst of frames across its processes (some sixty wake-ups), so a
// window left with the composer focused would never sleep. After the timeout the caret stays on;
// the next key or button press, or the focus coming back, starts the blinking again.
#pragma once

#include <chrono>
#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace zz::platform::webhost {

using CaretClock = std::chrono::steady_clock;

// When to stop the blinking: the middle of the first shown phase that begins at least `timeout`
// after `last_activity` (when the caret started again, shown), so that it stops shown. A blink
// cycle is `cycle` long, shown for its first half.
CaretClock::time_point caret_rest_time(CaretClock::time_point last_activity,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds cycle);

// The process's one caret keeper (GTK's settings are per process). Main thread only.
class CaretRest {
 public:
  // Reads the desktop's blink settings; from then on this process's settings are ours.
  CaretRest();
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  // Input in `view` (a web view) counts as activity.
  void watch(GtkWidget* view);
  void activity();

  bool resting() const { return resting_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  static int on_due(void* self);
  void arm();
  void set_blinking(bool blinking);

  std::chrono::milliseconds cycle_{1200};
  std::chrono::milliseconds timeout_{10'000};
  bool never_rest_ = false;
  bool user_steady_ = false;  // the desktop asked for no blinking
  bool resting_ = false;
  CaretClock::time_point last_activity_{};
  unsigned timer_ = 0;
};

}  // namespace zz::platform::webhost

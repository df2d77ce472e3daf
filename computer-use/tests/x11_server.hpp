// An Xvfb of the test's own (one per test process) and a small xcb client window that records
// the key and button events that reach it.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zz::computer_use::testing_x11 {

// Starts `Xvfb -displayfd` with the given screen size, waits (guarded) for it and sets DISPLAY.
// Returns false when the server did not come up.
bool start_xvfb(const char* screen = "1920x1080x24");
void stop_xvfb();

struct Event {
  enum Kind { key_press, key_release, button_press, button_release } kind;
  std::uint32_t keysym = 0;  // keys: the symbol the keymap gave the keycode when it arrived
  std::uint32_t detail = 0;  // the keycode or the button
  std::uint16_t state = 0;   // modifier and button state at the event
  std::int16_t x = 0;        // buttons: where in the window
  std::int16_t y = 0;
};

// A full-screen window that holds the input focus and records every key and button event on
// a thread of its own, decoding keys with the keymap current at the time, as applications do.
class RecordingWindow {
 public:
  RecordingWindow();
  ~RecordingWindow();
  bool ok() const { return ok_; }
  // Fills the window with four quadrants of known colours (0xRRGGBB) and waits until painted.
  void paint_quadrants(const std::uint32_t colours[4]);
  // Waits (at most `guard`) until at least n events arrived; returns a copy of them all.
  std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds guard);
  std::vector<Event> events();
  void clear();
  // The text the key presses typed (Return as "\n", Tab as "\t").
  static std::string typed(const std::vector<Event>& events);
  xcb_window_t id() const { return window_; }

 private:
  void loop();
  void reload_keymap();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Event> events_;
  struct Xkb;
  Xkb* xkb_ = nullptr;
  std::thread thread_;
};

// The core keyboard mapping of the display, to compare before and after.
std::vector<std::uint32_t> keyboard_mapping();

}  // namespace zz::computer_use::testing_x11

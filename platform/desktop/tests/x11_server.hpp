// An Xvfb of the test's own (one per test process) and a small xcb client window that records
// the key and button events that reach it, decoding keys as applications do.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zz::platform::desktop::testing_x11 {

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
  std::string text;        // keys decoded through XKB: the text the press types
  std::uint32_t time = 0;  // the server's timestamp of the event, in milliseconds
};

struct WindowOptions {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;  // 0: the whole screen
  std::uint16_t height = 0;
  std::string title;  // WM_NAME and _NET_WM_NAME when not empty
  bool focus = true;  // take the input focus once shown
  // Placed and focused by the window manager (or compositor) like an application's window,
  // rather than override-redirect at exactly x, y.
  bool managed = false;
  // Decode keys as toolkits on XKB do (Caps Lock, Ctrl and the other modifiers applied), with
  // the keymap read when the key is handled after a mapping change.
  bool xkb = false;
  // A busy application: the loop stalls this long after every event it handles.
  std::chrono::milliseconds stall{0};
};

// A window that records every key and button event on a thread of its own, decoding keys with
// the keymap current when it handles them, as applications do.
class RecordingWindow {
 public:
  explicit RecordingWindow(WindowOptions options = {});
  ~RecordingWindow();
  bool ok() const { return ok_; }
  // Fills the window with four quadrants of known colours (0xRRGGBB) and waits until painted.
  void paint_quadrants(const std::uint32_t colours[4]);
  // Waits (at most `guard`) until at least n events arrived; returns a copy of them all.
  std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds guard);
  std::vector<Event> events();
  // A mark sent to the window through the server, after every event the server made before it;
  // true once the window's loop has handled it (at most `guard`): from then on, no event of
  // input the server took before the call is still on its way.
  bool drained(std::chrono::milliseconds guard = std::chrono::seconds(10));
  void clear();
  // The text the key presses typed (Return as "\n", Tab as "\t").
  static std::string typed(const std::vector<Event>& events);
  xcb_window_t id() const { return window_; }

 private:
  void loop();
  void reload_keymap();
  void decode(const void* key_event, Event& out);

  WindowOptions options_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<std::uint32_t> marks_sent_{0};
  std::atomic<std::uint32_t> marks_seen_{0};
  struct Xkb;
  Xkb* xkb_ = nullptr;
  std::uint8_t xkb_event_ = 0;  // XKB's first event code on the window's connection
  std::thread thread_;
};

// Waits (at most `guard`) until the window has seen a press for each of `chars` characters;
// returns the events so far.
std::vector<Event> wait_typed(RecordingWindow& window, std::size_t chars,
                              std::chrono::milliseconds guard);

// The core keyboard mapping of the display, to compare before and after.
std::vector<std::uint32_t> keyboard_mapping();

// The keyboard's modifier state as XKB has it.
struct KeyboardState {
  std::uint8_t base = 0;    // held modifier keys
  std::uint8_t locked = 0;  // Caps Lock, Num Lock...
};
KeyboardState keyboard_state();

// The server's clock now (its timestamp of a property change made for the purpose), in the
// milliseconds of event timestamps; 0 when it could not be read.
std::uint32_t server_time();

// Sets the keyboard layout with setxkbmap ("de", "us,ru", "us -variant dvorak"); true on success.
bool set_layout(const std::string& setxkbmap_args);

// Loads the keymap that `setxkbmap -print` gives for these arguments through xkbcomp, which
// replaces the server's map wholesale, as a display server taking another keymap does.
bool load_keymap_with_xkbcomp(const std::string& setxkbmap_args);

// Another client writes one keycode's symbols (plain and Shift level) in the core mapping.
void write_key_row(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper);

// The symbols of one keycode's plain and Shift level in the core mapping.
std::pair<std::uint32_t, std::uint32_t> key_row(std::uint8_t keycode);

// The keycodes the server has down now (QueryKeymap).
std::vector<std::uint8_t> keys_down();

// Locks keyboard group `group` (0 for the first) through XKB, as a layout switch does.
void lock_group(std::uint8_t group);

// The group in effect (0 for the first).
std::uint8_t keyboard_group();

// xcb_connect through the backend's lock, so a test's own connections do not race the
// backend's inside libXau.
xcb_connection_t* connect();

}  // namespace zz::platform::desktop::testing_x11

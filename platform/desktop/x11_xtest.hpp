// XTest events on the input connection: key and button events with the delay between them, the
// keys and buttons they hold, pointer motion and the pointer query. The program's reaper hears of
// every press and release, so it can let go of what is held should the program die.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/desktop/coordinates.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

class XTestSender {
 public:
  XTestSender(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

  // One key or button event (`type` an XCB event type).
  Result<void, std::string> fake(std::uint8_t type, std::uint8_t detail);
  Result<void, std::string> press(xcb_keycode_t kc, bool down);
  Result<void, std::string> tap(xcb_keycode_t kc);
  Result<void, std::string> button(std::uint8_t b, bool down);
  Result<void, std::string> motion(std::int32_t x, std::int32_t y);
  Result<PhysicalPoint, std::string> pointer();

  // Lets go of every key and button still held through this connection, at once.
  void release_held();
  bool held(xcb_keycode_t kc) const { return pressed_keys_.count(kc) != 0; }

  // While on, events go to the server without the delay between them.
  void set_at_once(bool on) { immediate_ = on; }
  bool at_once() const { return immediate_; }

 private:
  static void note_held(std::uint8_t type, std::uint8_t detail, bool before);

  xcb_connection_t* c_;
  xcb_window_t root_;
  bool immediate_ = false;
  std::set<xcb_keycode_t> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
};

}  // namespace zz::platform::desktop

// Screens and windows of the X display read through XCB: RandR monitors, capture over MIT-SHM
// (GetImage where shared memory is not available), the EWMH window list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/computer_info.hpp"
#include "platform/desktop/desktop_backend.hpp"

namespace zz::platform::desktop {

// The monitors of the display named by DISPLAY as RandR reports them, in RandR's order, over a
// connection of its own.
Result<std::vector<RawMonitor>, std::string> read_x11_monitors();

// Monitors and captures over one connection kept open between calls, with one shared-memory
// segment kept for the pixels: a fresh connection and segment for every screenshot cost more
// than the capture itself. A broken connection (the server went away) is opened again on the
// next call. Calls may come from several threads at once: one that finds the kept connection
// in use opens a connection of its own rather than wait.
class X11Screen {
 public:
  X11Screen();
  ~X11Screen();
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  // As read_x11_monitors.
  Result<std::vector<RawMonitor>, std::string> monitors();
  // The monitor's pixels from the X server; the error is the library's description. Over shared
  // memory, `rows` (when given) hears of the rows as they arrive.
  Result<RgbaImage, std::string> capture(const MonitorEntry& monitor, CaptureRows* rows = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Top-level windows, top-most first, minimised ones left out; empty when unreadable.
std::vector<WindowInfo> list_x11_windows();

}  // namespace zz::platform::desktop

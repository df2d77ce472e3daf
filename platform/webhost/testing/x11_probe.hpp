// Test support for what reaches the X server: a client of its own that finds windows by title
// and reads back their geometry, state and hints, holds the input focus or a key grab like
// another program would, and asks windows to close the way a window manager does; and xdotool
// run with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct xcb_connection_t xcb_connection_t;

namespace zz::platform::webhost::testing {

// Runs `xdotool <args>` on $DISPLAY; false when it fails or runs longer than 10 s.
bool xdotool(const std::string& args);

struct WindowGeometry {
  int x = 0;  // of the client area, relative to the root window
  int y = 0;
  int width = 0;
  int height = 0;
};

class X11Probe {
 public:
  X11Probe();  // connects to $DISPLAY; connected() says whether it worked
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  bool connected() const { return conn_ != nullptr; }

  // The top-level window whose _NET_WM_NAME or WM_NAME is `title`, once it exists (and, with
  // `viewable`, once it is mapped), waiting at most `timeout`.
  std::optional<std::uint32_t> find_window(const std::string& title, bool viewable,
                                           std::chrono::milliseconds timeout);
  bool is_viewable(std::uint32_t window);
  WindowGeometry geometry(std::uint32_t window);
  // The colour on screen at (x, y) of the root window, as 0xRRGGBB; none when it cannot be read.
  std::optional<std::uint32_t> screen_pixel(int x, int y);
  // Atom names in an ATOM-list property such as _NET_WM_STATE or _NET_WM_WINDOW_TYPE.
  std::vector<std::string> atoms(std::uint32_t window, const std::string& property);
  // WM_HINTS input field, when the window sets one.
  std::optional<bool> accepts_input(std::uint32_t window);
  // _NET_WM_USER_TIME, when set (0 asks not to be focused when mapped).
  std::optional<std::uint32_t> user_time(std::uint32_t window);
  // The decorations field of _MOTIF_WM_HINTS, when the window sets it.
  std::optional<std::uint32_t> motif_decorations(std::uint32_t window);

  // A mapped window of the probe's own with the input focus, as a program the user types in.
  std::uint32_t focused_window_of_our_own();
  std::uint32_t input_focus();
  // Presses of the key whose unshifted symbol is `keysym` that reached that window since the
  // last call.
  int key_presses_seen(std::uint32_t keysym);
  // A passive grab of `keysym` with `modifiers` (X masks) held by the probe, with its lock
  // variants, as another program holding that combination.
  bool grab_key(std::uint32_t keysym, std::uint16_t modifiers);
  // Presses or lets go of the key whose unshifted symbol is `keysym`, through XTest, as the
  // user's keyboard would; true once the server has it.
  bool fake_key(std::uint32_t keysym, bool down);
  // What the server itself has down: the keycodes of its keymap, and the pointer's buttons
  // (1 to 5).
  std::vector<std::uint8_t> keys_down();
  std::vector<int> buttons_down();
  // The WM_DELETE_WINDOW message a window manager sends when the user closes a window.
  void request_close(std::uint32_t window);
  // Takes the screen's system-tray selection and announces it, as an old-style (XEmbed) tray
  // does; dock_requested() then says, without waiting, whether an icon has asked to dock in it.
  bool hold_system_tray();
  bool dock_requested();

 private:
  std::uint32_t atom(const std::string& name);
  std::vector<std::uint32_t> property32(std::uint32_t window, const std::string& property,
                                        std::uint32_t type);
  std::string text_property(std::uint32_t window, const std::string& property);

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t own_window_ = 0;
  int screen_ = 0;
  std::uint32_t tray_window_ = 0;
  bool dock_requested_ = false;
};

}  // namespace zz::platform::webhost::testing

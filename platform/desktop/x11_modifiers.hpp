// Typing clears the keyboard's lock state and the modifiers held through XTest for its events
// and puts them back after, so neither Caps Lock nor a held Ctrl changes the text.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/x11_keymap.hpp"
#include "platform/desktop/x11_xtest.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// What typing cleared and puts back after.
struct ClearedModifiers {
  std::uint8_t locked = 0;              // lock modifiers (Caps Lock, Num Lock...) as they were
  std::vector<xcb_keycode_t> released;  // modifier keys held through XTest, let go
  bool still_active = false;            // modifiers that cannot be cleared (held physically)
};

// Lock modifiers go off through XKB (no key events, so no application sees a Caps Lock
// press), and so does a latched group; modifier keys held through XTest are released.
// Modifiers held on a real keyboard cannot be undone by XTest: they are reported, and typing
// then avoids the layout's keys.
Result<ClearedModifiers, std::string> clear_modifiers(xcb_connection_t* c, xcb_window_t root,
                                                      KeymapReader& keymap, XTestSender& xtest);

// Presses the released modifier keys again (when `press_again`) and restores the lock state.
Result<void, std::string> restore_modifiers(xcb_connection_t* c, XTestSender& xtest,
                                            const ClearedModifiers& cleared, bool press_again);

}  // namespace zz::platform::desktop

// Where typed keys go: the X server sends key events to the window with the input focus (or,
// with the focus on the pointer's root, to the window under the pointer) and drops them while
// no window has it. Typing first makes sure some window will get them.
#pragma once

#include <chrono>
#include <string>

#include "platform/desktop/computer_info.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// How long the desktop may take to give the focus to the window asked for: a compositor on a
// busy machine takes a few hundred milliseconds; the wait is paid only when no window has it.
inline constexpr std::chrono::milliseconds kFocusWait{1500};

// Nothing when key events sent now reach a window. Otherwise the window under the pointer (the
// one the model's own click went to) is given the keyboard focus where the session lets the
// program: through the window manager's _NET_ACTIVE_WINDOW where one runs (on Wayland the
// compositor decides), or directly on an X server without one; and when within `wait` no window
// has it, the answer says the text would reach no window.
Result<void, std::string> ensure_typing_focus(SessionKind session,
                                              std::chrono::milliseconds wait = kFocusWait);

}  // namespace zz::platform::desktop

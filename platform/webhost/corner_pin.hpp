// A window pinned to the top right corner of the primary monitor on Wayland compositors that
// offer layer surfaces (wlroots-based ones such as sway): there the program cannot place a
// toplevel window itself, and the compositor would put it over the middle of an output and give
// it the keyboard. A layer surface is placed by its anchors and never takes the keyboard.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace zz::platform::webhost {

// Turns `window` (not yet realized) into an overlay pinned `margin` logical pixels in from the
// top right corner of the primary monitor, never taking the keyboard focus. False, and the
// window left as it was, where the session has no layer surfaces (X11, XWayland, GNOME) or the
// layer-shell library is missing.
bool pin_to_top_right(GtkWindow* window, int margin);

}  // namespace zz::platform::webhost

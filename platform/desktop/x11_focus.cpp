#include "platform/desktop/x11_focus.hpp"

#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "platform/desktop/x11_util.hpp"

namespace zz::platform::desktop {

namespace {

constexpr int kMaxTreeDepth = 32;
constexpr std::chrono::milliseconds kFocusPoll{15};
// _NET_ACTIVE_WINDOW's source indication for a request on the user's behalf (a pager), which
// window managers honour more readily than an application's own.
constexpr std::uint32_t kSourcePager = 2;

constexpr std::string_view kNoWindow =
    "the text reached no window: no window has the keyboard focus, and the desktop did not give "
    "it to the window under the pointer; click into the window to type in first";

// The top-level window under the pointer (a child of the root: a client or a manager's frame).
xcb_window_t top_level_under_pointer(xcb_connection_t* c, xcb_window_t root) {
  auto p = x11::take(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  return p ? p->child : XCB_NONE;
}

// Whether key events sent now reach a window other than the root.
bool keys_reach_a_window(xcb_connection_t* c, xcb_window_t root) {
  auto focus = x11::take(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus) return false;
  if (focus->focus == XCB_NONE) return false;
  if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root) {
    return top_level_under_pointer(c, root) != XCB_NONE;
  }
  return true;
}

bool has_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  auto r = x11::take(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_ANY, 0, 0), nullptr));
  return r && r->type != XCB_NONE;
}

// The client window under the pointer: the top-level window itself, or the first window below it
// that carries WM_STATE (a manager's frame holds the client inside).
xcb_window_t client_under_pointer(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t top = top_level_under_pointer(c, root);
  if (top == XCB_NONE) return XCB_NONE;
  const xcb_atom_t wm_state = x11::intern(c, "WM_STATE", true);
  if (wm_state == XCB_ATOM_NONE || has_property(c, top, wm_state)) return top;
  xcb_window_t at = top;
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    auto p = x11::take(xcb_query_pointer_reply(c, xcb_query_pointer(c, at), nullptr));
    if (!p || p->child == XCB_NONE) break;
    at = p->child;
    if (has_property(c, at, wm_state)) return at;
  }
  return top;
}

// Whether a window manager that takes _NET_ACTIVE_WINDOW requests runs.
bool manager_activates(xcb_connection_t* c, xcb_window_t root, xcb_atom_t active) {
  const xcb_atom_t supported = x11::intern(c, "_NET_SUPPORTED", true);
  if (supported == XCB_ATOM_NONE) return false;
  auto r = x11::take(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
  if (!r || r->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i) {
    if (atoms[i] == active) return true;
  }
  return false;
}

void ask_to_activate(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_atom_t active) {
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = active;
  ev.data.data32[0] = kSourcePager;
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

}  // namespace

Result<void, std::string> ensure_typing_focus(SessionKind session, std::chrono::milliseconds wait) {
  auto conn = x11::connect();
  if (!conn) return zz::err(std::move(conn).error());
  xcb_connection_t* c = conn->get();
  const xcb_window_t root = conn->root();
  if (keys_reach_a_window(c, root)) return {};
  const xcb_window_t target = client_under_pointer(c, root);
  if (target == XCB_NONE) return zz::err(std::string(kNoWindow));
  const xcb_atom_t active = x11::intern(c, "_NET_ACTIVE_WINDOW");
  if (session == SessionKind::wayland || manager_activates(c, root, active)) {
    // The manager (on Wayland the compositor) owns the focus: it may grant the request or not,
    // and a focus set behind its back would be taken back.
    ask_to_activate(c, root, target, active);
  } else {
    // No manager: the focus is the program's to set, as a manager would.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (keys_reach_a_window(c, root)) return {};
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kFocusPoll);
  }
  return zz::err(std::string(kNoWindow));
}

}  // namespace zz::platform::desktop

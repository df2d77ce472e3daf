/*
 * Talks to the X server over its own xcb connection, so tests see what the server holds and not
 * what the program under test believes. Most methods send a request and wait for its reply, and a
 * missing reply becomes an empty, zero or false result. Most of them need a working connection, so
 * connected() should be checked first. key_presses_seen() and dock_requested() drain the same
 * event queue and drop what they do not look for, so the order of those two calls matters when
 * both are used.
 */
#include "platform/webhost/testing/x11_probe.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace zz::platform::webhost::testing {

namespace {

// Frees an xcb reply, which the library allocates with malloc, when the scope ends. It must not be
// copied, since both copies would free the same pointer. A null reply is allowed and tests false.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* v) : p(v) {}
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

// The string goes through the shell, so an argument with spaces needs its own quotes. When the
// limit runs out, timeout exits with a non-zero status, which reads as false here like any other
// failure.
bool xdotool(const std::string& args) {
  const std::string command = "timeout 10 xdotool " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

X11Probe::X11Probe() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // xcb_connect() returns an object even when it fails, so the error has to be asked for and the
  // object still released. conn_ then stays null.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  screen_ = screen;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that the display string names: for ":0.1" screen is 1 and the iterator
  // advances once.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

X11Probe::~X11Probe() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

// Creates the atom if the server does not know it yet, so 0 means a failed request and not an
// unknown name.
std::uint32_t X11Probe::atom(const std::string& name) {
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  Freed reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
  return reply ? reply->atom : 0;
}

// Reads at most 1024 units of 32 bits, that is 4096 bytes; anything beyond is cut off. The result
// is empty when the property is absent, has another type or is not stored in 32-bit units.
std::vector<std::uint32_t> X11Probe::property32(std::uint32_t window, const std::string& property,
                                                std::uint32_t type) {
  auto cookie = xcb_get_property(conn_, 0, window, atom(property), type, 0, 1024);
  Freed reply(xcb_get_property_reply(conn_, cookie, nullptr));
  std::vector<std::uint32_t> out;
  if (!reply || reply->format != 32) return out;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
  // The length is in bytes, so 12 bytes give 3 values.
  out.assign(v, v + xcb_get_property_value_length(reply.p) / 4);
  return out;
}

// Accepts any property type, because titles come as STRING as well as UTF8_STRING; only the 8-bit
// format is required. An absent property reads as an empty string.
std::string X11Probe::text_property(std::uint32_t window, const std::string& property) {
  auto cookie =
      xcb_get_property(conn_, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  Freed reply(xcb_get_property_reply(conn_, cookie, nullptr));
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.p)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.p)));
}

// Viewable is stricter than mapped: every ancestor has to be mapped too.
bool X11Probe::is_viewable(std::uint32_t window) {
  Freed attrs(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Looks only at direct children of the root, polling every 20 ms. The check comes after the pass,
// so even a zero timeout gets one full look. Either title property may match, and the first match
// in the server's stacking order, bottom first, is returned.
std::optional<std::uint32_t> X11Probe::find_window(const std::string& title, bool viewable,
                                                   std::chrono::milliseconds timeout) {
  if (conn_ == nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    Freed tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.p);
      const int n = xcb_query_tree_children_length(tree.p);
      for (int i = 0; i < n; ++i) {
        const xcb_window_t w = children[i];
        if (text_property(w, "_NET_WM_NAME") != title && text_property(w, "WM_NAME") != title) {
          continue;
        }
        if (!viewable || is_viewable(w)) return w;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

WindowGeometry X11Probe::geometry(std::uint32_t window) {
  WindowGeometry g;
  Freed geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
  if (!geo) return g;
  // The position in the geometry reply is relative to the parent, so the window's origin is
  // translated to root coordinates instead. If only this step fails, the size is still returned
  // with x and y at 0.
  Freed at(xcb_translate_coordinates_reply(
      conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
  g.width = geo->width;
  g.height = geo->height;
  if (at) {
    g.x = at->dst_x;
    g.y = at->dst_y;
  }
  return g;
}

std::optional<std::uint32_t> X11Probe::screen_pixel(int x, int y) {
  if (conn_ == nullptr) return std::nullopt;
  auto cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), 1, 1, ~0u);
  Freed image(xcb_get_image_reply(conn_, cookie, nullptr));
  // A 24-bit root holds one pixel in 32 bits, blue in the lowest byte.
  if (!image || image->depth != 24 || xcb_get_image_data_length(image.p) < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, xcb_get_image_data(image.p), 4);
  // Drops the unused top byte: 0xff336699 becomes 0x336699.
  return v & 0xffffffu;
}

// An atom whose name cannot be fetched is left out, so the result may be shorter than the
// property.
std::vector<std::string> X11Probe::atoms(std::uint32_t window, const std::string& property) {
  std::vector<std::string> names;
  for (std::uint32_t a : property32(window, property, XCB_ATOM_ATOM)) {
    Freed name(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, a), nullptr));
    if (name) {
      names.emplace_back(xcb_get_atom_name_name(name.p),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(name.p)));
    }
  }
  return names;
}

// Field 0 holds the flags and field 1 the input value, which counts only if its flag bit is set.
// So {1, 0} gives false, while {2, 1} gives nullopt.
std::optional<bool> X11Probe::accepts_input(std::uint32_t window) {
  constexpr std::uint32_t kInputHint = 1;
  auto hints = property32(window, "WM_HINTS", XCB_ATOM_WM_HINTS);
  if (hints.size() < 2 || (hints[0] & kInputHint) == 0) return std::nullopt;
  return hints[1] != 0;
}

std::optional<std::uint32_t> X11Probe::user_time(std::uint32_t window) {
  auto v = property32(window, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL);
  if (v.empty()) {
    // GTK keeps the time on a separate window named by _NET_WM_USER_TIME_WINDOW.
    auto w = property32(window, "_NET_WM_USER_TIME_WINDOW", XCB_ATOM_WINDOW);
    if (!w.empty()) v = property32(w[0], "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL);
  }
  if (v.empty()) return std::nullopt;
  return v[0];
}

// Field 0 says which fields are valid and field 2 holds the decorations. {2, 0, 0} gives 0, an
// explicit request for none, whereas {1, 0, 0} gives nullopt.
std::optional<std::uint32_t> X11Probe::motif_decorations(std::uint32_t window) {
  constexpr std::uint32_t kDecorationsFlag = 2;
  auto hints = property32(window, "_MOTIF_WM_HINTS", XCB_GET_PROPERTY_TYPE_ANY);
  if (hints.size() < 3 || (hints[0] & kDecorationsFlag) == 0) return std::nullopt;
  return hints[2];
}

// Creates the window on the first call and reuses it afterwards, but takes the focus again each
// time. The key-press mask is what makes the server deliver the events that key_presses_seen()
// counts.
std::uint32_t X11Probe::focused_window_of_our_own() {
  if (own_window_ == 0) {
    own_window_ = xcb_generate_id(conn_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, own_window_, root_, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(conn_, own_window_);
    xcb_flush(conn_);
    // The server refuses to focus a window that is not viewable, and a window manager may delay
    // the mapping, so this waits up to 100 times 10 ms.
    for (int i = 0; i < 100 && !is_viewable(own_window_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, own_window_, XCB_CURRENT_TIME);
  xcb_flush(conn_);
  (void)input_focus();  // a round trip: the focus is set once this returns
  return own_window_;
}

// Empties the whole event queue, so a second call counts only newer presses. If the keyboard
// mapping cannot be read, the events are still consumed and the count is 0.
int X11Probe::key_presses_seen(std::uint32_t keysym) {
  (void)input_focus();  // a round trip: every event sent before is in
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Freed map(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  int n = 0;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    // The mask strips the top bit, which marks events sent by another client, so both kinds are
    // counted.
    if ((ev->response_type & 0x7f) == XCB_KEY_PRESS && map) {
      const int i = reinterpret_cast<xcb_key_press_event_t*>(ev)->detail - setup->min_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
      // The table has one row per keycode, and column 0 is the unshifted symbol. With a lowest
      // keycode of 8 and 7 symbols per row, keycode 38 is row 30 and its symbol is at index 210.
      if (i >= 0 && i < count && syms[i * map->keysyms_per_keycode] == keysym) ++n;
    }
    std::free(ev);
  }
  return n;
}

std::uint32_t X11Probe::input_focus() {
  Freed focus(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  return focus ? focus->focus : 0;
}

// Searches column 0 of the keyboard mapping and uses the first keycode that carries the symbol.
// False means that no key has it, the mapping could not be read or the server refused the event.
bool X11Probe::fake_key(std::uint32_t keysym, bool down) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Freed map(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!map) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
  for (int i = 0; i < count; ++i) {
    if (syms[i * map->keysyms_per_keycode] != keysym) continue;
    const auto kc = static_cast<std::uint8_t>(setup->min_keycode + i);
    auto cookie = xcb_test_fake_input_checked(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc, 0,
                                              XCB_NONE, 0, 0, 0);
    // Waits for the server's verdict on the request, which is also what ensures the event has been
    // processed on return.
    xcb_generic_error_t* e = xcb_request_check(conn_, cookie);
    const bool ok = e == nullptr;
    std::free(e);
    return ok;
  }
  return false;
}

std::vector<std::uint8_t> X11Probe::keys_down() {
  std::vector<std::uint8_t> out;
  Freed keys(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (!keys) return out;
  for (int kc = 0; kc < 256; ++kc) {
    // The keymap is 32 bytes with one bit per keycode: keycode 38 is bit 6 of byte 4.
    if ((keys->keys[kc / 8] & (1u << (kc % 8))) != 0) out.push_back(static_cast<std::uint8_t>(kc));
  }
  return out;
}

std::vector<int> X11Probe::buttons_down() {
  std::vector<int> out;
  Freed pointer(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  if (!pointer) return out;
  for (int b = 1; b <= 5; ++b) {
    // The button bits are consecutive, so button 3 is the first mask shifted left by 2.
    if ((pointer->mask & (XCB_BUTTON_MASK_1 << (b - 1))) != 0) out.push_back(b);
  }
  return out;
}

// The grabs are put on the root window, so they apply whichever window has the focus. Nothing here
// releases them; they end with the connection.
bool X11Probe::grab_key(std::uint32_t keysym, std::uint16_t modifiers) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Freed map(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!map) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
  const int per = map->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    if (syms[i * per] != keysym) continue;
    const auto kc = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    const std::uint16_t lock = XCB_MOD_MASK_LOCK;
    const std::uint16_t num = XCB_MOD_MASK_2;
    bool ok = true;
    // A grab matches the exact modifier state, so with Caps Lock or Num Lock on, a single plain
    // grab would miss the key. Hence four grabs, and one refusal, for instance because another
    // client holds the combination, makes the result false.
    for (std::uint16_t variant :
         {std::uint16_t{0}, lock, num, static_cast<std::uint16_t>(lock | num)}) {
      auto cookie =
          xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(modifiers | variant), kc,
                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      xcb_generic_error_t* e = xcb_request_check(conn_, cookie);
      ok = ok && e == nullptr;
      std::free(e);
    }
    return ok;
  }
  return false;
}

// Only asks: the window's program decides whether to close, and nothing here waits for it.
void X11Probe::request_close(std::uint32_t window) {
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events that client selected.
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_);
}

}  // namespace zz::platform::webhost::testing

namespace zz::platform::webhost::testing {

// The selection name carries the screen number, so screen 0 uses "_NET_SYSTEM_TRAY_S0". The window
// is never mapped; it serves as owner of the selection and as the address for dock requests.
bool X11Probe::hold_system_tray() {
  if (conn_ == nullptr) return false;
  tray_window_ = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, tray_window_, root_, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::uint32_t selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_));
  xcb_set_selection_owner(conn_, tray_window_, selection, XCB_CURRENT_TIME);
  // Setting an owner yields no reply, so the server is asked who holds the selection now; only
  // then is the tray announced.
  Freed owner(
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr));
  if (!owner || owner->owner != tray_window_) return false;
  xcb_client_message_event_t manager{};
  manager.response_type = XCB_CLIENT_MESSAGE;
  manager.format = 32;
  manager.window = root_;
  manager.type = atom("MANAGER");
  manager.data.data32[0] = XCB_CURRENT_TIME;
  manager.data.data32[1] = selection;
  manager.data.data32[2] = tray_window_;
  // Goes to the clients that listen for structure changes on the root window, which is how
  // programs already running learn that a tray has appeared.
  xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&manager));
  xcb_flush(conn_);
  return true;
}

// Once a request has been seen the answer stays true, because the event itself is consumed here.
// Call hold_system_tray() first; without a tray window this returns false.
bool X11Probe::dock_requested() {
  if (conn_ == nullptr || tray_window_ == 0) return false;
  const std::uint32_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
  constexpr std::uint32_t kRequestDock = 0;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // Field 1 of the message holds the opcode; other opcodes, such as those for balloon messages,
    // do not count as docking.
    if (message->type == opcode && message->data.data32[1] == kRequestDock) {
      dock_requested_ = true;
    }
  }
  return dock_requested_;
}

}  // namespace zz::platform::webhost::testing

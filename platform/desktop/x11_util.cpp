/*
 * Opens connections to the X server and puts its failures into words. connect() goes through
 * open_display() and hands out a Connection that owns the handle. Failures come in two kinds, an
 * error the server sent for one request and a connection that broke, and describe() words both.
 * check() passes them on, while intern() drops the reason and gives no atom.
 */
#include "platform/desktop/x11_util.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "platform/os/display_connect.hpp"

namespace zz::platform::desktop::x11 {

namespace {
std::string_view error_name(std::uint8_t code) {
  // The position is the protocol's error code, so the order is fixed: 3 gives BadWindow, and 18 or
  // more falls through to the extension text.
  static constexpr std::string_view kNames[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  return code < std::size(kNames) ? kNames[code] : std::string_view("extension error");
}

std::string_view connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the X connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks an extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "an X request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the DISPLAY value cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the DISPLAY names no screen of the server";
    default:
      return "the X connection was lost";
  }
}
}  // namespace

xcb_screen_t* Connection::screen() const {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  // Screen records differ in length, so they are walked one by one: screen 2 takes two steps.
  for (int i = 0; i < screen_ && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.data;
}

xcb_connection_t* open_display(int* screen) {
  // Shared with every other X connection of the process (libXau's static name buffer).
  std::lock_guard lock(platform::os::display_connect_mutex());
  return xcb_connect(nullptr, screen);
}

Result<Connection, std::string> connect() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return zz::err(std::string("DISPLAY is not set"));
  }
  int screen = 0;
  xcb_connection_t* c = open_display(&screen);
  // xcb_connect returns a handle even on failure, so the error has to be asked for, and the handle
  // still needs its disconnect.
  if (const int e = xcb_connection_has_error(c); e != 0) {
    xcb_disconnect(c);
    return zz::err(
        fmt::format("cannot connect to X display \"{}\": {}", display, connection_error(e)));
  }
  Connection conn(c, screen);
  if (conn.screen() == nullptr) {
    return zz::err(fmt::format("X display \"{}\" has no screen {}", display, screen));
  }
  return conn;
}

std::string describe(xcb_connection_t* c, xcb_generic_error_t* error) {
  if (error == nullptr) {
    return std::string(connection_error(c ? xcb_connection_has_error(c) : XCB_CONN_ERROR));
  }
  // The text is built first, as it reads fields of the error freed below; callers must not touch
  // `error` afterwards.
  std::string text =
      fmt::format("X error {} ({}) for request {}.{}", error->error_code,
                  error_name(error->error_code), error->major_code, error->minor_code);
  std::free(error);
  return text;
}

Result<void, std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) return zz::err(describe(c, error));
  // xcb_request_check also gives null when the connection broke, which would otherwise pass for
  // success.
  if (xcb_connection_has_error(c)) return zz::err(describe(c, nullptr));
  return {};
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
  auto reply = take(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, only_if_exists, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  // With `only_if_exists`, an unknown name gives the same result as a failed request.
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace zz::platform::desktop::x11

// Small RAII and error helpers over XCB shared by the input, capture and window code.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/result.hpp"

namespace zz::platform::desktop::x11 {

// One connection to the display named by DISPLAY; closed when dropped.
class Connection {
 public:
  Connection() = default;
  Connection(xcb_connection_t* c, int screen) : c_(c), screen_(screen) {}
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  Connection& operator=(Connection&& o) noexcept {
    std::swap(c_, o.c_);
    std::swap(screen_, o.screen_);
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c_) xcb_disconnect(c_);
  }
  xcb_connection_t* get() const { return c_; }
  // The connection's default screen.
  xcb_screen_t* screen() const;
  xcb_window_t root() const { return screen()->root; }

 private:
  xcb_connection_t* c_ = nullptr;
  int screen_ = 0;
};

// xcb_connect to DISPLAY, one thread at a time: every connection of the process goes through it.
xcb_connection_t* open_display(int* screen = nullptr);

Result<Connection, std::string> connect();

// The text of an X error (freeing it), or of a broken connection when `error` is null.
std::string describe(xcb_connection_t* c, xcb_generic_error_t* error);

// Waits for a checked request and describes its error.
Result<void, std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// A reply that frees itself.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The atom of a name (XCB_ATOM_NONE when it cannot be had).
xcb_atom_t intern(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

}  // namespace zz::platform::desktop::x11

#include "platform/desktop/x11_xtest.hpp"

#include <fmt/format.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "platform/desktop/input_reaper.hpp"
#include "platform/desktop/x11_util.hpp"

namespace zz::platform::desktop {

namespace {

// Every key and button event reaches the server with this delay (pointer motion with none), as
// input tools do, so that applications see distinct presses.
constexpr std::uint32_t kEventDelayMs = 12;

}  // namespace

Result<void, std::string> XTestSender::fake(std::uint8_t type, std::uint8_t detail) {
  // Releases after a stop go without the delay, so they reach the server at once.
  const std::uint32_t delay = immediate_ ? 0 : kEventDelayMs;
  // The reaper learns of a press before the server does and of a release after it, so what
  // it would let go of, should the program die here, covers all that is down.
  note_held(type, detail, true);
  auto cookie = xcb_test_fake_input_checked(c_, type, detail, delay, XCB_NONE, 0, 0, 0);
  auto checked = x11::check(c_, cookie);
  note_held(type, detail, false);
  return checked;
}

void XTestSender::note_held(std::uint8_t type, std::uint8_t detail, bool before) {
  auto& reaper = InputReaper::instance();
  if (before && type == XCB_KEY_PRESS) reaper.key(detail, true);
  if (before && type == XCB_BUTTON_PRESS) reaper.button(detail, true);
  if (!before && type == XCB_KEY_RELEASE) reaper.key(detail, false);
  if (!before && type == XCB_BUTTON_RELEASE) reaper.button(detail, false);
}

Result<void, std::string> XTestSender::press(xcb_keycode_t kc, bool down) {
  if (auto r = fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc); !r) return r;
  if (down) {
    pressed_keys_.insert(kc);
  } else {
    pressed_keys_.erase(kc);
  }
  return {};
}

Result<void, std::string> XTestSender::tap(xcb_keycode_t kc) {
  if (auto r = press(kc, true); !r) return r;
  return press(kc, false);
}

Result<void, std::string> XTestSender::button(std::uint8_t b, bool down) {
  if (auto r = fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b); !r) return r;
  if (down) {
    pressed_buttons_.insert(b);
  } else {
    pressed_buttons_.erase(b);
  }
  return {};
}

Result<void, std::string> XTestSender::motion(std::int32_t x, std::int32_t y) {
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) {
    return zz::err(fmt::format("({}, {}) is outside the X protocol's coordinate range", x, y));
  }
  auto cookie =
      xcb_test_fake_input_checked(c_, XCB_MOTION_NOTIFY, 0, 0, root_, static_cast<std::int16_t>(x),
                                  static_cast<std::int16_t>(y), 0);
  return x11::check(c_, cookie);
}

Result<PhysicalPoint, std::string> XTestSender::pointer() {
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), &error);
  if (!reply) return zz::err(x11::describe(c_, error));
  const PhysicalPoint p{reply->root_x, reply->root_y};
  std::free(reply);
  return p;
}

void XTestSender::release_held() {
  const bool was = immediate_;
  immediate_ = true;
  for (xcb_keycode_t kc : std::set<xcb_keycode_t>(pressed_keys_)) {
    (void)press(kc, false);
  }
  for (std::uint8_t b : std::set<std::uint8_t>(pressed_buttons_)) {
    (void)button(b, false);
  }
  immediate_ = was;
}

}  // namespace zz::platform::desktop

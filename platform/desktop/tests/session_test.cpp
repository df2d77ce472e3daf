/*
 * Checks session detection, the capability report for a session kind, and monitor ordering, mostly
 * through tables of cases that run in a loop. Detection turns three environment values into a
 * SessionKind, and that kind, with a flag saying whether DISPLAY is present, then decides the
 * reported support levels, the notes and whether input is refused. Monitor tests feed raw readings
 * to order_monitors and compare the sorted, scaled result. The cases pass their values in
 * directly, except for one test that changes the process environment and so depends on the order
 * of its steps.
 */
#include <gtest/gtest.h>

#include "platform/desktop/computer_info.hpp"

namespace zz::platform::desktop {
namespace {

std::optional<std::string> none() { return std::nullopt; }

TEST(DetectSession, FromTheThreeVariables) {
  // Together the rows fix the precedence. A recognised type is matched without regard to case;
  // wayland wins outright, while x11 also needs a DISPLAY that is not blank. Otherwise
  // WAYLAND_DISPLAY is tried before DISPLAY, so "tty" with both set gives wayland. Blank includes
  // Unicode spaces such as U+3000, but the type itself is not trimmed.
  struct Case {
    const char* name;
    // Filled by position: session type, WAYLAND_DISPLAY, DISPLAY. Swapping the fields in
    // SessionEnv would still compile and silently change what each row means.
    SessionEnv env;
    SessionKind expected;
  } cases[] = {
      {"X11 in capitals with a display", {"X11", none(), ":0"}, SessionKind::x11},
      {"x11 without DISPLAY but WAYLAND_DISPLAY",
       {"X11", "wayland-0", none()},
       SessionKind::wayland},
      {"x11 with a blank DISPLAY and nothing else", {"X11", none(), "  "}, SessionKind::headless},
      {"wayland with nothing else", {"wayland", none(), none()}, SessionKind::wayland},
      {"Wayland in capitals", {"Wayland", none(), ":1"}, SessionKind::wayland},
      {"leading blank is not recognised", {" wayland", none(), ":0"}, SessionKind::x11},
      {"tty with both displays", {"tty", "wayland-0", ":0"}, SessionKind::wayland},
      {"no session type, only DISPLAY", {none(), none(), ":0"}, SessionKind::x11},
      {"blank WAYLAND_DISPLAY falls to DISPLAY", {none(), "\t\u3000", ":0"}, SessionKind::x11},
      {"nothing set", {none(), none(), none()}, SessionKind::headless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_session(c.env), c.expected);
  }
}

TEST(DetectSession, NonUtf8VariableCountsAsAbsent) {
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::setenv("DISPLAY", "\xff\xfe", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // The bytes 0xff and 0xfe never occur in UTF-8, so the value is dropped. With WAYLAND_DISPLAY
  // also unset, the x11 type has nothing to fall back on and detection ends at headless.
  EXPECT_FALSE(SessionEnv::from_environment().display.has_value());
  EXPECT_EQ(detect_session(), SessionKind::headless);
  // ...while a Wayland session still sees DISPLAY as set and allows input.
  EXPECT_TRUE(display_variable_set());
  EXPECT_TRUE(input_unavailable_reason(SessionKind::wayland).ok());
  ::unsetenv("DISPLAY");
  // The same call flips once DISPLAY is removed, so the one-argument form must read the
  // environment on each call rather than keep an earlier answer.
  EXPECT_FALSE(input_unavailable_reason(SessionKind::wayland).ok());
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST(SessionReport, EachSessionKind) {
  const ComputerInfo x11 = session_report(SessionKind::x11, true);
  EXPECT_EQ(x11.screenshot, SupportLevel::full);
  EXPECT_EQ(x11.input, SupportLevel::full);
  EXPECT_TRUE(x11.takeover_guard);
  EXPECT_TRUE(x11.notes.empty());
  EXPECT_NE(x11.backend.find("X11"), std::string::npos);
  EXPECT_NE(x11.backend.find("XCB"), std::string::npos);
  EXPECT_NE(x11.backend.find("RandR"), std::string::npos);
  EXPECT_NE(x11.backend.find("XTest"), std::string::npos);

  const ComputerInfo headless = session_report(SessionKind::headless, false);
  EXPECT_EQ(headless.backend, "none");
  EXPECT_EQ(headless.screenshot, SupportLevel::none);
  EXPECT_EQ(headless.input, SupportLevel::none);
  EXPECT_FALSE(headless.takeover_guard);
  // An ASSERT, because the next lines index into notes and must not run on an empty list.
  ASSERT_EQ(headless.notes.size(), 1u);
  EXPECT_EQ(headless.notes[0],
            "No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset).");
  // Passing true for the display flag does not rescue a headless session, and the error must match
  // the report's note word for word.
  EXPECT_EQ(input_unavailable_reason(SessionKind::headless, true).error(), headless.notes[0]);

  const ComputerInfo with_x = session_report(SessionKind::wayland, true);
  const ComputerInfo without_x = session_report(SessionKind::wayland, false);
  EXPECT_EQ(with_x.backend, "Wayland: xdg-desktop-portal screenshots; XWayland input fallback");
  EXPECT_EQ(with_x.screenshot, SupportLevel::partial);
  EXPECT_EQ(with_x.input, SupportLevel::partial);
  EXPECT_EQ(without_x.input, SupportLevel::none);
  EXPECT_FALSE(with_x.takeover_guard);
  ASSERT_EQ(with_x.notes.size(), 4u);
  // Losing DISPLAY adds one note, inserted at index 1, so the notes after it move down while the
  // first stays the same.
  ASSERT_EQ(without_x.notes.size(), 5u);
  EXPECT_EQ(without_x.notes[1],
            "No XWayland DISPLAY is available, so clicks and typing are disabled.");
  EXPECT_EQ(without_x.notes[0], with_x.notes[0]);
  EXPECT_EQ(without_x.notes[4],
            "Advanced, not shipped: ydotool with a uinput udev rule can drive native Wayland "
            "apps.");
  EXPECT_TRUE(input_unavailable_reason(SessionKind::wayland, true).ok());
  EXPECT_EQ(input_unavailable_reason(SessionKind::wayland, false).error(),
            "Computer control is unavailable on this Wayland session: there is no XWayland "
            "DISPLAY and the RemoteDesktop portal backend is not in this build. Log in with "
            "\"Ubuntu on Xorg\" for full computer use.");
  // On X11 the flag is ignored; it changes the answer only for Wayland.
  EXPECT_TRUE(input_unavailable_reason(SessionKind::x11, false).ok());
}

// The default scale of 1 leaves geometry unchanged, so ordering cases need only a handle, a name,
// the primary flag and a position.
RawMonitor raw(std::uint32_t handle, const char* name, bool primary, std::int32_t x, std::int32_t y,
               std::uint32_t w = 1920, std::uint32_t h = 1080, std::optional<float> scale = 1.0f) {
  RawMonitor m;
  m.capture_handle = handle;
  m.name = name;
  m.primary = primary;
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  m.scale = scale;
  return m;
}

TEST(OrderMonitors, PrimaryFirstThenXThenYStable) {
  struct Case {
    const char* name;
    std::vector<RawMonitor> raw;
    // Handles identify monitors after sorting. In the first row, B leads as primary, then C at x
    // -1280, then A at 1920, giving 2, 3, 1. The 7, 3, 5 row would fail if ties were broken by
    // handle.
    std::vector<std::uint32_t> handles;  // in the listed order
  } cases[] = {
      {"primary, then x ascending",
       {raw(1, "A", false, 1920, 0), raw(2, "B", true, 0, 0), raw(3, "C", false, -1280, 0)},
       {2, 3, 1}},
      {"same x ordered by y", {raw(1, "A", false, 0, 1080), raw(2, "B", false, 0, 0)}, {2, 1}},
      {"equal x and y keep the listing order",
       {raw(7, "A", false, 0, 0), raw(3, "B", false, 0, 0), raw(5, "C", false, 0, 0)},
       {7, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = order_monitors(c.raw);
    ASSERT_EQ(listed.size(), c.handles.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].capture_handle, c.handles[i]);
      // The index is the position after sorting, not the place in the input.
      EXPECT_EQ(listed[i].info.index, i);
    }
  }
}

TEST(OrderMonitors, ScaleAndGeometry) {
  struct Case {
    const char* name;
    RawMonitor raw;
    MonitorRect rect;
    // An unusable scale becomes 1 and skips the conversion, which is why width 0 stays 0 there but
    // becomes 1 at scale 2. With 1.5, x is -640 * 1.5 = -960 and the width is 853 * 1.5 = 1279.5,
    // where truncation would give 1279.
    float scale;
  } cases[] = {
      {"scale 0.05 counts as 1, geometry as read",
       raw(1, "A", false, 10, 20, 0, 7, 0.05f),
       {10, 20, 0, 7},
       1.0f},
      {"NaN scale counts as 1",
       raw(1, "A", false, 10, 20, 100, 50, std::nanf("")),
       {10, 20, 100, 50},
       1.0f},
      {"unreadable scale counts as 1",
       raw(1, "A", false, 1, 2, 3, 4, std::nullopt),
       {1, 2, 3, 4},
       1.0f},
      {"1.5: 853 logical is 1280 (half away from zero)",
       raw(1, "A", false, -640, 0, 853, 480, 1.5f),
       {-960, 0, 1280, 720},
       1.5f},
      {"logical width 0 at scale 2 is listed as 1",
       raw(1, "A", false, 0, 0, 0, 10, 2.0f),
       {0, 0, 1, 20},
       2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = order_monitors({c.raw});
    ASSERT_EQ(listed.size(), 1u);
    const MonitorRect& r = listed[0].info.rect;
    EXPECT_EQ(r.x, c.rect.x);
    EXPECT_EQ(r.y, c.rect.y);
    EXPECT_EQ(r.w, c.rect.w);
    EXPECT_EQ(r.h, c.rect.h);
    EXPECT_EQ(listed[0].info.scale_factor, c.scale);
  }

  // Values that could not be read take their defaults and the monitor is still listed.
  RawMonitor blank;
  blank.capture_handle = 9;
  const auto listed = order_monitors({blank});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].info.name, "");
  EXPECT_FALSE(listed[0].info.primary);
  EXPECT_EQ(listed[0].info.rect.w, 0u);

  // Geometry that the capture layer reports in physical pixels is kept as read.
  RawMonitor physical = raw(1, "A", true, 0, 0, 1366, 768, 1.25f);
  // Without this flag the width would be multiplied to 1366 * 1.25 = 1707.5 before rounding. The
  // scale factor is still reported as 1.25.
  physical.physical = true;
  const auto kept = order_monitors({physical});
  EXPECT_EQ(kept[0].info.rect.w, 1366u);
  EXPECT_EQ(kept[0].info.rect.h, 768u);
  EXPECT_EQ(kept[0].info.scale_factor, 1.25f);
}

}  // namespace
}  // namespace zz::platform::desktop

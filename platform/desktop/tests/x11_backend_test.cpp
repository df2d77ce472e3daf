// The X11 backend against a real X server (Xvfb): typing, held input, capture, monitors and
// the window list.
#include "platform/desktop/x11_backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/screenshot.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"
#include "x11_server.hpp"

namespace zz::platform::desktop {
namespace {

using testing_x11::Event;
using testing_x11::RecordingWindow;
using testing_x11::wait_typed;
using namespace std::chrono_literals;

std::size_t platform_chars(const std::string& s) { return platform::text::count_code_points(s); }

class X11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() { started_ = testing_x11::start_xvfb(); }
  static void TearDownTestSuite() { testing_x11::stop_xvfb(); }
  void SetUp() override { ASSERT_TRUE(started_) << "Xvfb did not start"; }
  static inline bool started_ = false;
};

TEST_F(X11Test, TypedTextArrivesExactlyAndTheKeymapIsRestoredWithTheBackend) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  const auto before = testing_x11::keyboard_mapping();
  ASSERT_FALSE(before.empty());
  {
    X11Backend backend(SessionKind::x11);
    // Characters the US layout lacks (through a spare keycode), one that needs Shift, and
    // blanks, a tab and a line feed.
    const std::string texts[] = {"\u00e9\u20ac\U0001F600\u00df", "Ab c\td\n"};
    for (int round = 0; round < 20; ++round) {
      for (const std::string& text : texts) {
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << text);
        window.clear();
        ASSERT_TRUE(backend.type_text(text, platform::runtime::CancelToken()).ok());
        EXPECT_EQ(RecordingWindow::typed(wait_typed(window, platform_chars(text), 10s)), text);
      }
    }
    EXPECT_TRUE(backend.held_keys().empty());
  }
  // The borrowed keycodes keep their symbols while the backend lives (an application may
  // still decode earlier keys with them) and get their empty rows back when it goes.
  EXPECT_EQ(testing_x11::keyboard_mapping(), before);
}

// A target on XKB, as toolkits are: Caps Lock and the held modifiers apply to what it decodes.
TEST_F(X11Test, TypedTextIgnoresCapsLockAndHeldModifiersAndLeavesThemAsTheyWere) {
  struct Case {
    const char* name;
    const char* set;    // xdotool arguments that put the keyboard in the state
    const char* unset;  // and take it out again
    std::uint8_t locked;
    std::uint8_t base;
  };
  const Case cases[] = {
      {"caps lock on", "key Caps_Lock", "key Caps_Lock", XCB_MOD_MASK_LOCK, 0},
      {"caps and num lock on", "key Caps_Lock Num_Lock", "key Caps_Lock Num_Lock",
       XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2, 0},
      {"shift held", "keydown Shift_L", "keyup Shift_L", 0, XCB_MOD_MASK_SHIFT},
      {"ctrl held", "keydown Control_L", "keyup Control_L", 0, XCB_MOD_MASK_CONTROL},
  };
  testing_x11::WindowOptions options;
  options.xkb = true;
  RecordingWindow window(options);
  ASSERT_TRUE(window.ok());
  X11Backend backend(SessionKind::x11);
  const std::string text = "Hello World, \u00c9cole \u00e9t\u00e9 A1!";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system((std::string("xdotool ") + c.set).c_str()), 0);
    const testing_x11::KeyboardState set = testing_x11::keyboard_state();
    ASSERT_EQ(set.locked, c.locked);
    ASSERT_EQ(set.base, c.base);
    window.clear();
    ASSERT_TRUE(backend.type_text(text, platform::runtime::CancelToken()).ok());
    EXPECT_EQ(RecordingWindow::typed(wait_typed(window, platform_chars(text), 10s)), text);
    const testing_x11::KeyboardState after = testing_x11::keyboard_state();
    EXPECT_EQ(after.locked, c.locked);
    EXPECT_EQ(after.base, c.base);
    ASSERT_EQ(std::system((std::string("xdotool ") + c.unset).c_str()), 0);
  }
}

// The target reads each event 400 ms late, long after the whole text was sent: the keys it
// decodes then still carry the characters that the layout lacks.
TEST_F(X11Test, CharactersTheLayoutLacksArriveAtATargetThatReadsLate) {
  testing_x11::WindowOptions options;
  options.xkb = true;
  options.stall = 400ms;
  RecordingWindow window(options);
  ASSERT_TRUE(window.ok());
  X11Backend backend(SessionKind::x11);
  const std::string text = "\u00e9\u20acab";
  ASSERT_TRUE(backend.type_text(text, platform::runtime::CancelToken()).ok());
  EXPECT_EQ(RecordingWindow::typed(wait_typed(window, platform_chars(text), 60s)), text);
}

TEST_F(X11Test, ReleaseAllLetsGoOfHeldKeysThenButtons) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  X11Backend backend(SessionKind::x11);
  ASSERT_TRUE(backend.move_mouse(100, 100).ok());
  auto pos = backend.cursor_position();
  ASSERT_TRUE(pos.ok()) << pos.error();
  EXPECT_EQ(*pos, (PhysicalPoint{100, 100}));

  ASSERT_TRUE(backend.key(Key::of(KeyKind::Ctrl), true).ok());
  ASSERT_TRUE(backend.key(Key::character('a'), true).ok());
  ASSERT_TRUE(backend.key(Key::function(24), true).ok());  // not on the keyboard: a spare key
  ASSERT_TRUE(backend.button(MouseButton::right, true).ok());
  ASSERT_TRUE(backend.button(MouseButton::left, true).ok());
  window.wait_events(5, 5s);
  window.clear();
  ASSERT_TRUE(backend.release_all().ok());
  const auto got = window.wait_events(5, 5s);
  std::vector<std::string> lines;
  for (const Event& e : got) {
    if (e.kind == Event::key_release) lines.push_back("key " + std::to_string(e.keysym));
    if (e.kind == Event::button_release) lines.push_back("button " + std::to_string(e.detail));
  }
  // Keys last pressed first, then the modifiers (Ctrl is already up by then), then the buttons
  // first pressed first.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"key 65493", "key 97", "key 65507", "button 3", "button 1"}));
  EXPECT_TRUE(backend.held_keys().empty());
  EXPECT_TRUE(backend.held_buttons().empty());

  EXPECT_EQ(backend.move_mouse(40000, 10).error().kind, InputErrorKind::failed);
}

// Gives `keycode` the symbol `sym` in every column, as a layout change would.
void set_keycode_symbol(xcb_connection_t* c, xcb_keycode_t keycode, xcb_keysym_t sym) {
  auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr);
  ASSERT_NE(reply, nullptr);
  const std::vector<xcb_keysym_t> row(reply->keysyms_per_keycode, sym);
  std::free(reply);
  ASSERT_EQ(
      xcb_request_check(c, xcb_change_keyboard_mapping_checked(
                               c, 1, keycode, static_cast<std::uint8_t>(row.size()), row.data())),
      nullptr);
}

// The keycodes with no symbol at all: the ones the backend may borrow.
std::vector<xcb_keycode_t> free_keycodes(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  std::vector<xcb_keycode_t> out;
  if (reply == nullptr) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    if (std::all_of(syms + i * per, syms + (i + 1) * per, [](xcb_keysym_t s) { return s == 0; })) {
      out.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i));
    }
  }
  std::free(reply);
  return out;
}

// Every spare keycode was used a moment ago, so a key that needs one waits for it: it waits
// without holding the input, so the emergency stop's release of all input goes ahead, and the
// waiting key is never pressed behind the release.
// Waits, with a guard, until a call of the backend waits for a spare keycode to rest.
bool waits_for_spare(const X11Backend& backend) {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (backend.waiting_for_spare() == 0) {
    if (std::chrono::steady_clock::now() >= guard) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(X11Test, AKeyWaitingForASpareKeycodeGivesWayToAReleaseOfAllInput) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  xcb_connection_t* c = testing_x11::connect();
  std::vector<xcb_keycode_t> taken = free_keycodes(c);
  ASSERT_GT(taken.size(), 2u);
  taken.resize(taken.size() - 1);                                       // one spare left
  for (xcb_keycode_t kc : taken) set_keycode_symbol(c, kc, 0x100263a);  // U+263A
  {
    X11Backend backend(SessionKind::x11);
    // The spare, just now.
    ASSERT_TRUE(backend.type_text("\u00e9", platform::runtime::CancelToken()).ok());
    std::optional<InputResult<void>> pressed;
    std::thread waiting([&] { pressed = backend.key(Key::function(24), true); });
    ASSERT_TRUE(waits_for_spare(backend)) << "the press never waited for a spare";
    EXPECT_TRUE(backend.release_all().ok());
    waiting.join();
    ASSERT_TRUE(pressed.has_value());
    ASSERT_FALSE(pressed->ok());
    EXPECT_EQ(pressed->error().kind, InputErrorKind::stopped);
    EXPECT_TRUE(backend.held_keys().empty());

    // Typing that waits for the spare ends as soon, and says it typed nothing.
    ASSERT_TRUE(backend.type_text("\u00e9", platform::runtime::CancelToken()).ok());
    std::optional<InputResult<std::size_t>> typed;
    std::thread typing(
        [&] { typed = backend.type_text("\u00fc", platform::runtime::CancelToken()); });
    ASSERT_TRUE(waits_for_spare(backend)) << "the typing never waited for a spare";
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(backend.release_all().ok());
    typing.join();
    const auto took = std::chrono::steady_clock::now() - released;
    ASSERT_TRUE(typed.has_value());
    ASSERT_TRUE(typed->ok()) << typed->error();
    EXPECT_EQ(**typed, 0u);
    // The spare rests for two seconds from the first "é": only the release ended the wait.
    EXPECT_LT(took, 1s);
  }
  for (const Event& e : window.wait_events(8, 2s)) {
    EXPECT_NE(e.keysym, 0xffd5u) << "F24 reached the window";
    EXPECT_NE(e.keysym, 0xfcu) << "\u00fc reached the window";
  }
  for (xcb_keycode_t kc : taken) set_keycode_symbol(c, kc, 0);
  xcb_disconnect(c);
}

// A layout change that takes the symbol of a spare keycode while the backend holds it down: the
// release still goes to that keycode.
TEST_F(X11Test, AKeyHeldThroughASpareKeycodeIsReleasedAfterALayoutChange) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  X11Backend backend(SessionKind::x11);
  ASSERT_TRUE(backend.key(Key::function(24), true).ok());  // not on the keyboard: a spare key
  const auto pressed = window.wait_events(1, 5s);
  ASSERT_EQ(pressed.size(), 1u);
  ASSERT_EQ(pressed[0].kind, Event::key_press);
  const auto keycode = static_cast<xcb_keycode_t>(pressed[0].detail);
  xcb_connection_t* c = testing_x11::connect();
  set_keycode_symbol(c, keycode, 0x100263a);
  window.clear();
  ASSERT_TRUE(backend.key(Key::function(24), false).ok());
  const auto released = window.wait_events(1, 5s);
  ASSERT_EQ(released.size(), 1u) << "the held key was never released";
  EXPECT_EQ(released[0].kind, Event::key_release);
  EXPECT_EQ(released[0].detail, keycode);
  EXPECT_TRUE(backend.held_keys().empty());
  xcb_disconnect(c);
}

TEST_F(X11Test, CaptureMatchesThePaintedPixels) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  const std::uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456};
  window.paint_quadrants(colours);
  X11Backend backend(SessionKind::x11);
  auto monitors = backend.monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const MonitorInfo& m = (*monitors)[0];
  EXPECT_EQ(m.rect.w, 1920u);
  EXPECT_EQ(m.rect.h, 1080u);

  auto image = backend.capture(m);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 1920u);
  ASSERT_EQ(image->height, 1080u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * image->width + x) * 4;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2] |
           (std::uint32_t{p[3]} << 24);
  };
  EXPECT_EQ(pixel(0, 0), 0xffff0000u);
  EXPECT_EQ(pixel(959, 539), 0xffff0000u);
  EXPECT_EQ(pixel(960, 0), 0xff00ff00u);
  EXPECT_EQ(pixel(0, 540), 0xff0000ffu);
  EXPECT_EQ(pixel(1919, 1079), 0xff123456u);

  // The whole path: a downscaled JPEG whose record says what it shows.
  ComputerConfig config;
  auto shot = capture_screenshot(backend, config, 0, std::nullopt);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->shot.width, 1280u);
  EXPECT_EQ(shot->shot.height, 720u);
  EXPECT_EQ(shot->shot.mime, "image/jpeg");
  EXPECT_EQ(shot->shot.data_b64.rfind("/9j/", 0), 0u);  // the JPEG signature in base64
  // Encoded while the bands came in, yet the bytes of the whole image encoded after the capture.
  const auto after = encode_resized_jpeg(*image, 1280, 720, 80);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(shot->shot.data_b64 == platform::text::base64_encode(*after));

  // Captures at the same time, those that find the kept connection busy over their own, all
  // get the same pixels.
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (std::size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto again = backend.capture(m);
        same[t] = again.ok() && again->pixels == image->pixels ? 1 : 0;
        if (!same[t]) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
  // So do screenshots at the same time, those that find the kept threads, encoders or connection
  // busy over their own.
  threads.clear();
  same.assign(4, 0);
  for (std::size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto again = capture_screenshot(backend, config, 0, std::nullopt);
        same[t] = again.ok() && again->shot.data_b64 == shot->shot.data_b64 ? 1 : 0;
        if (!same[t]) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));

  MonitorInfo renamed = m;
  renamed.name = "gone";
  EXPECT_EQ(backend.capture(renamed).error(), "monitor 0 \"gone\" is no longer connected");
}

void set_property(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t type,
                  std::uint8_t format, const void* data, std::uint32_t n) {
  auto* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom->atom, type, format, n, data);
  std::free(atom);
}

xcb_atom_t atom_of(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

TEST_F(X11Test, WindowListTopMostFirstWithoutMinimisedOnes) {
  xcb_connection_t* c = testing_x11::connect();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const auto make = [&](std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    return id;
  };
  const xcb_window_t hud = make(1500, 20, 320, 64);
  const xcb_window_t editor = make(10, 30, 800, 600);
  const xcb_window_t minimised = make(0, 0, 50, 50);
  const xcb_window_t vanished = make(0, 0, 10, 10);
  const xcb_atom_t utf8 = atom_of(c, "UTF8_STRING");
  set_property(c, hud, "_NET_WM_NAME", utf8, 8, "Zov Zuvid HUD", 13);
  set_property(c, hud, "WM_CLASS", XCB_ATOM_STRING, 8, "zov-zuvid\0Zov-zuvid\0", 20);
  set_property(c, editor, "WM_NAME", XCB_ATOM_STRING, 8, "caf\xe9", 4);  // Latin-1
  const xcb_atom_t hidden = atom_of(c, "_NET_WM_STATE_HIDDEN");
  set_property(c, minimised, "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &hidden, 1);
  // Bottom to top, as a window manager writes it.
  const xcb_window_t stacking[] = {minimised, vanished, editor, hud};
  set_property(c, screen->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 32, stacking, 4);
  set_property(c, screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &editor, 1);
  xcb_destroy_window(c, vanished);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  X11Backend backend(SessionKind::x11);
  const std::vector<WindowInfo> windows = backend.windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].title, "Zov Zuvid HUD");
  EXPECT_EQ(windows[0].app_name, "Zov-zuvid");
  EXPECT_EQ(windows[0].x, 1500);
  EXPECT_EQ(windows[0].y, 20);
  EXPECT_EQ(windows[0].width, 320u);
  EXPECT_FALSE(windows[0].focused);
  EXPECT_EQ(windows[1].title, "caf\u00e9");
  EXPECT_TRUE(windows[1].focused);
  // The vanished window keeps every default.
  EXPECT_EQ(windows[2].title, "");
  EXPECT_EQ(windows[2].app_name, "");
  EXPECT_EQ(windows[2].width, 0u);
  EXPECT_FALSE(windows[2].focused);
  auto fg = backend.foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->title, "caf\u00e9");

  // With a focused window that is minimised, there is no foreground window.
  set_property(c, screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &minimised, 1);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_FALSE(backend.foreground_window().has_value());
  xcb_disconnect(c);
}

// No manager's list and no active window: the X server's own stacking and input focus. A
// manager's frame stands for the client inside it (the window with WM_STATE).
TEST_F(X11Test, WithoutTheManagersListWindowsAndFocusComeFromTheServer) {
  xcb_connection_t* c = testing_x11::connect();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const auto make = [&](xcb_window_t parent, std::int16_t x, std::int16_t y, std::uint16_t w,
                        std::uint16_t h, bool map) {
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (map) xcb_map_window(c, id);
    return id;
  };
  const xcb_atom_t utf8 = atom_of(c, "UTF8_STRING");
  const xcb_window_t bottom = make(screen->root, 0, 0, 400, 300, true);
  set_property(c, bottom, "_NET_WM_NAME", utf8, 8, "bottom", 6);
  const xcb_window_t unmapped = make(screen->root, 0, 0, 100, 100, false);
  set_property(c, unmapped, "_NET_WM_NAME", utf8, 8, "hidden", 6);
  const xcb_window_t frame = make(screen->root, 100, 50, 520, 420, true);
  const xcb_window_t client = make(frame, 10, 20, 500, 400, true);
  set_property(c, client, "_NET_WM_NAME", utf8, 8, "Zov Zuvid HUD", 13);
  const std::uint32_t wm_state[2] = {1, 0};  // NormalState
  set_property(c, client, "WM_STATE", atom_of(c, "WM_STATE"), 32, wm_state, 2);
  const xcb_window_t inner = make(client, 0, 0, 50, 50, true);
  xcb_delete_property(c, screen->root, atom_of(c, "_NET_CLIENT_LIST_STACKING"));
  xcb_delete_property(c, screen->root, atom_of(c, "_NET_ACTIVE_WINDOW"));
  // The focus on a widget window inside the client.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, inner, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  X11Backend backend(SessionKind::x11);
  const std::vector<WindowInfo> windows = backend.windows();
  std::vector<std::string> titles;
  for (const WindowInfo& w : windows) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Zov Zuvid HUD", "bottom"}));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].x, 110);
  EXPECT_EQ(windows[0].y, 70);
  EXPECT_EQ(windows[0].width, 500u);
  EXPECT_TRUE(windows[0].focused);
  EXPECT_FALSE(windows[1].focused);
  auto fg = backend.foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->title, "Zov Zuvid HUD");

  // The focus given back to the pointer's window: the top-level under the pointer.
  ASSERT_TRUE(backend.move_mouse(50, 250).ok());  // on `bottom` only
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  fg = backend.foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->title, "bottom");
  // Under the pointer a client inside its frame (above `bottom`): the client, not the frame.
  ASSERT_TRUE(backend.move_mouse(300, 250).ok());
  fg = backend.foreground_window();
  ASSERT_TRUE(fg.has_value());
  EXPECT_EQ(fg->title, "Zov Zuvid HUD");
  xcb_disconnect(c);
}

// Adds (or replaces) a RandR monitor of the test's own, as a desktop with several screens has.
void set_monitor(xcb_connection_t* c, xcb_window_t root, const char* name, bool primary,
                 std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
  xcb_randr_monitor_info_t info{};
  info.name = atom_of(c, name);
  info.primary = primary;
  info.x = x;
  info.y = y;
  info.width = w;
  info.height = h;
  info.width_in_millimeters = w / 4;
  info.height_in_millimeters = h / 4;
  // Sent by hand: libxcb-randr 1.15 miscounts this request's length and aborts.
  std::uint8_t request[8 + sizeof info] = {};
  const std::uint16_t words = sizeof request / 4;
  std::memcpy(request + 2, &words, 2);
  std::memcpy(request + 4, &root, 4);
  std::memcpy(request + 8, &info, sizeof info);
  iovec parts[3];  // xcb_send_request wants two of its own before the request
  parts[2].iov_base = request;
  parts[2].iov_len = sizeof request;
  xcb_protocol_request_t spec{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_send_request(c, 0, parts + 2, &spec);
}

// A connection that has agreed on RandR 1.5, which monitor requests need, and the root window.
xcb_connection_t* randr_connection(xcb_window_t& root) {
  xcb_connection_t* c = testing_x11::connect();
  root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return c;
}

TEST_F(X11Test, MonitorsComeInTheirOrderAndAnUnpluggedOneIsNoticed) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  const std::uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456};
  window.paint_quadrants(colours);
  xcb_window_t root = 0;
  xcb_connection_t* c = randr_connection(root);
  // Given out of order; the primary one is not the first the server lists.
  set_monitor(c, root, "RIGHT", false, 960, 0, 960, 540);
  set_monitor(c, root, "LEFT-LOW", false, 0, 540, 960, 540);
  set_monitor(c, root, "LEFT", true, 0, 0, 960, 540);
  // A desktop at 144 dpi: scale 1.5, the geometry still in physical pixels.
  const char resources[] = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  set_property(c, root, "RESOURCE_MANAGER", XCB_ATOM_STRING, 8, resources, sizeof resources - 1);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  X11Backend backend(SessionKind::x11);
  auto monitors = backend.monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  std::vector<std::string> names;
  for (const MonitorInfo& m : *monitors) {
    EXPECT_EQ(m.index, names.size());
    EXPECT_EQ(m.scale_factor, 1.5f) << m.name;
    names.push_back(m.name);
  }
  // Xvfb keeps the monitor of its own output: it comes after the primary one by its origin.
  const auto at = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "LEFT");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_LT(at("LEFT-LOW"), at("RIGHT"));  // then by x, then by y
  ASSERT_LT(at("RIGHT"), static_cast<std::ptrdiff_t>(names.size()));
  const MonitorInfo right = (*monitors)[static_cast<std::size_t>(at("RIGHT"))];
  EXPECT_FALSE(right.primary);
  EXPECT_EQ(right.rect.x, 960);
  EXPECT_EQ(right.rect.y, 0);
  EXPECT_EQ(right.rect.w, 960u);
  EXPECT_EQ(right.rect.h, 540u);

  // A monitor away from the origin is captured from its own origin: the green quadrant.
  auto image = backend.capture(right);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 960u);
  ASSERT_EQ(image->height, 540u);
  for (std::size_t i : {std::size_t{0}, image->pixels.size() - 4}) {
    EXPECT_EQ(image->pixels[i], 0x00);
    EXPECT_EQ(image->pixels[i + 1], 0xff);
    EXPECT_EQ(image->pixels[i + 2], 0x00);
  }
  // The kept connection's shared memory grows for a bigger monitor (Xvfb's whole output) and
  // serves the smaller one again: every capture shows its own monitor's pixels.
  const auto whole = std::find_if(monitors->begin(), monitors->end(),
                                  [](const MonitorInfo& m) { return m.rect.w == 1920; });
  ASSERT_NE(whole, monitors->end());
  auto big = backend.capture(*whole);
  ASSERT_TRUE(big.ok()) << big.error();
  ASSERT_EQ(big->pixels.size(), std::size_t{1920} * 1080 * 4);
  const std::uint8_t* last = big->pixels.data() + big->pixels.size() - 4;
  EXPECT_EQ((std::vector<int>{big->pixels[0], big->pixels[1], big->pixels[2], big->pixels[3]}),
            (std::vector<int>{0xff, 0x00, 0x00, 0xff}));
  EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}),
            (std::vector<int>{0x12, 0x34, 0x56, 0xff}));
  auto again = backend.capture(right);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->pixels, image->pixels);

  // Unplugged between the listing and the capture.
  xcb_randr_delete_monitor(c, root, atom_of(c, "RIGHT"));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto gone = backend.capture(right);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "monitor " + std::to_string(right.index) + " \"RIGHT\" is no longer connected");

  // The server as the other tests expect it.
  for (const char* name : {"LEFT", "LEFT-LOW"}) {
    xcb_randr_delete_monitor(c, root, atom_of(c, name));
  }
  xcb_delete_property(c, root, atom_of(c, "RESOURCE_MANAGER"));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Every pixel differs from its neighbours in each direction, so a row, a band or a column out
// of place shows.
std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y) {
  return ((x * 7 + y * 3) & 0xffu) << 16 | ((y * 11 + (x >> 8)) & 0xffu) << 8 |
         ((x ^ (y >> 2)) & 0xffu);
}

TEST_F(X11Test, CapturesGiveEveryPixelInItsPlace) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  xcb_window_t root = 0;
  xcb_connection_t* c = randr_connection(root);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window.id(), 0, nullptr);
  constexpr std::uint32_t kRows = 30;  // a strip at a time: one request stays under the limit
  std::vector<std::uint32_t> strip(std::size_t{1920} * kRows);
  for (std::uint32_t top = 0; top < 1080; top += kRows) {
    for (std::uint32_t y = 0; y < kRows; ++y) {
      for (std::uint32_t x = 0; x < 1920; ++x) strip[y * 1920 + x] = pattern_pixel(x, top + y);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id(), gc, 1920, kRows, 0,
                  static_cast<std::int16_t>(top), 0, 24,
                  static_cast<std::uint32_t>(strip.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(strip.data()));
  }
  xcb_free_gc(c, gc);
  // The whole screen, read in several bands; a monitor of odd size and place, whose bands come
  // out of uneven heights; one too low for more than one band.
  set_monitor(c, root, "ODD", false, 101, 57, 1333, 1001);
  set_monitor(c, root, "LOW", false, 3, 1000, 1900, 70);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  X11Backend backend(SessionKind::x11);
  auto monitors = backend.monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  std::vector<std::string> checked;
  for (const MonitorInfo& m : *monitors) {
    SCOPED_TRACE(m.name);
    auto image = backend.capture(m);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width, m.rect.w);
    ASSERT_EQ(image->height, m.rect.h);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < m.rect.h && wrong == 0; ++y) {
      for (std::uint32_t x = 0; x < m.rect.w; ++x) {
        const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * m.rect.w + x) * 4;
        const std::uint32_t want = pattern_pixel(x + static_cast<std::uint32_t>(m.rect.x),
                                                 y + static_cast<std::uint32_t>(m.rect.y));
        const std::uint32_t got = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        if (got != want || p[3] != 0xff) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << fmt::format("{:06x}", got)
                        << ", not " << fmt::format("{:06x}", want);
          ++wrong;
          break;
        }
      }
    }
    checked.push_back(m.name);
  }
  EXPECT_EQ(checked.size(), 3u);  // Xvfb's own output and the two set here

  for (const char* name : {"ODD", "LOW"}) xcb_randr_delete_monitor(c, root, atom_of(c, name));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// A monitor set larger than the screen (or partly off it): the part on the screen is captured
// at its place in the monitor's image, the rest is black, and the screenshot says so.
TEST_F(X11Test, AMonitorLargerThanTheScreenIsCapturedClipped) {
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  const std::uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456};
  window.paint_quadrants(colours);
  xcb_window_t root = 0;
  xcb_connection_t* c = randr_connection(root);
  struct Case {
    const char* name;
    std::int16_t x, y;
    std::uint16_t w, h;
    MonitorRect on_screen;   // in the monitor's image
    std::uint32_t top_left;  // the image's pixel at the on-screen part's top-left corner
  };
  const Case cases[] = {
      {"BIG", 0, 0, 2400, 1300, {0, 0, 1920, 1080}, 0xffff0000u},
      {"HANGING", 1500, 600, 800, 800, {0, 0, 420, 480}, 0xff123456u},
  };
  X11Backend backend(SessionKind::x11);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_monitor(c, root, k.name, false, k.x, k.y, k.w, k.h);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto monitors = backend.monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error();
    const auto m = std::find_if(monitors->begin(), monitors->end(),
                                [&](const MonitorInfo& i) { return i.name == k.name; });
    ASSERT_NE(m, monitors->end());
    auto image = backend.capture(*m);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width, k.w);
    ASSERT_EQ(image->height, k.h);
    ASSERT_TRUE(image->on_screen.has_value());
    EXPECT_EQ(image->on_screen->x, k.on_screen.x);
    EXPECT_EQ(image->on_screen->y, k.on_screen.y);
    EXPECT_EQ(image->on_screen->w, k.on_screen.w);
    EXPECT_EQ(image->on_screen->h, k.on_screen.h);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * image->width + x) * 4;
      return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) |
             (std::uint32_t{p[1]} << 8) | p[2];
    };
    EXPECT_EQ(pixel(0, 0), k.top_left);
    EXPECT_EQ(pixel(k.on_screen.w - 1, k.on_screen.h - 1), 0xff123456u);  // the screen's corner
    EXPECT_EQ(pixel(k.w - 1, k.h - 1), 0xff000000u);                      // off the screen
    EXPECT_EQ(pixel(k.on_screen.w, 0), 0xff000000u);

    ComputerConfig config;
    auto shot = capture_screenshot(backend, config, m->index, std::nullopt);
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_NE(describe_screenshot(shot->shot)
                  .find(fmt::format("lies partly outside the screen (1920\u00d71080): only its "
                                    "{}\u00d7{} at (0, 0) is on the screen",
                                    k.on_screen.w, k.on_screen.h)),
              std::string::npos)
        << describe_screenshot(shot->shot);
    xcb_randr_delete_monitor(c, root, atom_of(c, k.name));
  }
  // The screen's own monitor says nothing of the kind.
  auto monitors = backend.monitors();
  ASSERT_TRUE(monitors.ok());
  auto whole = capture_screenshot(backend, ComputerConfig(), 0, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(describe_screenshot(whole->shot).find("outside"), std::string::npos);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST_F(X11Test, ABackendThatCannotOpenTheDisplayFailsClearly) {
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":9999", 1);
  X11Backend backend(SessionKind::x11);
  EXPECT_EQ(backend.key(Key::character('a'), true).error().kind, InputErrorKind::unavailable);
  EXPECT_EQ(backend.monitors().error().rfind("cannot list monitors: ", 0), 0u);
  EXPECT_TRUE(backend.windows().empty());
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(backend.move_mouse(1, 1).ok());  // the next operation opens it
}

}  // namespace
}  // namespace zz::platform::desktop

// Typing and keys under keyboard layouts set with setxkbmap, against a real X server (Xvfb) and
// a window that decodes what arrives through XKB as toolkits do; and how fast a stop halts it.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/x11_backend.hpp"
#include "platform/text/utf8.hpp"
#include "x11_server.hpp"

namespace zz::platform::desktop {
namespace {

using platform::runtime::CancelToken;
using testing_x11::Event;
using testing_x11::RecordingWindow;
using testing_x11::wait_typed;
using namespace std::chrono_literals;

class X11Layouts : public testing::Test {
 protected:
  static void SetUpTestSuite() { started_ = testing_x11::start_xvfb(); }
  static void TearDownTestSuite() { testing_x11::stop_xvfb(); }
  void SetUp() override { ASSERT_TRUE(started_) << "Xvfb did not start"; }
  void TearDown() override {
    // Every test leaves the keyboard as it found it.
    EXPECT_TRUE(testing_x11::set_layout("us"));
  }
  static inline bool started_ = false;
};

std::size_t chars_of(const std::string& s) { return platform::text::count_code_points(s); }

std::string printable_ascii() {
  std::string s;
  for (char c = 0x20; c < 0x7f; ++c) s += c;
  return s;
}

testing_x11::WindowOptions xkb_window() {
  testing_x11::WindowOptions options;
  options.xkb = true;
  return options;
}

// Every layout types printable ASCII, a few letters beyond it, tabs and new lines exactly;
// a group beyond the second is read as the server describes it, and the group the user had
// is in effect again after the call.
TEST_F(X11Layouts, EveryLayoutAndGroupTypesTheTextExactly) {
  struct Case {
    const char* layout;  // setxkbmap -layout arguments
    std::uint8_t group;  // the group locked before typing
  };
  const Case cases[] = {
      {"de", 0},    {"fr", 0},       {"ru", 0},
      {"us,ru", 1}, {"de,ru,us", 2}, {"ru,us", 0},
      {"ch", 0},    {"jp", 0},       {"us -variant dvorak", 0},
  };
  const std::string text = printable_ascii() + "\u00e4\u00df\u20ac\tx\ny";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << ", group " << int{c.group});
    ASSERT_TRUE(testing_x11::set_layout(c.layout));
    testing_x11::lock_group(c.group);
    ASSERT_EQ(testing_x11::keyboard_group(), c.group);
    RecordingWindow window(xkb_window());
    ASSERT_TRUE(window.ok());
    X11Backend backend(SessionKind::x11);
    auto typed = backend.type_text(text, CancelToken());
    ASSERT_TRUE(typed.ok()) << typed.error();
    EXPECT_EQ(*typed, chars_of(text));
    EXPECT_EQ(RecordingWindow::typed(wait_typed(window, chars_of(text), 20s)), text);
    EXPECT_EQ(testing_x11::keyboard_group(), c.group);
  }
}

// Text that another group of the layout carries is typed in that group, without a single
// borrowed keycode.
TEST_F(X11Layouts, LatinTextUnderTheSecondGroupNeedsNoSpareKey) {
  ASSERT_TRUE(testing_x11::set_layout("us,ru"));
  testing_x11::lock_group(1);
  RecordingWindow window(xkb_window());
  ASSERT_TRUE(window.ok());
  const auto before = testing_x11::keyboard_mapping();
  X11Backend backend(SessionKind::x11);
  const std::string text = "The quick brown fox, 42 [jumps] over {the} lazy dog @ 09:15!";
  auto typed = backend.type_text(text, CancelToken());
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(RecordingWindow::typed(wait_typed(window, chars_of(text), 20s)), text);
  EXPECT_EQ(testing_x11::keyboard_mapping(), before);
  EXPECT_EQ(testing_x11::keyboard_group(), 1);
}

// Combos under a group without Latin letters: the borrowed key carries both cases, so Shift
// makes the capital, as a GTK accelerator like <Control><Shift>t expects.
TEST_F(X11Layouts, ShiftedCombosOnBorrowedKeysArriveAsCapitals) {
  struct Case {
    const char* layout;
    std::uint8_t group;
    std::vector<Key> combo;
    std::uint32_t keysym;     // what the letter's press decodes to
    std::uint16_t modifiers;  // held with it
  };
  const Key shift = Key::of(KeyKind::Shift);
  const Key ctrl = Key::of(KeyKind::Ctrl);
  const Case cases[] = {
      {"ru", 0, {shift, Key::character('a')}, XKB_KEY_A, XCB_MOD_MASK_SHIFT},
      {"ru",
       0,
       {ctrl, shift, Key::character('t')},
       XKB_KEY_T,
       XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL},
      {"us,ru", 1, {shift, Key::character('a')}, XKB_KEY_A, XCB_MOD_MASK_SHIFT},
      {"us,ru",
       1,
       {ctrl, shift, Key::character('t')},
       XKB_KEY_T,
       XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL},
      {"ru", 0, {Key::character('t')}, XKB_KEY_t, 0},
      {"de,ru,us", 2, {ctrl, Key::character('[')}, XKB_KEY_bracketleft, XCB_MOD_MASK_CONTROL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.layout << ", group " << int{c.group} << ", " << c.combo.size() << " keys");
    ASSERT_TRUE(testing_x11::set_layout(c.layout));
    testing_x11::lock_group(c.group);
    RecordingWindow window(xkb_window());
    ASSERT_TRUE(window.ok());
    X11Backend backend(SessionKind::x11);
    for (const Key& k : c.combo) ASSERT_TRUE(backend.key(k, true).ok());
    for (auto it = c.combo.rbegin(); it != c.combo.rend(); ++it) {
      ASSERT_TRUE(backend.key(*it, false).ok());
    }
    const auto got = window.wait_events(2 * c.combo.size(), 5s);
    ASSERT_EQ(got.size(), 2 * c.combo.size());
    const Event& letter = got[c.combo.size() - 1];
    EXPECT_EQ(letter.kind, Event::key_press);
    EXPECT_EQ(letter.keysym, c.keysym);
    EXPECT_EQ(letter.state & 0xff & ~XCB_MOD_MASK_2, c.modifiers);
  }
}

// A stop while typing 200 shifted characters: no key event reaches the server later than
// 50 ms after it (server timestamps), nothing stays down, and the call says how far it got.
TEST_F(X11Layouts, AStopHaltsTypingWithinOneKeyEvent) {
  struct Case {
    const char* name;
    bool cancel;   // the call's stop token fires
    bool release;  // release_all runs, as the emergency stop does after the token
  };
  const Case cases[] = {
      {"emergency stop", true, true},
      {"release of all input", false, true},
      {"the call's token", true, false},
  };
  std::string text;
  while (text.size() < 200) text += "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG ";
  text.resize(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow window(xkb_window());
    ASSERT_TRUE(window.ok());
    X11Backend backend(SessionKind::x11);
    CancelToken stop;
    std::optional<InputResult<std::size_t>> typed;
    std::thread typing([&] { typed = backend.type_text(text, stop); });
    // Mid-chunk: some characters are through.
    window.wait_events(40, 10s);
    const std::uint32_t stopped_at = testing_x11::server_time();
    if (c.cancel) stop.cancel();
    if (c.release) {
      EXPECT_TRUE(backend.release_all().ok());
    }
    typing.join();
    ASSERT_TRUE(typed.has_value());
    ASSERT_TRUE(typed->ok()) << typed->error();
    EXPECT_LT(**typed, text.size());
    // Every key event the server took from the backend has reached the window.
    ASSERT_TRUE(window.drained());
    const std::vector<Event> got = window.events();
    ASSERT_NE(stopped_at, 0u);
    std::uint32_t last = 0;
    for (const Event& e : got) last = std::max(last, e.time);
    EXPECT_LE(static_cast<std::int32_t>(last - stopped_at), 50)
        << "a key event came " << static_cast<std::int32_t>(last - stopped_at)
        << " ms after the stop";
    EXPECT_EQ(RecordingWindow::typed(got), text.substr(0, **typed));
    EXPECT_EQ(testing_x11::keyboard_state().base, 0);
  }
}

// A key held while the keyboard map changes goes up on the keycode it went down on, whether it
// is let go by itself or by a release of all input, as the emergency stop does: where its
// symbol sits after the change is another key or none. Nothing stays down, and a borrowed
// keycode is let go before anything of the map is given back, never over another's symbols.
TEST_F(X11Layouts, AHeldKeyGoesUpOnItsOwnKeycodeWhateverTheMapDoes) {
  enum class Change { none, same_layout, xkbcomp_same, switch_fr, switch_ru, row_rewritten };
  struct KeyCase {
    const char* name;
    Key key;
  };
  struct ChangeCase {
    const char* name;
    Change change;
  };
  const KeyCase keys[] = {
      {"a letter of the layout", Key::character('a')},
      {"a modifier of the layout", Key::of(KeyKind::Shift)},
      {"a borrowed letter", Key::character(U'\u00e9')},
      {"a borrowed emoji", Key::character(0x1f600)},
  };
  const ChangeCase changes[] = {
      {"no change", Change::none},
      {"the same layout set again", Change::same_layout},
      {"the same keymap loaded by xkbcomp", Change::xkbcomp_same},
      {"a switch to a layout that moves the key", Change::switch_fr},
      {"a switch to a layout without the key", Change::switch_ru},
      {"another client rewrites the pressed key", Change::row_rewritten},
  };
  constexpr std::uint32_t kOthers = XKB_KEY_x;  // what another client puts on the key
  for (const bool release_all : {false, true}) {
    for (const KeyCase& k : keys) {
      for (const ChangeCase& ch : changes) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << ch.name << ", "
                                        << (release_all ? "release of all input" : "key up"));
        ASSERT_TRUE(testing_x11::set_layout("us"));
        RecordingWindow window;
        ASSERT_TRUE(window.ok());
        std::uint8_t pressed = 0;
        {
          X11Backend backend(SessionKind::x11);
          ASSERT_TRUE(backend.key(k.key, true).ok());
          const auto down = window.wait_events(1, 5s);
          ASSERT_EQ(down.size(), 1u);
          ASSERT_EQ(down[0].kind, Event::key_press);
          pressed = static_cast<std::uint8_t>(down[0].detail);
          switch (ch.change) {
            case Change::none:
              break;
            case Change::same_layout:
              ASSERT_TRUE(testing_x11::set_layout("us"));
              break;
            case Change::xkbcomp_same:
              ASSERT_TRUE(testing_x11::load_keymap_with_xkbcomp("us"));
              break;
            case Change::switch_fr:
              ASSERT_TRUE(testing_x11::set_layout("fr"));
              break;
            case Change::switch_ru:
              ASSERT_TRUE(testing_x11::set_layout("ru"));
              break;
            case Change::row_rewritten:
              testing_x11::write_key_row(pressed, kOthers, kOthers);
              break;
          }
          // Held through the change: the server still has the key down.
          const auto held = testing_x11::keys_down();
          EXPECT_NE(std::find(held.begin(), held.end(), pressed), held.end());
          if (release_all) {
            ASSERT_TRUE(backend.release_all().ok());
          } else {
            ASSERT_TRUE(backend.key(k.key, false).ok());
          }
          const auto got = window.wait_events(2, 2s);
          EXPECT_EQ(got.size(), 2u) << "no release reached the window";
          if (got.size() >= 2) {
            EXPECT_EQ(got[1].kind, Event::key_release);
            EXPECT_EQ(got[1].detail, pressed) << "the release went to another keycode";
          }
          EXPECT_EQ(testing_x11::keys_down(), std::vector<std::uint8_t>{});
        }
        // The backend is gone: what another client wrote on the key stays as it wrote it.
        if (ch.change == Change::row_rewritten) {
          EXPECT_EQ(testing_x11::key_row(pressed),
                    (std::pair<std::uint32_t, std::uint32_t>{kOthers, kOthers}));
        }
        EXPECT_EQ(testing_x11::keys_down(), std::vector<std::uint8_t>{});
      }
    }
  }
}

}  // namespace
}  // namespace zz::platform::desktop

// Global shortcuts against a real X server (Xvfb), pressed with xdotool: the lock-key variants,
// one press for a held combination, a combination another program holds, and replacing one
// shortcut by another.
#include "platform/webhost/global_shortcuts.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webhost/testing/x11_probe.hpp"

namespace zz::platform::webhost {
namespace {

using namespace std::chrono_literals;
using testing::X11Probe;
using testing::xdotool;

struct Seen {
  std::string shortcut;
  KeyState state;
  bool operator==(const Seen&) const = default;
};

class Recorder {
 public:
  GlobalShortcuts::Handler handler() {
    return [this](const Accelerator& a, KeyState s) {
      std::lock_guard lock(mu_);
      seen_.push_back({accelerator_text(a), s});
      cv_.notify_all();
    };
  }
  // Waits until `n` events have arrived (at most 5 s) and returns them all.
  std::vector<Seen> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

Accelerator parse(const char* text) {
  auto a = parse_accelerator(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.value_or(Accelerator{});
}

const std::vector<Seen> kOnePress = {{"Ctrl+Alt+Shift+X", KeyState::pressed},
                                     {"Ctrl+Alt+Shift+X", KeyState::released}};

TEST(GlobalShortcuts, TheCombinationIsCaughtWithAndWithoutLockKeys) {
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler());
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+Alt+Shift+X")).ok());
  struct Case {
    const char* name;
    const char* lock_key;  // toggled on before and off after the press
  };
  for (const Case& c :
       {Case{"plain", nullptr}, Case{"NumLock on", "Num_Lock"}, Case{"CapsLock on", "Caps_Lock"}}) {
    SCOPED_TRACE(c.name);
    rec.clear();
    if (c.lock_key != nullptr) {
      ASSERT_TRUE(xdotool(std::string("key ") + c.lock_key));
    }
    ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
    EXPECT_EQ(rec.wait_for(2), kOnePress);
    if (c.lock_key != nullptr) {
      ASSERT_TRUE(xdotool(std::string("key ") + c.lock_key));
    }
  }
  // Without every modifier it is another combination.
  rec.clear();
  ASSERT_TRUE(xdotool("key ctrl+alt+x ctrl+alt+shift+x"));
  EXPECT_EQ(rec.wait_for(2), kOnePress);
}

// The agent may hold any key or button when the user reaches for the stop: the combination is
// still caught, and the focused window gets no plain key from it.
TEST(GlobalShortcuts, TheCombinationIsCaughtWhateverElseIsHeld) {
  X11Probe focused;
  ASSERT_TRUE(focused.connected());
  focused.focused_window_of_our_own();
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler());
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+Alt+Shift+X")).ok());
  struct Case {
    const char* name;
    const char* down;  // xdotool's words for holding it, and for letting it go
    const char* up;
  };
  const Case cases[] = {
      {"Super (Mod4)", "keydown super", "keyup super"},
      {"level-three shift (Mod5)", "keydown ISO_Level3_Shift", "keyup ISO_Level3_Shift"},
      {"Super and NumLock on", "key Num_Lock keydown super", "keyup super key Num_Lock"},
      {"button 1", "mousedown 1", "mouseup 1"},
      {"button 3 and Super", "mousedown 3 keydown super", "keyup super mouseup 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    (void)focused.key_presses_seen(XKB_KEY_x);
    ASSERT_TRUE(xdotool(c.down));
    ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
    EXPECT_EQ(rec.wait_for(2), kOnePress);
    ASSERT_TRUE(xdotool(c.up));
    EXPECT_EQ(focused.key_presses_seen(XKB_KEY_x), 0);
  }
}

TEST(GlobalShortcuts, AHeldCombinationIsOnePress) {
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler());
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+Alt+Shift+X")).ok());
  // Longer than the server's repeat delay, so the key repeats while it is held.
  ASSERT_TRUE(xdotool("keydown ctrl+alt+shift+x"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(xdotool("keyup ctrl+alt+shift+x"));
  // A second, short press afterwards marks the end of what the held one produced.
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  EXPECT_EQ(rec.wait_for(4),
            (std::vector<Seen>{kOnePress[0], kOnePress[1], kOnePress[0], kOnePress[1]}));
}

TEST(GlobalShortcuts, ACombinationAnotherProgramHoldsIsRefusedAndThePreviousStaysInForce) {
  X11Probe other;
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.grab_key(XKB_KEY_q, kModCtrl | kModAlt));
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler());
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+Alt+Shift+X")).ok());
  auto refused = shortcuts.replace(parse("Ctrl+Alt+Q"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the combination is already taken by another program");
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x"));
  EXPECT_EQ(rec.wait_for(2), kOnePress);
}

TEST(GlobalShortcuts, AReplacedShortcutNoLongerFires) {
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler());
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+Alt+Shift+X")).ok());
  ASSERT_TRUE(shortcuts.replace(parse("Super+F7")).ok());
  // The old combination first: had it still been grabbed, it would come first.
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+x super+F7"));
  EXPECT_EQ(rec.wait_for(2),
            (std::vector<Seen>{{"Super+F7", KeyState::pressed}, {"Super+F7", KeyState::released}}));
  // Released grabs are free for other programs again.
  X11Probe other;
  ASSERT_TRUE(other.connected());
  EXPECT_TRUE(other.grab_key(XKB_KEY_x, kModCtrl | kModAlt | kModShift));

  rec.clear();
  shortcuts.unregister_all();
  ASSERT_TRUE(shortcuts.replace(parse("Ctrl+F9")).ok());
  ASSERT_TRUE(xdotool("key super+F7 ctrl+F9"));
  EXPECT_EQ(rec.wait_for(2),
            (std::vector<Seen>{{"Ctrl+F9", KeyState::pressed}, {"Ctrl+F9", KeyState::released}}));
}

TEST(GlobalShortcuts, WithoutADisplayRegistrationFailsAndSaysWhy) {
  Recorder rec;
  GlobalShortcuts shortcuts(rec.handler(), ":987");
  auto r = shortcuts.replace(parse("Ctrl+Alt+Shift+X"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot connect to the X display :987");
}

}  // namespace
}  // namespace zz::platform::webhost

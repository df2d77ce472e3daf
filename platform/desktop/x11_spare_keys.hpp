// Spare keycodes, ones with no symbols in the keyboard map, that the input connection gives the
// symbols a text or a key combo needs and the layout lacks. A spare keeps its symbol after the
// call: an application decodes a key with the keymap it reads when it handles the event, which
// can be long after the event was sent.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/x11_keymap.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

using Clock = std::chrono::steady_clock;

struct SparePair {
  xcb_keysym_t lower = XCB_NO_SYMBOL;
  xcb_keysym_t upper = XCB_NO_SYMBOL;
};

// The symbols a borrowed key gets for `sym`: its lower and upper case when it has both, so
// the key types as a real one would under Shift.
SparePair cased(xcb_keysym_t sym);

// For a key of a combo: a small letter gets its capital on the Shift level, so Shift with it
// makes the capital; any other symbol sits on both levels.
SparePair key_pair(xcb_keysym_t sym);

// Which of two symbols gets the plain level: the one the text ahead uses more, as the other
// costs a Shift press each time; a capital goes on the Shift level, where a real key has it.
SparePair by_use(xcb_keysym_t a, xcb_keysym_t b, std::string_view ahead);

class SpareKeys {
 public:
  // A keycode this connection gave symbols: `lower` on the plain level and `upper` on the Shift
  // level (the same symbol twice for one without case).
  struct Spare {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t lower = XCB_NO_SYMBOL;
    xcb_keysym_t upper = XCB_NO_SYMBOL;
    Clock::time_point last_used{};
    bool held = false;  // pressed by `key` and not released yet
  };

  SpareKeys(xcb_connection_t* c, KeymapReader& keymap) : c_(c), keymap_(keymap) {}

  // The spares' keycodes with their plain-level symbols.
  std::map<xcb_keycode_t, xcb_keysym_t> ours() const;
  void forget_lost(const Keymap& map);
  Spare* spare_for(const SparePair& pair);
  Spare* typing_spare(xcb_keysym_t sym, bool with_shift);
  bool keys_to_spare(xcb_keysym_t sym, const Keymap& map, unsigned group, std::string_view ahead);
  xcb_keysym_t companion(xcb_keysym_t sym, const Keymap& map, unsigned group,
                         std::string_view ahead) const;
  // The spare at `kc` (if it is one) is no longer held, so it may take another symbol after
  // its rest; one the keyboard map took meanwhile is forgotten at the next reading.
  void let_go(xcb_keycode_t kc);
  void let_go_all();
  Clock::time_point next_reuse();
  Result<std::optional<Spare*>, std::string> claim(const SparePair& pair, const Keymap& map,
                                                   std::string_view ahead = {});
  // Every spare gets its empty row back (when the connection closes).
  void give_back();

 private:
  Spare* least_recent();
  static std::size_t next_use(const Spare& s, std::string_view ahead);
  Spare* spare_at(xcb_keycode_t kc);
  Result<void, std::string> set_keysyms(xcb_keycode_t kc, xcb_keysym_t lower, xcb_keysym_t upper);
  static std::string no_spare(xcb_keysym_t sym);

  xcb_connection_t* c_;
  KeymapReader& keymap_;
  std::vector<Spare> spares_;
};

}  // namespace zz::platform::desktop

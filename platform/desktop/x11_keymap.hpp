// The keyboard as the X server describes it: for every group, where each keysym can be typed
// without any modifier or with Shift alone, the keycodes with no symbol that are free to borrow,
// and the group in effect. Read through XKB, again only when the server says the description
// changed, or without XKB from the core mapping.
#pragma once

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/x11_util.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

inline constexpr xcb_keysym_t kShiftL = 0xffe1;
inline constexpr xcb_keysym_t kReturn = 0xff0d;
inline constexpr xcb_keysym_t kTab = 0xff09;

struct Placement {
  xcb_keycode_t keycode = 0;
  bool shift = false;  // the keysym sits on the Shift level
};

// Spare keycodes this connection gave symbols are left out of `groups` and `free`.
struct Keymap {
  std::vector<std::map<xcb_keysym_t, Placement>> groups;
  std::vector<xcb_keycode_t> free;
  std::set<xcb_keycode_t> lost;  // ours, but someone replaced the symbol (a layout change)
  unsigned group = 0;            // the effective group
  unsigned locked_group = 0;
  std::int16_t base_group = 0;

  const Placement* find(unsigned g, xcb_keysym_t sym) const {
    if (g >= groups.size()) return nullptr;
    auto it = groups[g].find(sym);
    return it == groups[g].end() ? nullptr : &it->second;
  }
};

// The keysym a typed character goes as: Return for a line break, Tab for a tab.
xcb_keysym_t typed_keysym(char32_t ch);

// The plain-level Shift key of group `g`, if it has one.
std::optional<Placement> shift_in(const Keymap& map, unsigned g);

// Where `sym` can be typed: in the group in effect when it is there, else in the first other
// group that has it (keys on the Shift level only where that group has a Shift key).
std::optional<std::pair<unsigned, Placement>> place(const Keymap& map, unsigned current,
                                                    xcb_keysym_t sym);

// The keyboard description of one connection, with what it needs to know when to read it again.
class KeymapReader {
 public:
  // `xkb`: the server's XKB is usable on `c`.
  KeymapReader(xcb_connection_t* c, bool xkb);

  // The keyboard description read afresh when the server said it changed (or, without XKB,
  // the core mapping for every operation), with the group in effect now. `ours`: the spare
  // keycodes this connection gave symbols, with their plain-level symbol.
  Result<Keymap, std::string> read(const std::map<xcb_keycode_t, xcb_keysym_t>& ours);

  // A change of one spare key's symbols by this connection, which does not make the description
  // stale.
  void note_own_change(xcb_keycode_t kc) { set_by_us_.insert(kc); }

  Result<x11::Reply<xcb_xkb_get_state_reply_t>, std::string> read_state();
  Result<void, std::string> lock_raw(unsigned lock);
  // Makes group `g` the one in effect, through the lock (no key event, so no application sees
  // a group switch key).
  Result<void, std::string> lock_group(const Keymap& map, unsigned g);

  bool xkb() const { return xkb_; }

 private:
  xcb_connection_t* c_;
  const bool xkb_;
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context_{nullptr, &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_{nullptr, &xkb_keymap_unref};
  std::int32_t device_ = -1;
  std::uint8_t xkb_event_ = 0;  // the first event code of XKB on this connection
  bool stale_ = true;
  std::set<xcb_keycode_t> set_by_us_;  // spare keys given symbols since the last reading
};

}  // namespace zz::platform::desktop

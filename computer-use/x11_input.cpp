// Synthetic input over XTest on a connection of its own. Keys are found in the server's XKB
// keyboard description, in every group: a character another group carries is typed with that
// group locked for the call; a character or key no group has is sent through a spare keycode
// (one with no symbols) that is given its symbol and keeps it. Typing clears the keyboard's lock
// state and the modifiers held through XTest for its events and puts them back after, so neither
// Caps Lock nor a held Ctrl changes the text.
#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "computer-use/x11_backend.hpp"
#include "computer-use/x11_util.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/text/utf8.hpp"
#include "tools/input_reaper.hpp"

namespace zz::computer_use {

namespace {

using Clock = std::chrono::steady_clock;

// Every key and button event reaches the server with this delay (pointer motion with none), as
// input tools do, so that applications see distinct presses.
constexpr std::uint32_t kEventDelayMs = 12;
// An application decodes a key with the keymap it reads when it handles the event, which can be
// long after the event was sent (a main loop busy for a while): a spare keycode therefore keeps
// its symbol after the call, and gets another one only when no spare is free and it has not been
// used for this long. Far beyond the stall of a busy main loop (a few hundred milliseconds), yet
// short enough that a text with more distinct foreign characters than spare keys still types
// several of them a second within the tool's time limit.
constexpr std::chrono::milliseconds kSpareReuseAfter{2000};

constexpr xcb_keysym_t kShiftL = 0xffe1;
constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr xcb_keysym_t kTab = 0xff09;

struct Placement {
  xcb_keycode_t keycode = 0;
  bool shift = false;  // the keysym sits on the Shift level
};

// The keyboard as XKB describes it now: for every group, where each keysym can be typed without
// any modifier or with Shift alone; the keycodes with no symbol that are free to borrow; and the
// group in effect. Spare keycodes this connection gave symbols are left out of both.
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

using XkbKeymapPtr = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

// Each group's levels as the server's keyboard description has them, for any number of groups:
// a level counts when it is reached with no modifier or with Shift alone. The description may
// predate this connection's own latest changes of the keys in `unread`.
Keymap build_keymap(xkb_keymap* km, const std::map<xcb_keycode_t, xcb_keysym_t>& ours,
                    const std::set<xcb_keycode_t>& unread) {
  Keymap map;
  const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(xkb_keymap_num_layouts(km), 1);
  map.groups.resize(layouts);
  const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shift_mask =
      shift_index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << shift_index;
  const xkb_keycode_t min = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(km), 8);
  const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(km), 255);
  for (xkb_keycode_t kc = min; kc <= max; ++kc) {
    const auto code = static_cast<xcb_keycode_t>(kc);
    const xkb_layout_index_t own = xkb_keymap_num_layouts_for_key(km, kc);
    const xkb_keysym_t* first = nullptr;
    const int first_count = own == 0 ? 0 : xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &first);
    if (auto mine = ours.find(code); mine != ours.end()) {
      if (unread.count(code) != 0 || (first_count >= 1 && first[0] == mine->second)) continue;
      map.lost.insert(code);
    }
    bool empty = true;
    for (xkb_layout_index_t g = 0; g < layouts && own > 0; ++g) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, g);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(km, kc, g, level, &syms) != 1) continue;
        empty = false;
        if (syms[0] == XKB_KEY_NoSymbol) continue;
        xkb_mod_mask_t masks[16];
        const std::size_t n = xkb_keymap_key_get_mods_for_level(km, kc, g, level, masks, 16);
        bool plain = false;
        bool shifted = false;
        for (std::size_t i = 0; i < n; ++i) {
          plain = plain || masks[i] == 0;
          shifted = shifted || (shift_mask != 0 && masks[i] == shift_mask);
        }
        if (!plain && !shifted) continue;
        auto [it, inserted] = map.groups[g].try_emplace(syms[0], Placement{code, !plain});
        if (!inserted && it->second.shift && plain) it->second = Placement{code, false};
      }
    }
    if (empty) map.free.push_back(code);
  }
  return map;
}

// The core keyboard mapping, for a server without XKB: column 0 is the plain level and column 1
// the Shift level of the one group this can see.
Result<Keymap, std::string> read_core_keymap(xcb_connection_t* c,
                                             const std::map<xcb_keycode_t, xcb_keysym_t>& ours) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint8_t min = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - min + 1);
  xcb_generic_error_t* error = nullptr;
  auto mapping =
      x11::take(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min, count), &error));
  if (!mapping) return zz::err("cannot read the keyboard map: " + x11::describe(c, error));
  Keymap map;
  map.groups.resize(1);
  const unsigned per = mapping->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  for (unsigned k = 0; k < count && (k + 1) * per <= static_cast<unsigned>(total); ++k) {
    const xcb_keysym_t* row = syms + k * per;
    const auto kc = static_cast<xcb_keycode_t>(min + k);
    if (auto mine = ours.find(kc); mine != ours.end()) {
      if (per > 0 && row[0] == mine->second) continue;
      map.lost.insert(kc);
    }
    bool empty = true;
    for (unsigned i = 0; i < per; ++i) empty = empty && row[i] == XCB_NO_SYMBOL;
    if (empty) {
      map.free.push_back(kc);
      continue;
    }
    if (per > 0 && row[0] != XCB_NO_SYMBOL) {
      auto [it, inserted] = map.groups[0].try_emplace(row[0], Placement{kc, false});
      if (!inserted && it->second.shift) it->second = Placement{kc, false};
    }
    if (per > 1 && row[1] != XCB_NO_SYMBOL) {
      map.groups[0].try_emplace(row[1], Placement{kc, true});
    }
  }
  return map;
}

class X11Input final : public InputConnection {
 public:
  X11Input(x11::Connection conn, bool xkb)
      : conn_(std::move(conn)), c_(conn_.get()), root_(conn_.root()), xkb_(xkb) {
    if (!xkb_) return;
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    device_ = xkb_x11_get_core_keyboard_device_id(c_);
    if (!context_ || device_ < 0) return;
    // Told of every change of the keyboard description, so it is read again only then.
    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xkb_id)) {
      xkb_event_ = ext->first_event;
    }
  }

  ~X11Input() override {
    // Keys and buttons still held through this connection are let go before it closes, and the
    // borrowed keycodes get their empty rows back.
    immediate_ = true;
    for (xcb_keycode_t kc : std::set<xcb_keycode_t>(pressed_keys_)) {
      (void)fake(XCB_KEY_RELEASE, kc);
    }
    for (std::uint8_t b : std::set<std::uint8_t>(pressed_buttons_)) {
      (void)fake(XCB_BUTTON_RELEASE, b);
    }
    for (const Spare& spare : spares_)
      (void)set_keysyms(spare.keycode, XCB_NO_SYMBOL, XCB_NO_SYMBOL);
  }

  void send_at_once(bool on) override { immediate_ = on; }

  Result<std::optional<Clock::time_point>, std::string> key(std::uint32_t keysym,
                                                            bool down) override {
    using Sent = Result<std::optional<Clock::time_point>, std::string>;
    const auto sent = [](Result<void, std::string> r) -> Sent {
      if (!r) return zz::err(std::move(r).error());
      return std::optional<Clock::time_point>();
    };
    auto map = keymap();
    if (!map) return zz::err(std::move(map).error());
    forget_lost(*map);
    if (const Placement* p = map->find(map->group, keysym); p != nullptr && !p->shift) {
      return sent(press(p->keycode, down));
    }
    // A borrowed key carries both cases as a real key does, so a held Shift makes the capital.
    const SparePair pair = key_pair(keysym);
    if (!down) {
      // Not on the keyboard and never borrowed for: nothing can be down.
      Spare* spare = held_spare_for(keysym);
      if (spare == nullptr) return std::optional<Clock::time_point>();
      spare->held = false;
      spare->last_used = Clock::now();
      return sent(press(spare->keycode, false));
    }
    Spare* spare = spare_for(pair);
    if (spare == nullptr) {
      auto claimed = claim_spare(pair, *map);
      if (!claimed) return zz::err(std::move(claimed).error());
      // Rare (a combo's key while every spare was used a moment ago): the caller waits without
      // holding the input, as typing does.
      if (!*claimed) return std::optional<Clock::time_point>(next_reuse());
      spare = **claimed;
    }
    spare->held = true;
    spare->last_used = Clock::now();
    return sent(press(spare->keycode, true));
  }

  Result<void, std::string> button(std::uint8_t b, bool down) override {
    if (auto r = fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b); !r) return r;
    if (down) {
      pressed_buttons_.insert(b);
    } else {
      pressed_buttons_.erase(b);
    }
    return {};
  }

  Result<void, std::string> motion(std::int32_t x, std::int32_t y) override {
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) {
      return zz::err(fmt::format("({}, {}) is outside the X protocol's coordinate range", x, y));
    }
    auto cookie =
        xcb_test_fake_input_checked(c_, XCB_MOTION_NOTIFY, 0, 0, root_,
                                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    return x11::check(c_, cookie);
  }

  Result<PhysicalPoint, std::string> pointer() override {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), &error);
    if (!reply) return zz::err(x11::describe(c_, error));
    const PhysicalPoint p{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
  }

  Result<TypedPart, std::string> type_text(std::string_view text,
                                           const StopCheck& stopped) override {
    auto map = keymap();
    if (!map) return zz::err(std::move(map).error());
    forget_lost(*map);
    auto cleared = clear_modifiers();
    if (!cleared) return zz::err(std::move(cleared).error());
    unsigned group = map->group;
    auto typed = type_cleared(text, *map, cleared->still_active, stopped, group);
    // Put back whatever the typing did: the user's group and lock state survive a failed or
    // stopped call too. After a stop the modifier keys stay up: the stop releases them anyway.
    Result<void, std::string> restored = {};
    if (group != map->group) restored = lock_raw(map->locked_group);
    const bool stop = typed && typed->stopped;
    auto modifiers = restore_modifiers(*cleared, !stop);
    if (!typed) return typed;
    if (!restored) return zz::err(std::move(restored).error());
    if (!modifiers) return zz::err(std::move(modifiers).error());
    return typed;
  }

 private:
  // A keycode this connection gave symbols: `lower` on the plain level and `upper` on the Shift
  // level (the same symbol twice for one without case).
  struct Spare {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t lower = XCB_NO_SYMBOL;
    xcb_keysym_t upper = XCB_NO_SYMBOL;
    Clock::time_point last_used{};
    bool held = false;  // pressed by `key` and not released yet
  };
  struct SparePair {
    xcb_keysym_t lower = XCB_NO_SYMBOL;
    xcb_keysym_t upper = XCB_NO_SYMBOL;
  };

  // What typing cleared and puts back after.
  struct ClearedModifiers {
    std::uint8_t locked = 0;              // lock modifiers (Caps Lock, Num Lock...) as they were
    std::vector<xcb_keycode_t> released;  // modifier keys held through XTest, let go
    bool still_active = false;            // modifiers that cannot be cleared (held physically)
  };

  // The symbols a borrowed key gets for `sym`: its lower and upper case when it has both, so
  // the key types as a real one would under Shift.
  static SparePair cased(xcb_keysym_t sym) {
    const xcb_keysym_t lower = xkb_keysym_to_lower(sym);
    const xcb_keysym_t upper = xkb_keysym_to_upper(lower);
    if (lower != upper && (sym == lower || sym == upper)) return SparePair{lower, upper};
    return SparePair{sym, sym};
  }

  // For a key of a combo: a small letter gets its capital on the Shift level, so Shift with it
  // makes the capital; any other symbol sits on both levels.
  static SparePair key_pair(xcb_keysym_t sym) {
    const xcb_keysym_t lower = xkb_keysym_to_lower(sym);
    const xcb_keysym_t upper = xkb_keysym_to_upper(sym);
    if (lower == sym && upper != sym) return SparePair{lower, upper};
    return SparePair{sym, sym};
  }

  static std::optional<Placement> shift_in(const Keymap& map, unsigned g) {
    const Placement* p = map.find(g, kShiftL);
    if (p == nullptr || p->shift) return std::nullopt;
    return *p;
  }

  // Where `sym` can be typed: in the group in effect when it is there, else in the first other
  // group that has it (keys on the Shift level only where that group has a Shift key).
  static std::optional<std::pair<unsigned, Placement>> place(const Keymap& map, unsigned current,
                                                             xcb_keysym_t sym) {
    const auto usable = [&](unsigned g) -> std::optional<std::pair<unsigned, Placement>> {
      const Placement* p = map.find(g, sym);
      if (p == nullptr || (p->shift && !shift_in(map, g))) return std::nullopt;
      return std::make_pair(g, *p);
    };
    if (auto here = usable(current)) return here;
    for (unsigned g = 0; g < map.groups.size(); ++g) {
      if (g == current) continue;
      if (auto there = usable(g)) return there;
    }
    return std::nullopt;
  }

  // Presses `p` (with Shift when its level needs it); a stop seen after the Shift went down
  // lets it go at once and presses nothing more.
  Result<bool, std::string> tap_placed(const Placement& p, std::optional<Placement> shift_key,
                                       const StopCheck& stopped) {
    if (!p.shift) {
      if (auto r = tap(p.keycode); !r) return zz::err(std::move(r).error());
      return true;
    }
    if (auto r = press(shift_key->keycode, true); !r) return zz::err(std::move(r).error());
    if (stopped()) {
      immediate_ = true;
      auto up = press(shift_key->keycode, false);
      immediate_ = false;
      if (!up) return zz::err(std::move(up).error());
      return false;
    }
    auto r = tap(p.keycode);
    auto up = press(shift_key->keycode, false);
    if (!r) return zz::err(std::move(r).error());
    if (!up) return zz::err(std::move(up).error());
    return true;
  }

  Result<TypedPart, std::string> type_cleared(std::string_view text, const Keymap& map,
                                              bool modifiers_active, const StopCheck& stopped,
                                              unsigned& group) {
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t at = i;
      // Checked before every key goes down, so a stop ends the typing within one key event.
      if (stopped()) return TypedPart{at, {}, true};
      const char32_t ch = platform::text::decode_at(text, i);
      xcb_keysym_t sym;
      if (ch == U'\n' || ch == U'\r') {
        sym = kReturn;
      } else if (ch == U'\t') {
        sym = kTab;
      } else {
        sym = char_keysym(static_cast<std::uint32_t>(ch));
      }
      // Keys of the layout are used only while no modifier is in effect, which would change
      // what they type; a symbol another group carries switches the group for the call.
      if (!modifiers_active) {
        if (auto placed = place(map, group, sym)) {
          if (placed->first != group) {
            if (auto r = lock_group(map, placed->first); !r) return zz::err(std::move(r).error());
            group = placed->first;
          }
          auto r = tap_placed(placed->second, shift_in(map, group), stopped);
          if (!r) return zz::err(std::move(r).error());
          if (!*r) return TypedPart{at, {}, true};
          continue;
        }
      }
      // Every symbol the layout lacks goes through a spare keycode. While the free keys hold
      // every symbol the text ahead needs, each gets a key of its own; after that a key taken
      // gets a second symbol the text ahead needs on its Shift level, so each key that has
      // rested brings two and fewer characters wait for one.
      const std::optional<Placement> shift_key =
          modifiers_active ? std::nullopt : shift_in(map, group);
      Spare* spare = typing_spare(sym, shift_key.has_value());
      if (spare == nullptr) {
        const std::string_view ahead = text.substr(i);
        const SparePair wanted = !shift_key || keys_to_spare(sym, map, group, ahead)
                                     ? SparePair{sym, sym}
                                     : by_use(sym, companion(sym, map, group, ahead), ahead);
        auto claimed = claim_spare(wanted, map, ahead);
        if (!claimed) return zz::err(std::move(claimed).error());
        // Every spare may still be needed by an application that reads late: the caller
        // waits without holding the input and goes on from this character.
        if (!*claimed) return TypedPart{at, next_reuse(), false};
        spare = **claimed;
      }
      spare->last_used = Clock::now();
      const bool upper = sym != spare->lower;
      auto r = tap_placed(Placement{spare->keycode, upper}, shift_key, stopped);
      spare->last_used = Clock::now();
      if (!r) return zz::err(std::move(r).error());
      if (!*r) return TypedPart{at, {}, true};
    }
    return TypedPart{text.size(), {}, false};
  }

  // The keyboard description read afresh when the server said it changed (or, without XKB,
  // the core mapping for every operation), with the group in effect now.
  Result<Keymap, std::string> keymap() {
    if (!xkb_ || !context_ || device_ < 0) return read_core_keymap(c_, ours());
    // The change of one spare key's symbols is this connection's own, which the spares keep
    // track of themselves: only other changes make the description stale.
    const auto own = [&](unsigned first, unsigned count) {
      return count == 1 && set_by_us_.count(static_cast<xcb_keycode_t>(first)) != 0;
    };
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) {
        const auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(e);
        if (m->request != XCB_MAPPING_KEYBOARD || !own(m->first_keycode, m->count)) stale_ = true;
      } else if (type == xkb_event_) {
        const auto* m = reinterpret_cast<xcb_xkb_map_notify_event_t*>(e);
        if (m->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
          stale_ = true;
        } else if (m->xkbType == XCB_XKB_MAP_NOTIFY && !own(m->firstKeySym, m->nKeySyms)) {
          stale_ = true;
        }
      }
      std::free(e);
    }
    if (stale_ || !keymap_) {
      set_by_us_.clear();
      keymap_.reset(
          xkb_x11_keymap_new_from_device(context_.get(), c_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (!keymap_) return zz::err(std::string("cannot read the keyboard map"));
      stale_ = false;
    }
    Keymap map = build_keymap(keymap_.get(), ours(), set_by_us_);
    auto state = read_state();
    if (!state) return zz::err(std::move(state).error());
    map.group = (*state)->group;
    map.locked_group = (*state)->lockedGroup;
    map.base_group = static_cast<std::int16_t>((*state)->baseGroup);
    if (map.group >= map.groups.size()) map.group = 0;
    return map;
  }

  Result<void, std::string> lock_raw(unsigned lock) {
    return x11::check(c_,
                      xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                                       static_cast<std::uint8_t>(lock), 0, 0, 0));
  }

  // Makes group `g` the one in effect, through the lock (no key event, so no application sees
  // a group switch key).
  Result<void, std::string> lock_group(const Keymap& map, unsigned g) {
    const int n = static_cast<int>(map.groups.size());
    return lock_raw(static_cast<unsigned>(((static_cast<int>(g) - map.base_group) % n + n) % n));
  }

  std::map<xcb_keycode_t, xcb_keysym_t> ours() const {
    std::map<xcb_keycode_t, xcb_keysym_t> out;
    for (const Spare& s : spares_) out.emplace(s.keycode, s.lower);
    return out;
  }

  // A held spare is kept until its release, which must find its keycode.
  void forget_lost(const Keymap& map) {
    std::erase_if(spares_,
                  [&](const Spare& s) { return !s.held && map.lost.count(s.keycode) != 0; });
  }

  Spare* spare_for(const SparePair& pair) {
    for (Spare& s : spares_) {
      if (s.lower == pair.lower && s.upper == pair.upper) return &s;
    }
    return nullptr;
  }

  // A spare that types `sym` now: on its plain level, or on its Shift level when Shift can be
  // pressed; with modifiers that cannot be cleared, only one that has `sym` on both levels.
  Spare* typing_spare(xcb_keysym_t sym, bool with_shift) {
    for (Spare& s : spares_) {
      if (s.held) continue;
      if (with_shift ? (s.lower == sym || s.upper == sym) : (s.lower == sym && s.upper == sym)) {
        return &s;
      }
    }
    return nullptr;
  }

  static xcb_keysym_t typed_keysym(char32_t ch) {
    if (ch == U'\n' || ch == U'\r') return kReturn;
    if (ch == U'\t') return kTab;
    return char_keysym(static_cast<std::uint32_t>(ch));
  }

  // Whether the free keys left after one for `sym` hold every other symbol the text ahead
  // needs that nothing carries yet: then each gets a key of its own, typed without Shift.
  bool keys_to_spare(xcb_keysym_t sym, const Keymap& map, unsigned group, std::string_view ahead) {
    std::size_t free = 0;
    for (xcb_keycode_t kc : map.free) free += spare_at(kc) == nullptr ? 1 : 0;
    if (free == 0) return false;
    std::set<xcb_keysym_t> needed;
    std::size_t i = 0;
    for (int looked = 0; i < ahead.size() && looked < 1000; ++looked) {
      const xcb_keysym_t next = typed_keysym(platform::text::decode_at(ahead, i));
      if (next == sym || needed.count(next) != 0 || place(map, group, next)) continue;
      const bool carried = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) {
        return s.lower == next || s.upper == next;
      });
      if (!carried) needed.insert(next);
      if (needed.size() >= free) return false;
    }
    return true;
  }

  // The Shift level's symbol for a spare taken for `sym`: of the symbols the text ahead needs
  // that neither the layout nor a spare carries, a capital (Shift is pressed for it anyway) or
  // else the one used least, so few characters pay for a Shift press; with none, the other
  // case of `sym`.
  xcb_keysym_t companion(xcb_keysym_t sym, const Keymap& map, unsigned group,
                         std::string_view ahead) const {
    std::map<xcb_keysym_t, long> uses;
    std::vector<xcb_keysym_t> order;
    std::size_t i = 0;
    for (int looked = 0; i < ahead.size() && looked < 1000; ++looked) {
      const xcb_keysym_t next = typed_keysym(platform::text::decode_at(ahead, i));
      if (next == sym) continue;
      if (auto it = uses.find(next); it != uses.end()) {
        ++it->second;
        continue;
      }
      if (place(map, group, next)) continue;
      const bool carried = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) {
        return s.lower == next || s.upper == next;
      });
      if (carried) continue;
      uses.emplace(next, 1);
      order.push_back(next);
    }
    const auto cost = [&](xcb_keysym_t k) { return xkb_keysym_to_lower(k) != k ? -1L : uses[k]; };
    xcb_keysym_t best = XCB_NO_SYMBOL;
    for (xcb_keysym_t k : order) {
      if (best == XCB_NO_SYMBOL || cost(k) < cost(best)) best = k;
    }
    if (best != XCB_NO_SYMBOL) return best;
    const SparePair pair = cased(sym);
    return pair.lower == sym ? pair.upper : pair.lower;
  }

  // Which of two symbols gets the plain level: the one the text ahead uses more, as the other
  // costs a Shift press each time; a capital goes on the Shift level, where a real key has it.
  static SparePair by_use(xcb_keysym_t a, xcb_keysym_t b, std::string_view ahead) {
    if (a == b) return SparePair{a, b};
    const auto score = [&](xcb_keysym_t sym) -> long {
      if (xkb_keysym_to_lower(sym) != sym) return -1;
      long n = 0;
      std::size_t i = 0;
      for (int looked = 0; i < ahead.size() && looked < 1000; ++looked) {
        if (typed_keysym(platform::text::decode_at(ahead, i)) == sym) ++n;
      }
      return n;
    };
    return score(b) > score(a) ? SparePair{b, a} : SparePair{a, b};
  }

  Spare* held_spare_for(xcb_keysym_t sym) {
    for (Spare& s : spares_) {
      if (s.held && (s.lower == sym || s.upper == sym)) return &s;
    }
    return nullptr;
  }

  // The least recently used spare that is not held, the next to take a new symbol.
  Spare* least_recent() {
    Spare* oldest = nullptr;
    for (Spare& s : spares_) {
      if (!s.held && (oldest == nullptr || s.last_used < oldest->last_used)) oldest = &s;
    }
    return oldest;
  }

  // When least_recent() may take a new symbol.
  Clock::time_point next_reuse() {
    const Spare* oldest = least_recent();
    return oldest != nullptr ? oldest->last_used + kSpareReuseAfter : Clock::now();
  }

  // Where the text ahead next needs the symbols of `s` (in characters), or SIZE_MAX.
  static std::size_t next_use(const Spare& s, std::string_view ahead) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < ahead.size(); ++n) {
      const auto sym = static_cast<xcb_keysym_t>(
          char_keysym(static_cast<std::uint32_t>(platform::text::decode_at(ahead, i))));
      if (sym == s.lower || sym == s.upper) return n;
    }
    return SIZE_MAX;
  }

  // A keycode for `pair`: a free one, else, of the spares that have rested long enough, the one
  // the text `ahead` needs last (the least recently used among equals); none yet when every
  // spare was used too recently.
  Result<std::optional<Spare*>, std::string> claim_spare(const SparePair& pair, const Keymap& map,
                                                         std::string_view ahead = {}) {
    for (xcb_keycode_t kc : map.free) {
      if (spare_at(kc) != nullptr) continue;
      if (auto r = set_keysyms(kc, pair.lower, pair.upper); !r)
        return zz::err(std::move(r).error());
      spares_.push_back(Spare{kc, pair.lower, pair.upper, Clock::now(), false});
      return std::optional<Spare*>(&spares_.back());
    }
    if (least_recent() == nullptr) return zz::err(no_spare(pair.lower));
    const auto now = Clock::now();
    Spare* chosen = nullptr;
    std::size_t chosen_next = 0;
    for (Spare& s : spares_) {
      if (s.held || now - s.last_used < kSpareReuseAfter) continue;
      const std::size_t next = next_use(s, ahead);
      if (chosen == nullptr || next > chosen_next ||
          (next == chosen_next && s.last_used < chosen->last_used)) {
        chosen = &s;
        chosen_next = next;
      }
    }
    if (chosen == nullptr) return std::optional<Spare*>();
    if (auto r = set_keysyms(chosen->keycode, pair.lower, pair.upper); !r) {
      return zz::err(std::move(r).error());
    }
    chosen->lower = pair.lower;
    chosen->upper = pair.upper;
    chosen->last_used = now;
    return std::optional<Spare*>(chosen);
  }

  Spare* spare_at(xcb_keycode_t kc) {
    for (Spare& s : spares_) {
      if (s.keycode == kc) return &s;
    }
    return nullptr;
  }

  // Lock modifiers go off through XKB (no key events, so no application sees a Caps Lock
  // press), and so does a latched group; modifier keys held through XTest are released.
  // Modifiers held on a real keyboard cannot be undone by XTest: they are reported, and typing
  // then avoids the layout's keys.
  Result<ClearedModifiers, std::string> clear_modifiers() {
    ClearedModifiers out;
    if (!xkb_) {
      auto pointer = x11::take(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
      // Num Lock (Mod2) changes only the keypad; every other modifier changes what keys type.
      out.still_active = pointer && (pointer->mask & 0xff & ~XCB_MOD_MASK_2) != 0;
      return out;
    }
    auto read = read_state();
    if (!read) return zz::err(std::move(read).error());
    const auto& state = *read;
    out.locked = state->lockedMods;
    if (state->lockedMods != 0 || state->latchedMods != 0 || state->latchedGroup != 0) {
      // A latched modifier would apply to the first typed key: it is dropped, not restored.
      auto r = x11::check(c_, xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0xff, 0,
                                                               0, 0, 0xff, 1, 0));
      if (!r) return zz::err(std::move(r).error());
    }
    if (state->baseMods != 0) {
      auto released = release_modifier_keys(state->baseMods);
      if (!released) {
        (void)restore_modifiers(out, true);
        return zz::err(std::move(released).error());
      }
      out.released = std::move(released).value();
    }
    auto after = read_state();
    if (!after) {
      (void)restore_modifiers(out, true);
      return zz::err(std::move(after).error());
    }
    out.still_active = (*after)->mods != 0;
    return out;
  }

  Result<void, std::string> restore_modifiers(const ClearedModifiers& cleared, bool press_again) {
    Result<void, std::string> first = {};
    for (xcb_keycode_t kc : press_again ? cleared.released : std::vector<xcb_keycode_t>()) {
      if (auto r = fake(XCB_KEY_PRESS, kc); !r && first) first = std::move(r);
    }
    if (cleared.locked != 0) {
      auto r = x11::check(c_, xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0xff,
                                                               cleared.locked, 0, 0, 0, 0, 0));
      if (!r && first) first = std::move(r);
    }
    return first;
  }

  Result<x11::Reply<xcb_xkb_get_state_reply_t>, std::string> read_state() {
    xcb_generic_error_t* error = nullptr;
    auto state = x11::take(
        xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), &error));
    if (!state) return zz::err("cannot read the keyboard state: " + x11::describe(c_, error));
    return state;
  }

  // Releases the down keys bound to the modifiers of `mods`; the ones that went up (those held
  // through XTest) are the ones to press again after.
  Result<std::vector<xcb_keycode_t>, std::string> release_modifier_keys(std::uint8_t mods) {
    xcb_generic_error_t* error = nullptr;
    auto modmap =
        x11::take(xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), &error));
    if (!modmap) return zz::err(x11::describe(c_, error));
    auto down = keys_down();
    if (!down) return zz::err(std::move(down).error());
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modmap.get());
    const unsigned per = modmap->keycodes_per_modifier;
    std::vector<xcb_keycode_t> tried;
    for (unsigned m = 0; m < 8; ++m) {
      if ((mods & (1u << m)) == 0) continue;
      for (unsigned i = 0; i < per; ++i) {
        const xcb_keycode_t kc = codes[m * per + i];
        if (kc == 0 || !is_down(*down, kc) || std::count(tried.begin(), tried.end(), kc)) continue;
        if (auto r = fake(XCB_KEY_RELEASE, kc); !r) return zz::err(std::move(r).error());
        tried.push_back(kc);
      }
    }
    auto after = keys_down();
    if (!after) return zz::err(std::move(after).error());
    std::vector<xcb_keycode_t> released;
    for (xcb_keycode_t kc : tried) {
      if (!is_down(*after, kc)) released.push_back(kc);
    }
    return released;
  }

  Result<std::array<std::uint8_t, 32>, std::string> keys_down() {
    xcb_generic_error_t* error = nullptr;
    auto keys = x11::take(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), &error));
    if (!keys) return zz::err(x11::describe(c_, error));
    std::array<std::uint8_t, 32> out{};
    std::copy(std::begin(keys->keys), std::end(keys->keys), out.begin());
    return out;
  }

  static bool is_down(const std::array<std::uint8_t, 32>& keys, xcb_keycode_t kc) {
    return (keys[kc / 8] & (1u << (kc % 8))) != 0;
  }

  static std::string no_spare(xcb_keysym_t sym) {
    return fmt::format("the keyboard map has no free key for keysym 0x{:x}", sym);
  }

  Result<void, std::string> fake(std::uint8_t type, std::uint8_t detail) {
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

  static void note_held(std::uint8_t type, std::uint8_t detail, bool before) {
    auto& reaper = tools::InputReaper::instance();
    if (before && type == XCB_KEY_PRESS) reaper.key(detail, true);
    if (before && type == XCB_BUTTON_PRESS) reaper.button(detail, true);
    if (!before && type == XCB_KEY_RELEASE) reaper.key(detail, false);
    if (!before && type == XCB_BUTTON_RELEASE) reaper.button(detail, false);
  }

  Result<void, std::string> press(xcb_keycode_t kc, bool down) {
    if (auto r = fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc); !r) return r;
    if (down) {
      pressed_keys_.insert(kc);
    } else {
      pressed_keys_.erase(kc);
    }
    return {};
  }

  Result<void, std::string> tap(xcb_keycode_t kc) {
    if (auto r = press(kc, true); !r) return r;
    return press(kc, false);
  }

  Result<void, std::string> set_keysyms(xcb_keycode_t kc, xcb_keysym_t lower, xcb_keysym_t upper) {
    set_by_us_.insert(kc);
    const xcb_keysym_t syms[2] = {lower, upper};
    auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, kc, 2, syms);
    return x11::check(c_, cookie);
  }

  x11::Connection conn_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  const bool xkb_;  // the server's XKB is usable on this connection
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context_{nullptr, &xkb_context_unref};
  XkbKeymapPtr keymap_{nullptr, &xkb_keymap_unref};
  std::int32_t device_ = -1;
  std::uint8_t xkb_event_ = 0;  // the first event code of XKB on this connection
  bool stale_ = true;
  std::set<xcb_keycode_t> set_by_us_;  // spare keys given symbols since the last reading
  bool immediate_ = false;             // events go without the delay
  std::set<xcb_keycode_t> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
  std::vector<Spare> spares_;
};

}  // namespace

Result<void, std::string> release_x11_input(const std::vector<std::uint8_t>& keycodes,
                                            const std::vector<std::uint8_t>& buttons) {
  auto conn = x11::connect();
  if (!conn) return zz::err(std::move(conn).error());
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) return zz::err(std::string("the X server has no XTest extension"));
  std::vector<xcb_void_cookie_t> sent;
  for (std::uint8_t b : buttons) {
    sent.push_back(xcb_test_fake_input_checked(c, XCB_BUTTON_RELEASE, b, 0, XCB_NONE, 0, 0, 0));
  }
  for (std::uint8_t kc : keycodes) {
    sent.push_back(xcb_test_fake_input_checked(c, XCB_KEY_RELEASE, kc, 0, XCB_NONE, 0, 0, 0));
  }
  Result<void, std::string> out = {};
  for (auto cookie : sent) {
    if (auto r = x11::check(c, cookie); !r && out) out = std::move(r);
  }
  return out;
}

Result<std::unique_ptr<InputConnection>, std::string> open_x11_input() {
  auto conn = x11::connect();
  if (!conn) return zz::err(std::move(conn).error());
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) return zz::err(std::string("the X server has no XTest extension"));
  // Without XKB the lock state cannot be cleared; typing then falls back to spare keycodes.
  auto xkb = x11::take(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  const bool has_xkb = xkb != nullptr && xkb->supported;
  return std::unique_ptr<InputConnection>(
      std::make_unique<X11Input>(std::move(conn).value(), has_xkb));
}

}  // namespace zz::computer_use

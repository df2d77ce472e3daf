// Synthetic input over XTest on a connection of its own. Keys are found in the current core
// keyboard mapping; a character or key the keymap lacks is sent through a spare keycode (one with
// no symbols) that is given its symbol and keeps it. Typing clears the keyboard's lock state and
// the modifiers held through XTest for its events and puts them back after, so neither Caps Lock
// nor a held Ctrl changes the text.
#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "computer-use/x11_backend.hpp"
#include "computer-use/x11_util.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/text/utf8.hpp"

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

// The keymap of the core keyboard as it is now: where each keysym can be typed without any
// modifier or with Shift alone, and the keycodes with no symbol that are free to borrow.
// Spare keycodes this connection gave a symbol are left out of both.
struct Keymap {
  std::map<xcb_keysym_t, Placement> placements;
  std::vector<xcb_keycode_t> free;
  std::set<xcb_keycode_t> lost;  // ours, but someone replaced the symbol (a layout change)
};

// The core keyboard mapping, read afresh for every operation so a layout switch is seen: for the
// keyboard group in effect, column 0 is the plain level and column 1 the Shift level.
Result<Keymap, std::string> read_keymap(xcb_connection_t* c, xcb_window_t root,
                                        const std::map<xcb_keycode_t, xcb_keysym_t>& ours) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint8_t min = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - min + 1);
  auto mapping_cookie = xcb_get_keyboard_mapping(c, min, count);
  auto pointer_cookie = xcb_query_pointer(c, root);
  xcb_generic_error_t* error = nullptr;
  auto mapping = x11::take(xcb_get_keyboard_mapping_reply(c, mapping_cookie, &error));
  auto pointer = x11::take(xcb_query_pointer_reply(c, pointer_cookie, nullptr));
  if (!mapping) return zz::err("cannot read the keyboard map: " + x11::describe(c, error));
  Keymap map;
  const std::uint16_t mask = pointer ? pointer->mask : 0;
  const unsigned group = (mask >> 13) & 3u;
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
    const unsigned base = per >= 2 * group + 2 ? 2 * group : 0;
    if (base < per && row[base] != XCB_NO_SYMBOL) {
      auto [it, inserted] = map.placements.try_emplace(row[base], Placement{kc, false});
      if (!inserted && it->second.shift) it->second = Placement{kc, false};
    }
    if (base + 1 < per && row[base + 1] != XCB_NO_SYMBOL) {
      map.placements.try_emplace(row[base + 1], Placement{kc, true});
    }
  }
  return map;
}

class X11Input final : public InputConnection {
 public:
  X11Input(x11::Connection conn, bool xkb)
      : conn_(std::move(conn)), c_(conn_.get()), root_(conn_.root()), xkb_(xkb) {}

  ~X11Input() override {
    // Keys and buttons still held through this connection are let go before it closes, and the
    // borrowed keycodes get their empty rows back.
    for (xcb_keycode_t kc : std::set<xcb_keycode_t>(pressed_keys_)) {
      (void)fake(XCB_KEY_RELEASE, kc);
    }
    for (std::uint8_t b : std::set<std::uint8_t>(pressed_buttons_)) {
      (void)fake(XCB_BUTTON_RELEASE, b);
    }
    for (const Spare& spare : spares_) (void)set_keysym(spare.keycode, XCB_NO_SYMBOL);
  }

  Result<std::optional<Clock::time_point>, std::string> key(std::uint32_t keysym,
                                                            bool down) override {
    using Sent = Result<std::optional<Clock::time_point>, std::string>;
    const auto sent = [](Result<void, std::string> r) -> Sent {
      if (!r) return zz::err(std::move(r).error());
      return std::optional<Clock::time_point>();
    };
    auto map = read_keymap(c_, root_, ours());
    if (!map) return zz::err(std::move(map).error());
    forget_lost(*map);
    if (auto it = map->placements.find(keysym); it != map->placements.end() && !it->second.shift) {
      return sent(press(it->second.keycode, down));
    }
    Spare* spare = spare_for(keysym);
    if (!down) {
      // Not on the keyboard and never borrowed for: nothing can be down.
      if (spare == nullptr) return std::optional<Clock::time_point>();
      spare->held = false;
      spare->last_used = Clock::now();
      return sent(press(spare->keycode, false));
    }
    if (spare == nullptr) {
      auto claimed = claim_spare(keysym, *map);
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

  Result<TypedPart, std::string> type_text(std::string_view text) override {
    auto map = read_keymap(c_, root_, ours());
    if (!map) return zz::err(std::move(map).error());
    forget_lost(*map);
    auto cleared = clear_modifiers();
    if (!cleared) return zz::err(std::move(cleared).error());
    auto typed = type_cleared(text, *map, cleared->still_active);
    // Put back whatever the typing did: the user's lock state survives a failed call too.
    auto restored = restore_modifiers(*cleared);
    if (!typed) return typed;
    if (!restored) return zz::err(std::move(restored).error());
    return typed;
  }

 private:
  // A keycode this connection gave a symbol.
  struct Spare {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t keysym = XCB_NO_SYMBOL;
    Clock::time_point last_used{};
    bool held = false;  // pressed by `key` and not released yet
  };

  // What typing cleared and puts back after.
  struct ClearedModifiers {
    std::uint8_t locked = 0;              // lock modifiers (Caps Lock, Num Lock...) as they were
    std::vector<xcb_keycode_t> released;  // modifier keys held through XTest, let go
    bool still_active = false;            // modifiers that cannot be cleared (held physically)
  };

  Result<TypedPart, std::string> type_cleared(std::string_view text, const Keymap& map,
                                              bool modifiers_active) {
    const std::optional<Placement> shift_key = [&]() -> std::optional<Placement> {
      auto it = map.placements.find(kShiftL);
      if (it == map.placements.end() || it->second.shift) return std::nullopt;
      return it->second;
    }();
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t at = i;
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
      // what they type; otherwise, and for every symbol the layout lacks, a spare keycode.
      if (!modifiers_active) {
        if (auto it = map.placements.find(sym); it != map.placements.end()) {
          const Placement& p = it->second;
          if (!p.shift) {
            if (auto r = tap(p.keycode); !r) return zz::err(std::move(r).error());
            continue;
          }
          if (shift_key) {
            if (auto r = press(shift_key->keycode, true); !r) return zz::err(std::move(r).error());
            auto r = tap(p.keycode);
            auto up = press(shift_key->keycode, false);
            if (!r) return zz::err(std::move(r).error());
            if (!up) return zz::err(std::move(up).error());
            continue;
          }
        }
      }
      Spare* spare = spare_for(sym);
      if (spare == nullptr) {
        auto claimed = claim_spare(sym, map);
        if (!claimed) return zz::err(std::move(claimed).error());
        // Every spare may still be needed by an application that reads late: the caller
        // waits without holding the input and goes on from this character.
        if (!*claimed) return TypedPart{at, next_reuse()};
        spare = **claimed;
      }
      spare->last_used = Clock::now();
      if (auto r = tap(spare->keycode); !r) return zz::err(std::move(r).error());
      spare->last_used = Clock::now();
    }
    return TypedPart{text.size(), {}};
  }

  std::map<xcb_keycode_t, xcb_keysym_t> ours() const {
    std::map<xcb_keycode_t, xcb_keysym_t> out;
    for (const Spare& s : spares_) out.emplace(s.keycode, s.keysym);
    return out;
  }

  // A held spare is kept until its release, which must find its keycode.
  void forget_lost(const Keymap& map) {
    std::erase_if(spares_,
                  [&](const Spare& s) { return !s.held && map.lost.count(s.keycode) != 0; });
  }

  Spare* spare_for(xcb_keysym_t sym) {
    for (Spare& s : spares_) {
      if (s.keysym == sym) return &s;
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

  // A keycode for `sym`: a free one, else the least recently used spare that has rested long
  // enough; none yet when every spare was used too recently.
  Result<std::optional<Spare*>, std::string> claim_spare(xcb_keysym_t sym, const Keymap& map) {
    for (xcb_keycode_t kc : map.free) {
      if (spare_at(kc) != nullptr) continue;
      if (auto r = set_keysym(kc, sym); !r) return zz::err(std::move(r).error());
      spares_.push_back(Spare{kc, sym, Clock::now(), false});
      return std::optional<Spare*>(&spares_.back());
    }
    Spare* oldest = least_recent();
    if (oldest == nullptr) return zz::err(no_spare(sym));
    if (Clock::now() - oldest->last_used < kSpareReuseAfter) return std::optional<Spare*>();
    if (auto r = set_keysym(oldest->keycode, sym); !r) return zz::err(std::move(r).error());
    oldest->keysym = sym;
    oldest->last_used = Clock::now();
    return std::optional<Spare*>(oldest);
  }

  Spare* spare_at(xcb_keycode_t kc) {
    for (Spare& s : spares_) {
      if (s.keycode == kc) return &s;
    }
    return nullptr;
  }

  // Lock modifiers go off through XKB (no key events, so no application sees a Caps Lock
  // press); modifier keys held through XTest are released. Modifiers held on a real keyboard
  // cannot be undone by XTest: they are reported, and typing then avoids the layout's keys.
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
    if (state->lockedMods != 0 || state->latchedMods != 0) {
      // A latched modifier would apply to the first typed key: it is dropped, not restored.
      auto r = x11::check(c_, xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0xff, 0,
                                                               0, 0, 0xff, 0, 0));
      if (!r) return zz::err(std::move(r).error());
    }
    if (state->baseMods != 0) {
      auto released = release_modifier_keys(state->baseMods);
      if (!released) {
        (void)restore_modifiers(out);
        return zz::err(std::move(released).error());
      }
      out.released = std::move(released).value();
    }
    auto after = read_state();
    if (!after) {
      (void)restore_modifiers(out);
      return zz::err(std::move(after).error());
    }
    out.still_active = (*after)->mods != 0;
    return out;
  }

  Result<void, std::string> restore_modifiers(const ClearedModifiers& cleared) {
    Result<void, std::string> first = {};
    for (xcb_keycode_t kc : cleared.released) {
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
    auto cookie = xcb_test_fake_input_checked(c_, type, detail, kEventDelayMs, XCB_NONE, 0, 0, 0);
    return x11::check(c_, cookie);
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

  // Both columns carry the symbol, so Shift cannot change what the key types.
  Result<void, std::string> set_keysym(xcb_keycode_t kc, xcb_keysym_t sym) {
    const xcb_keysym_t syms[2] = {sym, sym};
    auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, kc, 2, syms);
    return x11::check(c_, cookie);
  }

  x11::Connection conn_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  const bool xkb_;  // the server's XKB is usable on this connection
  std::set<xcb_keycode_t> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
  std::vector<Spare> spares_;
};

}  // namespace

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

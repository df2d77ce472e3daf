/*
 * Turns the server's keyboard description into a lookup from keysym to keycode and level, one
 * table per group, along with the keycodes free to borrow and those of ours that were overwritten.
 * KeymapReader::read drains the connection's pending events, recompiles the cached XKB description
 * only if one of them made it stale, rebuilds the lookup and then adds the group state the server
 * reports at that moment. When XKB cannot be used, the same structure is filled from the core
 * mapping with a single group. The typing code asks place for a position in that result and calls
 * lock_group when the position lies in another group.
 */
#include "platform/desktop/x11_keymap.hpp"

#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <cstdlib>

#include "platform/desktop/keys.hpp"

namespace zz::platform::desktop {

namespace {

// Each group's levels as the server's keyboard description has them, for any number of groups:
// a level counts when it is reached with no modifier or with Shift alone. The description may
// predate this connection's own latest changes of the keys in `unread`.
Keymap build_keymap(xkb_keymap* km, const std::map<xcb_keycode_t, xcb_keysym_t>& ours,
                    const std::set<xcb_keycode_t>& unread) {
  Keymap map;
  // At least one group exists even for a description without layouts, so group 0 can be indexed
  // and lock_group never divides by zero.
  const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(xkb_keymap_num_layouts(km), 1);
  map.groups.resize(layouts);
  const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shift_mask =
      shift_index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << shift_index;
  // X keycodes lie in 8 to 255; the clamp also keeps the narrowing cast to xcb_keycode_t below
  // lossless.
  const xkb_keycode_t min = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(km), 8);
  const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(km), 255);
  for (xkb_keycode_t kc = min; kc <= max; ++kc) {
    const auto code = static_cast<xcb_keycode_t>(kc);
    const xkb_layout_index_t own = xkb_keymap_num_layouts_for_key(km, kc);
    const xkb_keysym_t* first = nullptr;
    const int first_count = own == 0 ? 0 : xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &first);
    // A key of ours is skipped while its plain symbol is still the one we gave it, or while the
    // description is older than our change and proves nothing. Otherwise it is reported as lost
    // and then indexed like any other key, so it can be found by symbol or land in the free list
    // again.
    if (auto mine = ours.find(code); mine != ours.end()) {
      if (unread.count(code) != 0 || (first_count >= 1 && first[0] == mine->second)) continue;
      map.lost.insert(code);
    }
    bool empty = true;
    for (xkb_layout_index_t g = 0; g < layouts && own > 0; ++g) {
      // xkbcommon brings a group beyond the key's own count back into range, so a key with one
      // layout is entered in every group's table.
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, g);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(km, kc, g, level, &syms) != 1) continue;
        empty = false;
        if (syms[0] == XKB_KEY_NoSymbol) continue;
        xkb_mod_mask_t masks[16];
        // A level can be reached by several modifier combinations. With Shift at index 0 the Shift
        // mask is 1: masks {1, 2} make the level shifted, {0, 3} make it plain, and {4} alone
        // leaves it out, since typing can only press Shift.
        const std::size_t n = xkb_keymap_key_get_mods_for_level(km, kc, g, level, masks, 16);
        bool plain = false;
        bool shifted = false;
        for (std::size_t i = 0; i < n; ++i) {
          plain = plain || masks[i] == 0;
          shifted = shifted || (shift_mask != 0 && masks[i] == shift_mask);
        }
        if (!plain && !shifted) continue;
        // The lowest keycode wins, except that a plain position replaces a shifted one. If keycode
        // 10 has the symbol on Shift and keycode 20 has it plain, the entry ends as keycode 20
        // without Shift.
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
  // The bound also checks the reply's length, so a row that is not wholly inside the returned
  // symbols is never read.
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
    // Inserted only when the symbol has no entry yet, so a Shift position never displaces a plain
    // one; a later plain position may still replace it above.
    if (per > 1 && row[1] != XCB_NO_SYMBOL) {
      map.groups[0].try_emplace(row[1], Placement{kc, true});
    }
  }
  return map;
}

}  // namespace

xcb_keysym_t typed_keysym(char32_t ch) {
  if (ch == U'\n' || ch == U'\r') return kReturn;
  if (ch == U'\t') return kTab;
  return char_keysym(static_cast<std::uint32_t>(ch));
}

std::optional<Placement> shift_in(const Keymap& map, unsigned g) {
  const Placement* p = map.find(g, kShiftL);
  // A Shift key that itself needs Shift could not be pressed first, so it counts as absent.
  if (p == nullptr || p->shift) return std::nullopt;
  return *p;
}

std::optional<std::pair<unsigned, Placement>> place(const Keymap& map, unsigned current,
                                                    xcb_keysym_t sym) {
  const auto usable = [&](unsigned g) -> std::optional<std::pair<unsigned, Placement>> {
    const Placement* p = map.find(g, sym);
    if (p == nullptr || (p->shift && !shift_in(map, g))) return std::nullopt;
    return std::make_pair(g, *p);
  };
  // The current group comes first because using it needs no lock change. With three groups and
  // group 1 current, the order tried is 1, 0, 2.
  if (auto here = usable(current)) return here;
  for (unsigned g = 0; g < map.groups.size(); ++g) {
    if (g == current) continue;
    if (auto there = usable(g)) return there;
  }
  return std::nullopt;
}

KeymapReader::KeymapReader(xcb_connection_t* c, bool xkb) : c_(c), xkb_(xkb) {
  if (!xkb_) return;
  context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  device_ = xkb_x11_get_core_keyboard_device_id(c_);
  // Leaving here makes read use the core mapping, as it does without XKB.
  if (!context_ || device_ < 0) return;
  // Told of every change of the keyboard description, so it is read again only then.
  const std::uint16_t events =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  // Selected before the first reading, so a change that happens between the two still arrives as
  // an event and is not missed.
  xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xkb_id)) {
    xkb_event_ = ext->first_event;
  }
}

Result<Keymap, std::string> KeymapReader::read(const std::map<xcb_keycode_t, xcb_keysym_t>& ours) {
  if (!xkb_ || !context_ || device_ < 0) return read_core_keymap(c_, ours);
  // The change of one spare key's symbols is this connection's own, which the spares keep
  // track of themselves: only other changes make the description stale.
  const auto own = [&](unsigned first, unsigned count) {
    return count == 1 && set_by_us_.count(static_cast<xcb_keycode_t>(first)) != 0;
  };
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // The top bit only marks events sent by another client through SendEvent, so it is masked off
    // before comparing.
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      const auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(e);
      if (m->request != XCB_MAPPING_KEYBOARD || !own(m->first_keycode, m->count)) stale_ = true;
    } else if (type == xkb_event_) {
      // XKB events share one event code, and xkbType tells which kind this is.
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
    // The new reading contains our changes made so far, so their marks go; changes noted later are
    // marked afresh. If the reading fails, keymap_ is null and the next call tries again.
    set_by_us_.clear();
    keymap_.reset(
        xkb_x11_keymap_new_from_device(context_.get(), c_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap_) return zz::err(std::string("cannot read the keyboard map"));
    stale_ = false;
  }
  // Built on every call, even from a cached description, because the set of borrowed keys may have
  // changed since.
  Keymap map = build_keymap(keymap_.get(), ours, set_by_us_);
  auto state = read_state();
  if (!state) return zz::err(std::move(state).error());
  map.group = (*state)->group;
  map.locked_group = (*state)->lockedGroup;
  map.base_group = static_cast<std::int16_t>((*state)->baseGroup);
  // Keeps the group a valid index into groups; locked_group stays as the server gave it, because
  // it is handed back unchanged to lock_raw.
  if (map.group >= map.groups.size()) map.group = 0;
  return map;
}

Result<x11::Reply<xcb_xkb_get_state_reply_t>, std::string> KeymapReader::read_state() {
  xcb_generic_error_t* error = nullptr;
  auto state = x11::take(
      xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), &error));
  if (!state) return zz::err("cannot read the keyboard state: " + x11::describe(c_, error));
  return state;
}

Result<void, std::string> KeymapReader::lock_raw(unsigned lock) {
  // The zero masks leave modifier locks and latches alone; only the group lock is set.
  return x11::check(c_, xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                                         static_cast<std::uint8_t>(lock), 0, 0, 0));
}

Result<void, std::string> KeymapReader::lock_group(const Keymap& map, unsigned g) {
  const int n = static_cast<int>(map.groups.size());
  // The effective group is the base group plus the locked one, wrapped to the number of groups, so
  // the base is subtracted first. With 3 groups, base 1 and g 0, the remainder is -1, which
  // becomes 2, and 1 + 2 wraps to 0. A latched group is not counted: clear_modifiers drops it
  // before typing.
  return lock_raw(static_cast<unsigned>(((static_cast<int>(g) - map.base_group) % n + n) % n));
}

}  // namespace zz::platform::desktop

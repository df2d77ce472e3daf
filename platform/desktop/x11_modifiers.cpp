/*
 * Takes modifiers out of effect before text is typed and puts them back afterwards.
 * clear_modifiers drops locks and latches, releases modifier keys that are down, then reads the
 * state again to report whether any modifier survived. What it changed travels in
 * ClearedModifiers, which the caller must hand to restore_modifiers once typing ends, whether or
 * not the typing succeeded. Without XKB nothing is changed, and only the report of active
 * modifiers is made.
 */
#include "platform/desktop/x11_modifiers.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/desktop/x11_util.hpp"

namespace zz::platform::desktop {

namespace {

Result<std::array<std::uint8_t, 32>, std::string> keys_down(xcb_connection_t* c) {
  xcb_generic_error_t* error = nullptr;
  auto keys = x11::take(xcb_query_keymap_reply(c, xcb_query_keymap(c), &error));
  if (!keys) return zz::err(x11::describe(c, error));
  std::array<std::uint8_t, 32> out{};
  std::copy(std::begin(keys->keys), std::end(keys->keys), out.begin());
  return out;
}

bool is_down(const std::array<std::uint8_t, 32>& keys, xcb_keycode_t kc) {
  // One bit per keycode, 256 in 32 bytes: keycode 50 is bit 2 of byte 6.
  return (keys[kc / 8] & (1u << (kc % 8))) != 0;
}

// Releases the down keys bound to the modifiers of `mods`; the ones that went up (those held
// through XTest) are the ones to press again after.
Result<std::vector<xcb_keycode_t>, std::string> release_modifier_keys(xcb_connection_t* c,
                                                                      XTestSender& xtest,
                                                                      std::uint8_t mods) {
  xcb_generic_error_t* error = nullptr;
  auto modmap = x11::take(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), &error));
  if (!modmap) return zz::err(x11::describe(c, error));
  auto down = keys_down(c);
  if (!down) return zz::err(std::move(down).error());
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modmap.get());
  const unsigned per = modmap->keycodes_per_modifier;
  std::vector<xcb_keycode_t> tried;
  for (unsigned m = 0; m < 8; ++m) {
    if ((mods & (1u << m)) == 0) continue;
    for (unsigned i = 0; i < per; ++i) {
      // The table has eight rows of `per` keycodes, one row per modifier: with 4 per row, modifier
      // 2 occupies entries 8 to 11.
      const xcb_keycode_t kc = codes[m * per + i];
      // Zero marks an unused slot, and a key bound to several modifiers must be released only
      // once.
      if (kc == 0 || !is_down(*down, kc) || std::count(tried.begin(), tried.end(), kc)) continue;
      if (auto r = xtest.fake(XCB_KEY_RELEASE, kc); !r) return zz::err(std::move(r).error());
      tried.push_back(kc);
    }
  }
  // A key may stay down despite the release, for instance when it is held on a real keyboard;
  // comparing again keeps restore_modifiers from pressing such a key.
  auto after = keys_down(c);
  if (!after) return zz::err(std::move(after).error());
  std::vector<xcb_keycode_t> released;
  for (xcb_keycode_t kc : tried) {
    if (!is_down(*after, kc)) released.push_back(kc);
  }
  return released;
}

}  // namespace

Result<ClearedModifiers, std::string> clear_modifiers(xcb_connection_t* c, xcb_window_t root,
                                                      KeymapReader& keymap, XTestSender& xtest) {
  ClearedModifiers out;
  if (!keymap.xkb()) {
    auto pointer = x11::take(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    // Num Lock (Mod2) changes only the keypad; every other modifier changes what keys type.
    out.still_active = pointer && (pointer->mask & 0xff & ~XCB_MOD_MASK_2) != 0;
    return out;
  }
  auto read = keymap.read_state();
  if (!read) return zz::err(std::move(read).error());
  const auto& state = *read;
  // Recorded before the locks are cleared, so the error paths below can restore them too.
  out.locked = state->lockedMods;
  if (state->lockedMods != 0 || state->latchedMods != 0 || state->latchedGroup != 0) {
    // A latched modifier would apply to the first typed key: it is dropped, not restored.
    auto r = x11::check(
        c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0xff, 0, 0, 0, 0xff, 1, 0));
    if (!r) return zz::err(std::move(r).error());
  }
  // Base modifiers come from keys that are down, so they end only when those keys are released.
  if (state->baseMods != 0) {
    auto released = release_modifier_keys(c, xtest, state->baseMods);
    if (!released) {
      (void)restore_modifiers(c, xtest, out, true);
      return zz::err(std::move(released).error());
    }
    out.released = std::move(released).value();
  }
  auto after = keymap.read_state();
  if (!after) {
    (void)restore_modifiers(c, xtest, out, true);
    return zz::err(std::move(after).error());
  }
  // If a modifier is still in effect, the caller avoids the layout's own keys and types through
  // spare keycodes.
  out.still_active = (*after)->mods != 0;
  return out;
}

Result<void, std::string> restore_modifiers(xcb_connection_t* c, XTestSender& xtest,
                                            const ClearedModifiers& cleared, bool press_again) {
  // Only the first error is kept and the remaining steps still run, so one failed key press does
  // not leave the locks cleared.
  Result<void, std::string> first = {};
  for (xcb_keycode_t kc : press_again ? cleared.released : std::vector<xcb_keycode_t>()) {
    if (auto r = xtest.fake(XCB_KEY_PRESS, kc); !r && first) first = std::move(r);
  }
  // Done after the presses and with all eight locks affected, so the result is exactly the
  // recorded set, even if pressing a key again changed a lock. It happens even when press_again is
  // false.
  if (cleared.locked != 0) {
    auto r = x11::check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0xff,
                                                            cleared.locked, 0, 0, 0, 0, 0));
    if (!r && first) first = std::move(r);
  }
  return first;
}

}  // namespace zz::platform::desktop

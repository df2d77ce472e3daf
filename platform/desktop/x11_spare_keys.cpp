#include "platform/desktop/x11_spare_keys.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "platform/desktop/keys.hpp"
#include "platform/desktop/x11_util.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {

// A spare gets another symbol only when no spare is free and it has not been used for this
// long: far beyond the stall of a busy main loop (a few hundred milliseconds), yet short enough
// that a text with more distinct foreign characters than spare keys still types several of
// them a second within the tool's time limit.
constexpr std::chrono::milliseconds kSpareReuseAfter{2000};

}  // namespace

SparePair cased(xcb_keysym_t sym) {
  const xcb_keysym_t lower = xkb_keysym_to_lower(sym);
  const xcb_keysym_t upper = xkb_keysym_to_upper(lower);
  if (lower != upper && (sym == lower || sym == upper)) return SparePair{lower, upper};
  return SparePair{sym, sym};
}

SparePair key_pair(xcb_keysym_t sym) {
  const xcb_keysym_t lower = xkb_keysym_to_lower(sym);
  const xcb_keysym_t upper = xkb_keysym_to_upper(sym);
  if (lower == sym && upper != sym) return SparePair{lower, upper};
  return SparePair{sym, sym};
}

SparePair by_use(xcb_keysym_t a, xcb_keysym_t b, std::string_view ahead) {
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

std::map<xcb_keycode_t, xcb_keysym_t> SpareKeys::ours() const {
  std::map<xcb_keycode_t, xcb_keysym_t> out;
  for (const Spare& s : spares_) out.emplace(s.keycode, s.lower);
  return out;
}

// A held spare is kept until its release, which must find its keycode.
void SpareKeys::forget_lost(const Keymap& map) {
  std::erase_if(spares_, [&](const Spare& s) { return !s.held && map.lost.count(s.keycode) != 0; });
}

SpareKeys::Spare* SpareKeys::spare_for(const SparePair& pair) {
  for (Spare& s : spares_) {
    if (s.lower == pair.lower && s.upper == pair.upper) return &s;
  }
  return nullptr;
}

// A spare that types `sym` now: on its plain level, or on its Shift level when Shift can be
// pressed; with modifiers that cannot be cleared, only one that has `sym` on both levels.
SpareKeys::Spare* SpareKeys::typing_spare(xcb_keysym_t sym, bool with_shift) {
  for (Spare& s : spares_) {
    if (s.held) continue;
    if (with_shift ? (s.lower == sym || s.upper == sym) : (s.lower == sym && s.upper == sym)) {
      return &s;
    }
  }
  return nullptr;
}

// Whether the free keys left after one for `sym` hold every other symbol the text ahead
// needs that nothing carries yet: then each gets a key of its own, typed without Shift.
bool SpareKeys::keys_to_spare(xcb_keysym_t sym, const Keymap& map, unsigned group,
                              std::string_view ahead) {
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
xcb_keysym_t SpareKeys::companion(xcb_keysym_t sym, const Keymap& map, unsigned group,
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

void SpareKeys::let_go(xcb_keycode_t kc) {
  if (Spare* s = spare_at(kc); s != nullptr && s->held) {
    s->held = false;
    s->last_used = Clock::now();
  }
}

void SpareKeys::let_go_all() {
  for (Spare& s : spares_) {
    if (s.held) {
      s.held = false;
      s.last_used = Clock::now();
    }
  }
}

// The least recently used spare that is not held, the next to take a new symbol.
SpareKeys::Spare* SpareKeys::least_recent() {
  Spare* oldest = nullptr;
  for (Spare& s : spares_) {
    if (!s.held && (oldest == nullptr || s.last_used < oldest->last_used)) oldest = &s;
  }
  return oldest;
}

// When least_recent() may take a new symbol.
Clock::time_point SpareKeys::next_reuse() {
  const Spare* oldest = least_recent();
  return oldest != nullptr ? oldest->last_used + kSpareReuseAfter : Clock::now();
}

// Where the text ahead next needs the symbols of `s` (in characters), or SIZE_MAX.
std::size_t SpareKeys::next_use(const Spare& s, std::string_view ahead) {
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
Result<std::optional<SpareKeys::Spare*>, std::string> SpareKeys::claim(const SparePair& pair,
                                                                       const Keymap& map,
                                                                       std::string_view ahead) {
  for (xcb_keycode_t kc : map.free) {
    if (spare_at(kc) != nullptr) continue;
    if (auto r = set_keysyms(kc, pair.lower, pair.upper); !r) return zz::err(std::move(r).error());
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

SpareKeys::Spare* SpareKeys::spare_at(xcb_keycode_t kc) {
  for (Spare& s : spares_) {
    if (s.keycode == kc) return &s;
  }
  return nullptr;
}

Result<void, std::string> SpareKeys::set_keysyms(xcb_keycode_t kc, xcb_keysym_t lower,
                                                 xcb_keysym_t upper) {
  keymap_.note_own_change(kc);
  const xcb_keysym_t syms[2] = {lower, upper};
  auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, kc, 2, syms);
  return x11::check(c_, cookie);
}

std::string SpareKeys::no_spare(xcb_keysym_t sym) {
  return fmt::format("the keyboard map has no free key for keysym 0x{:x}", sym);
}

void SpareKeys::give_back() {
  for (const Spare& spare : spares_) {
    // A key another client gave other symbols meanwhile (a layout change) is its now.
    auto row = x11::take(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, spare.keycode, 1), nullptr));
    if (!row || xcb_get_keyboard_mapping_keysyms_length(row.get()) < 1 ||
        xcb_get_keyboard_mapping_keysyms(row.get())[0] != spare.lower) {
      continue;
    }
    (void)set_keysyms(spare.keycode, XCB_NO_SYMBOL, XCB_NO_SYMBOL);
  }
}

}  // namespace zz::platform::desktop

// Synthetic input over XTest on a connection of its own. Keys are found in the server's XKB
// keyboard description, in every group: a character another group carries is typed with that
// group locked for the call; a character or key no group has is sent through a spare keycode
// (one with no symbols) that is given its symbol and keeps it. Typing clears the keyboard's lock
// state and the modifiers held through XTest for its events and puts them back after, so neither
// Caps Lock nor a held Ctrl changes the text.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/desktop/x11_backend.hpp"
#include "platform/desktop/x11_keymap.hpp"
#include "platform/desktop/x11_modifiers.hpp"
#include "platform/desktop/x11_spare_keys.hpp"
#include "platform/desktop/x11_util.hpp"
#include "platform/desktop/x11_xtest.hpp"
#include "platform/os/xcb_xkb.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {

class X11Input final : public InputConnection {
 public:
  X11Input(x11::Connection conn, bool xkb)
      : conn_(std::move(conn)),
        c_(conn_.get()),
        root_(conn_.root()),
        keymap_(c_, xkb),
        xtest_(c_, root_),
        spares_(c_, keymap_) {}

  ~X11Input() override {
    // Keys and buttons still held through this connection are let go before it closes, and the
    // borrowed keycodes get their empty rows back.
    xtest_.release_held();
    spares_.give_back();
  }

  void send_at_once(bool on) override { xtest_.set_at_once(on); }
  Result<std::optional<Clock::time_point>, std::string> key(std::uint32_t keysym,
                                                            bool down) override;
  Result<void, std::string> button(std::uint8_t b, bool down) override {
    return xtest_.button(b, down);
  }
  Result<void, std::string> motion(std::int32_t x, std::int32_t y) override {
    return xtest_.motion(x, y);
  }
  Result<PhysicalPoint, std::string> pointer() override { return xtest_.pointer(); }
  Result<TypedPart, std::string> type_text(std::string_view text,
                                           const StopCheck& stopped) override;
  void release_pressed() override;

 private:
  // Presses `p` (with Shift when its level needs it); a stop seen after the Shift went down
  // lets it go at once and presses nothing more.
  Result<bool, std::string> tap_placed(const Placement& p, std::optional<Placement> shift_key,
                                       const StopCheck& stopped);
  Result<TypedPart, std::string> type_cleared(std::string_view text, const Keymap& map,
                                              bool modifiers_active, const StopCheck& stopped,
                                              unsigned& group);

  x11::Connection conn_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  KeymapReader keymap_;
  XTestSender xtest_;
  SpareKeys spares_;
  // The keycode each key held by `key` went down on, by its keysym.
  std::map<std::uint32_t, xcb_keycode_t> held_codes_;
};

Result<std::optional<Clock::time_point>, std::string> X11Input::key(std::uint32_t keysym,
                                                                    bool down) {
  using Sent = Result<std::optional<Clock::time_point>, std::string>;
  const auto sent = [](Result<void, std::string> r) -> Sent {
    if (!r) return zz::err(std::move(r).error());
    return std::optional<Clock::time_point>();
  };
  // A key held goes up, or down again, on the keycode it went down on: the keyboard map may
  // have changed meanwhile (a layout switch, a map replaced by the display server), and where
  // its symbol sits now is another key or none.
  if (auto held = held_codes_.find(keysym); held != held_codes_.end()) {
    const xcb_keycode_t kc = held->second;
    auto r = xtest_.press(kc, down);
    if (!r || down) return sent(std::move(r));
    held_codes_.erase(held);
    spares_.let_go(kc);
    return std::optional<Clock::time_point>();
  }
  auto map = keymap_.read(spares_.ours());
  if (!map) return zz::err(std::move(map).error());
  spares_.forget_lost(*map);
  if (const Placement* p = map->find(map->group, keysym); p != nullptr && !p->shift) {
    auto r = xtest_.press(p->keycode, down);
    if (r && down) held_codes_[keysym] = p->keycode;
    return sent(std::move(r));
  }
  // Not held and not on the keyboard: nothing of ours can be down.
  if (!down) return std::optional<Clock::time_point>();
  // A borrowed key carries both cases as a real key does, so a held Shift makes the capital.
  const SparePair pair = key_pair(keysym);
  SpareKeys::Spare* spare = spares_.spare_for(pair);
  if (spare != nullptr && spare->held) spare = nullptr;
  if (spare == nullptr) {
    auto claimed = spares_.claim(pair, *map);
    if (!claimed) return zz::err(std::move(claimed).error());
    // Rare (a combo's key while every spare was used a moment ago): the caller waits without
    // holding the input, as typing does.
    if (!*claimed) return std::optional<Clock::time_point>(spares_.next_reuse());
    spare = **claimed;
  }
  spare->held = true;
  spare->last_used = Clock::now();
  auto r = xtest_.press(spare->keycode, true);
  if (!r) {
    spare->held = false;
    return sent(std::move(r));
  }
  held_codes_[keysym] = spare->keycode;
  return std::optional<Clock::time_point>();
}

void X11Input::release_pressed() {
  const bool was_at_once = xtest_.at_once();
  xtest_.set_at_once(true);
  for (const auto& [keysym, kc] : held_codes_) {
    if (xtest_.press(kc, false)) spares_.let_go(kc);
  }
  held_codes_.clear();
  xtest_.release_held();
  spares_.let_go_all();
  xtest_.set_at_once(was_at_once);
}

Result<TypedPart, std::string> X11Input::type_text(std::string_view text,
                                                   const StopCheck& stopped) {
  auto map = keymap_.read(spares_.ours());
  if (!map) return zz::err(std::move(map).error());
  spares_.forget_lost(*map);
  auto cleared = clear_modifiers(c_, root_, keymap_, xtest_);
  if (!cleared) return zz::err(std::move(cleared).error());
  unsigned group = map->group;
  auto typed = type_cleared(text, *map, cleared->still_active, stopped, group);
  // Put back whatever the typing did: the user's group and lock state survive a failed or
  // stopped call too. After a stop the modifier keys stay up: the stop releases them anyway.
  Result<void, std::string> restored = {};
  if (group != map->group) restored = keymap_.lock_raw(map->locked_group);
  const bool stop = typed && typed->stopped;
  auto modifiers = restore_modifiers(c_, xtest_, *cleared, !stop);
  if (!typed) return typed;
  if (!restored) return zz::err(std::move(restored).error());
  if (!modifiers) return zz::err(std::move(modifiers).error());
  return typed;
}

Result<bool, std::string> X11Input::tap_placed(const Placement& p,
                                               std::optional<Placement> shift_key,
                                               const StopCheck& stopped) {
  if (!p.shift) {
    if (auto r = xtest_.tap(p.keycode); !r) return zz::err(std::move(r).error());
    return true;
  }
  if (auto r = xtest_.press(shift_key->keycode, true); !r) return zz::err(std::move(r).error());
  if (stopped()) {
    xtest_.set_at_once(true);
    auto up = xtest_.press(shift_key->keycode, false);
    xtest_.set_at_once(false);
    if (!up) return zz::err(std::move(up).error());
    return false;
  }
  auto r = xtest_.tap(p.keycode);
  auto up = xtest_.press(shift_key->keycode, false);
  if (!r) return zz::err(std::move(r).error());
  if (!up) return zz::err(std::move(up).error());
  return true;
}

Result<TypedPart, std::string> X11Input::type_cleared(std::string_view text, const Keymap& map,
                                                      bool modifiers_active,
                                                      const StopCheck& stopped, unsigned& group) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    // Checked before every key goes down, so a stop ends the typing within one key event.
    if (stopped()) return TypedPart{at, {}, true};
    const char32_t ch = platform::text::decode_at(text, i);
    const xcb_keysym_t sym = typed_keysym(ch);
    // Keys of the layout are used only while no modifier is in effect, which would change
    // what they type; a symbol another group carries switches the group for the call.
    if (!modifiers_active) {
      if (auto placed = place(map, group, sym)) {
        if (placed->first != group) {
          if (auto r = keymap_.lock_group(map, placed->first); !r)
            return zz::err(std::move(r).error());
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
    SpareKeys::Spare* spare = spares_.typing_spare(sym, shift_key.has_value());
    if (spare == nullptr) {
      const std::string_view ahead = text.substr(i);
      const SparePair wanted = !shift_key || spares_.keys_to_spare(sym, map, group, ahead)
                                   ? SparePair{sym, sym}
                                   : by_use(sym, spares_.companion(sym, map, group, ahead), ahead);
      auto claimed = spares_.claim(wanted, map, ahead);
      if (!claimed) return zz::err(std::move(claimed).error());
      // Every spare may still be needed by an application that reads late: the caller
      // waits without holding the input and goes on from this character.
      if (!*claimed) return TypedPart{at, spares_.next_reuse(), false};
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

}  // namespace zz::platform::desktop

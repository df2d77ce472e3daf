// Key names and key combos in the style of xdotool ("ctrl+shift+t", "Return", "alt+F4"): the
// key value the desktop code passes around, the combo and sequence grammar with its limits and
// error texts, and the labels the user sees in approvals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// In this order; the first four are the modifiers.
enum class KeyKind : std::uint8_t {
  Ctrl,
  Shift,
  Alt,
  Super,
  Enter,
  Tab,
  Escape,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
  Space,
  CapsLock,
  PrintScreen,
  Function,  // `number` 1..24
  Char,      // `code_point`
};

struct Key {
  KeyKind kind = KeyKind::Char;
  std::uint8_t number = 0;       // Function only
  std::uint32_t code_point = 0;  // Char only: a Unicode scalar value

  static constexpr Key of(KeyKind k) { return Key{k, 0, 0}; }
  static constexpr Key function(std::uint8_t n) { return Key{KeyKind::Function, n, 0}; }
  static constexpr Key character(std::uint32_t c) { return Key{KeyKind::Char, 0, c}; }

  constexpr bool is_modifier() const { return static_cast<std::uint8_t>(kind) <= 3; }

  // The payload counts only for the kind that uses it.
  friend constexpr bool operator==(const Key& a, const Key& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == KeyKind::Function) return a.number == b.number;
    if (a.kind == KeyKind::Char) return a.code_point == b.code_point;
    return true;
  }
};

// Pressed together in list order, released in reverse.
using KeyCombo = std::vector<Key>;

inline constexpr std::size_t kMaxComboKeys = 6;
inline constexpr std::size_t kMaxSequenceCombos = 16;

// One combo such as "ctrl+shift+t", "ctrl++" or "Page-Down".
Result<KeyCombo, std::string> parse_key_combo(std::string_view text);

// Combos separated by white space: "ctrl+a Delete".
Result<std::vector<KeyCombo>, std::string> parse_key_sequence(std::string_view text);

// "Ctrl", "Esc", "↑", "F5", or a character's full upper-case mapping ("ß" gives "SS").
std::string key_label(const Key& key);

// The key labels joined by "+": "Ctrl+Shift+T", "Ctrl++".
std::string combo_label(const KeyCombo& combo);

// The X keysym a key is sent as: Control_L for Ctrl, F1..F24, and for a character its legacy
// keysym where X has one, else 0x01000000 plus the code point.
std::uint32_t key_keysym(const Key& key);

// The keysym X gives a Unicode character (Latin-1 as itself, a legacy keysym where one exists,
// else 0x01000000 plus the code point).
std::uint32_t char_keysym(std::uint32_t code_point);

}  // namespace zz::platform::desktop

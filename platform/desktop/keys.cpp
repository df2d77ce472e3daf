/*
 * Turns typed key text into key values, and those values into labels and X keysyms. A sequence is
 * cut at white space into words, each word goes through the combo parser, and each part of a combo
 * is taken either as a single character or as a name from a fixed table. A failure at any level
 * comes back as error text and drops whatever was parsed so far. The label and keysym functions go
 * the other way, using tables indexed by the key kind.
 */
#include "platform/desktop/keys.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <charconv>
#include <utility>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {

namespace text = platform::text;

struct NamedKey {
  std::string_view name;
  Key key;
};

constexpr Key K(KeyKind k) { return Key::of(k); }
constexpr Key C(char32_t c) { return Key::character(static_cast<std::uint32_t>(c)); }

// Normalised names (lower case, "-" as "_").
constexpr NamedKey kNames[] = {
    {"ctrl", K(KeyKind::Ctrl)},
    {"ctl", K(KeyKind::Ctrl)},
    {"control", K(KeyKind::Ctrl)},
    {"ctrl_l", K(KeyKind::Ctrl)},
    {"ctrl_r", K(KeyKind::Ctrl)},
    {"control_l", K(KeyKind::Ctrl)},
    {"control_r", K(KeyKind::Ctrl)},
    {"shift", K(KeyKind::Shift)},
    {"shift_l", K(KeyKind::Shift)},
    {"shift_r", K(KeyKind::Shift)},
    {"alt", K(KeyKind::Alt)},
    {"alt_l", K(KeyKind::Alt)},
    {"alt_r", K(KeyKind::Alt)},
    {"meta", K(KeyKind::Alt)},
    {"meta_l", K(KeyKind::Alt)},
    {"meta_r", K(KeyKind::Alt)},
    {"option", K(KeyKind::Alt)},
    {"super", K(KeyKind::Super)},
    {"super_l", K(KeyKind::Super)},
    {"super_r", K(KeyKind::Super)},
    {"win", K(KeyKind::Super)},
    {"windows", K(KeyKind::Super)},
    {"cmd", K(KeyKind::Super)},
    {"command", K(KeyKind::Super)},
    {"logo", K(KeyKind::Super)},
    {"enter", K(KeyKind::Enter)},
    {"return", K(KeyKind::Enter)},
    {"kp_enter", K(KeyKind::Enter)},
    {"tab", K(KeyKind::Tab)},
    {"esc", K(KeyKind::Escape)},
    {"escape", K(KeyKind::Escape)},
    {"backspace", K(KeyKind::Backspace)},
    {"back_space", K(KeyKind::Backspace)},
    {"del", K(KeyKind::Delete)},
    {"delete", K(KeyKind::Delete)},
    {"kp_delete", K(KeyKind::Delete)},
    {"ins", K(KeyKind::Insert)},
    {"insert", K(KeyKind::Insert)},
    {"home", K(KeyKind::Home)},
    {"kp_home", K(KeyKind::Home)},
    {"end", K(KeyKind::End)},
    {"kp_end", K(KeyKind::End)},
    {"pgup", K(KeyKind::PageUp)},
    {"prior", K(KeyKind::PageUp)},
    {"pageup", K(KeyKind::PageUp)},
    {"page_up", K(KeyKind::PageUp)},
    {"pgdn", K(KeyKind::PageDown)},
    {"next", K(KeyKind::PageDown)},
    {"pagedown", K(KeyKind::PageDown)},
    {"page_down", K(KeyKind::PageDown)},
    {"up", K(KeyKind::Up)},
    {"kp_up", K(KeyKind::Up)},
    {"arrowup", K(KeyKind::Up)},
    {"arrow_up", K(KeyKind::Up)},
    {"down", K(KeyKind::Down)},
    {"kp_down", K(KeyKind::Down)},
    {"arrowdown", K(KeyKind::Down)},
    {"arrow_down", K(KeyKind::Down)},
    {"left", K(KeyKind::Left)},
    {"kp_left", K(KeyKind::Left)},
    {"arrowleft", K(KeyKind::Left)},
    {"arrow_left", K(KeyKind::Left)},
    {"right", K(KeyKind::Right)},
    {"kp_right", K(KeyKind::Right)},
    {"arrowright", K(KeyKind::Right)},
    {"arrow_right", K(KeyKind::Right)},
    {"space", K(KeyKind::Space)},
    {"capslock", K(KeyKind::CapsLock)},
    {"caps_lock", K(KeyKind::CapsLock)},
    {"print", K(KeyKind::PrintScreen)},
    {"printscreen", K(KeyKind::PrintScreen)},
    {"print_screen", K(KeyKind::PrintScreen)},
    {"sys_req", K(KeyKind::PrintScreen)},
    {"plus", C(U'+')},
    {"minus", C(U'-')},
    {"equal", C(U'=')},
    {"equals", C(U'=')},
    {"comma", C(U',')},
    {"period", C(U'.')},
    {"dot", C(U'.')},
    {"slash", C(U'/')},
    {"backslash", C(U'\\')},
    {"semicolon", C(U';')},
    {"quote", C(U'\'')},
    {"apostrophe", C(U'\'')},
    {"grave", C(U'`')},
    {"backtick", C(U'`')},
    {"bracketleft", C(U'[')},
    {"bracketright", C(U']')},
};

// Labels and keysyms of the kinds before Function, in kind order.
constexpr std::string_view kLabels[] = {
    "Ctrl",      "Shift",  "Alt",    "Super",  "Enter", "Tab",      "Esc",
    "Backspace", "Delete", "Insert", "Home",   "End",   "PageUp",   "PageDown",
    "\u2191",    "\u2193", "\u2190", "\u2192", "Space", "CapsLock", "PrintScreen"};
// Indexed by the numeric value of KeyKind, so reordering the enum means reordering both tables.
// Left and right names share a kind: "ctrl_r" becomes Ctrl and is sent as 0xffe3, just like
// "ctrl_l".
constexpr std::uint32_t kKeysyms[] = {0xffe3, 0xffe1, 0xffe9, 0xffeb, 0xff0d, 0xff09, 0xff1b,
                                      0xff08, 0xffff, 0xff63, 0xff50, 0xff57, 0xff55, 0xff56,
                                      0xff52, 0xff54, 0xff51, 0xff53, 0x0020, 0xffe5, 0xff61};
// Function has as its value the number of kinds before it, so a kind added there without a table
// entry stops the build. The checks compare sizes, not order.
static_assert(std::size(kLabels) == static_cast<std::size_t>(KeyKind::Function));
static_assert(std::size(kKeysyms) == static_cast<std::size_t>(KeyKind::Function));

std::string quoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// Finds a key by name, ignoring ASCII case and treating "-" as "_": "Page-Down" is compared as
// "page_down". Names outside the table can still be function keys.
std::optional<Key> lookup(std::string_view part) {
  std::string norm(part);
  for (char& c : norm) {
    c = c == '-' ? '_' : platform::text::ascii_lower(c);
  }
  for (const NamedKey& n : kNames) {
    if (n.name == norm) return n.key;
  }
  // The length check leaves a bare "f" out; the combo parser has already taken that as a
  // character.
  if (norm.size() >= 2 && norm[0] == 'f') {
    unsigned value = 0;
    const char* first = norm.data() + 1;
    const char* last = norm.data() + norm.size();
    std::uint8_t n8 = 0;
    auto [end, ec] = std::from_chars(first, last, n8);
    value = n8;
    // Requiring the number to reach the end of the name rejects "f5x", and the range rejects "f0"
    // and "f25". "f300" does not fit in eight bits, so from_chars reports an error.
    if (ec == std::errc() && end == last && value >= 1 && value <= 24) {
      return Key::function(static_cast<std::uint8_t>(value));
    }
  }
  return std::nullopt;
}

// The one character of `s` when it holds exactly one.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = text::decode_at(s, i);
  // Decoding moves `i` past one character, however many bytes it has, so "é" passes, while "ab"
  // leaves `i` at 1 of 2 and fails.
  if (i != s.size()) return std::nullopt;
  return c;
}

}  // namespace

Result<KeyCombo, std::string> parse_key_combo(std::string_view raw) {
  const std::string_view combo = text::trim_white_space(raw);
  if (combo.empty()) return zz::err(std::string("empty key combo"));

  std::vector<std::string_view> parts;
  // A lone "+" is the plus key; splitting it would give two empty parts and an error.
  if (combo == "+") {
    parts.push_back("+");
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t plus = combo.find('+', start);
      // For the last part `plus` is npos and the count is larger than what remains, which substr
      // cuts down to the end of the text.
      parts.push_back(text::trim_white_space(combo.substr(start, plus - start)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
    // "ctrl++" splits into "ctrl", "" and "". The two empty parts at the end stand for one plus
    // key, so they are replaced by "+", giving "ctrl" and "+". Empty parts elsewhere, as in
    // "ctrl++a", stay and are refused below.
    if (combo.size() >= 2 && combo.substr(combo.size() - 2) == "++" && parts.size() >= 2) {
      parts.resize(parts.size() - 2);
      parts.push_back("+");
    }
  }

  KeyCombo keys;
  keys.reserve(parts.size());
  for (std::string_view part : parts) {
    if (part.empty()) return zz::err("invalid key combo " + quoted(combo));
    // Characters are tried before names, so "5" or "é" needs no table entry, and a one-letter
    // entry in the table would not be reached.
    if (auto c = single_char(part)) {
      keys.push_back(Key::character(static_cast<std::uint32_t>(*c)));
      continue;
    }
    auto key = lookup(part);
    if (!key) return zz::err("unknown key " + quoted(part) + " in " + quoted(combo));
    keys.push_back(*key);
  }
  if (keys.size() > kMaxComboKeys) return zz::err("too many keys in " + quoted(combo));

  bool has_modifier = false;
  for (const Key& k : keys) has_modifier = has_modifier || k.is_modifier();
  // Next to a modifier, ASCII capitals become small letters, so "ctrl+T" and "ctrl+t" give equal
  // combos. Shift counts as a modifier too and is not added here: "ctrl+T" holds no Shift. Without
  // a modifier "T" stays a capital.
  if (has_modifier) {
    for (Key& k : keys) {
      if (k.kind == KeyKind::Char && k.code_point >= 'A' && k.code_point <= 'Z') {
        k.code_point += 'a' - 'A';
      }
    }
  }
  return keys;
}

Result<std::vector<KeyCombo>, std::string> parse_key_sequence(std::string_view raw) {
  std::vector<KeyCombo> combos;
  std::size_t i = 0;
  while (i < raw.size()) {
    // Skip white space, then take the word up to the next white space.
    std::size_t word_start = i;
    // `j` steps over the whole character, so white space of several bytes is skipped as one unit.
    std::size_t j = i;
    char32_t c = text::decode_at(raw, j);
    if (text::is_unicode_white_space(c)) {
      i = j;
      continue;
    }
    std::size_t word_end = j;
    while (word_end < raw.size()) {
      std::size_t k = word_end;
      c = text::decode_at(raw, k);
      if (text::is_unicode_white_space(c)) break;
      word_end = k;
    }
    // White space ends a word even around a plus: "ctrl + a" is read as three combos, "ctrl", "+"
    // and "a", not as one.
    auto combo = parse_key_combo(raw.substr(word_start, word_end - word_start));
    if (!combo) return zz::err(std::move(combo).error());
    combos.push_back(std::move(combo).value());
    i = word_end;
  }
  if (combos.empty()) return zz::err(std::string("empty key combo"));
  // Checked after all words have parsed, so a bad key name is reported before the excess count.
  // The text spells out the limit and has to change together with kMaxSequenceCombos.
  if (combos.size() > kMaxSequenceCombos) return zz::err(std::string("at most 16 combos per call"));
  return combos;
}

std::string key_label(const Key& key) {
  if (key.kind == KeyKind::Function) return "F" + std::to_string(key.number);
  if (key.kind != KeyKind::Char) return std::string(kLabels[static_cast<std::size_t>(key.kind)]);
  // A string rather than a single code point, because an upper-case mapping can be longer than its
  // source. The root locale keeps the label independent of the user's language: "i" gives "I"
  // under Turkish settings too.
  icu::UnicodeString u(static_cast<UChar32>(key.code_point));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string combo_label(const KeyCombo& combo) {
  std::string out;
  for (std::size_t i = 0; i < combo.size(); ++i) {
    if (i > 0) out += '+';
    out += key_label(combo[i]);
  }
  return out;
}

// The sum is the fallback for when xkbcommon returns no symbol: code point 0x4e2d would then give
// 0x01004e2d.
std::uint32_t char_keysym(std::uint32_t code_point) {
  const xkb_keysym_t sym = xkb_utf32_to_keysym(code_point);
  if (sym == XKB_KEY_NoSymbol) return 0x01000000u + code_point;
  return sym;
}

std::uint32_t key_keysym(const Key& key) {
  // Function keysyms are consecutive from F1, so F5 is 0xffbe + 4 = 0xffc2. This relies on
  // `number` being at least 1. Function and Char have to be handled before the table, which has no
  // entry for them.
  if (key.kind == KeyKind::Function) return 0xffbeu + (key.number - 1u);
  if (key.kind == KeyKind::Char) return char_keysym(key.code_point);
  return kKeysyms[static_cast<std::size_t>(key.kind)];
}

}  // namespace zz::platform::desktop

/*
 * Turns a shortcut text such as "Ctrl+Shift+K" into a modifier mask and an XKB key symbol, and
 * such a pair back into text. Parsing splits at the plus signs, reads the last part as the main
 * key and those before it as modifiers, then applies the rule on which keys may stand without
 * Ctrl, Alt or Super. Both directions use the same key table, so its order also decides which name
 * is shown. Bad input comes back as an error message for the caller.
 */
#include "platform/webhost/accelerator.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/text/ascii.hpp"

namespace zz::platform::webhost {

namespace {

// lookup compares names exactly, so table entries must be lower case and callers lower-case the
// text first.
struct Name {
  std::string_view name;  // lower case
  std::uint32_t value;
};

// Several names share one bit. "cmdorctrl" means Ctrl here, while "cmd" alone means Super.
constexpr std::array kModifiers = {
    Name{"ctrl", kModCtrl},      Name{"control", kModCtrl},
    Name{"cmdorctrl", kModCtrl}, Name{"commandorcontrol", kModCtrl},
    Name{"alt", kModAlt},        Name{"option", kModAlt},
    Name{"shift", kModShift},    Name{"super", kModSuper},
    Name{"meta", kModSuper},     Name{"cmd", kModSuper},
    Name{"command", kModSuper},
};

// Keys by name; single letters, digits and F-keys are handled before this table.
constexpr std::array kKeys = {
    Name{"space", XKB_KEY_space},
    Name{"tab", XKB_KEY_Tab},
    Name{"enter", XKB_KEY_Return},
    Name{"return", XKB_KEY_Return},
    Name{"escape", XKB_KEY_Escape},
    Name{"esc", XKB_KEY_Escape},
    Name{"backspace", XKB_KEY_BackSpace},
    Name{"delete", XKB_KEY_Delete},
    Name{"del", XKB_KEY_Delete},
    Name{"insert", XKB_KEY_Insert},
    Name{"home", XKB_KEY_Home},
    Name{"end", XKB_KEY_End},
    Name{"pageup", XKB_KEY_Page_Up},
    Name{"pagedown", XKB_KEY_Page_Down},
    Name{"up", XKB_KEY_Up},
    Name{"arrowup", XKB_KEY_Up},
    Name{"down", XKB_KEY_Down},
    Name{"arrowdown", XKB_KEY_Down},
    Name{"left", XKB_KEY_Left},
    Name{"arrowleft", XKB_KEY_Left},
    Name{"right", XKB_KEY_Right},
    Name{"arrowright", XKB_KEY_Right},
    Name{"printscreen", XKB_KEY_Print},
    Name{"pause", XKB_KEY_Pause},
    Name{"minus", XKB_KEY_minus},
    Name{"-", XKB_KEY_minus},
    Name{"equal", XKB_KEY_equal},
    Name{"=", XKB_KEY_equal},
    Name{"comma", XKB_KEY_comma},
    Name{",", XKB_KEY_comma},
    Name{"period", XKB_KEY_period},
    Name{".", XKB_KEY_period},
    Name{"slash", XKB_KEY_slash},
    Name{"/", XKB_KEY_slash},
    Name{"backslash", XKB_KEY_backslash},
    Name{"\\", XKB_KEY_backslash},
    Name{"semicolon", XKB_KEY_semicolon},
    Name{";", XKB_KEY_semicolon},
    Name{"quote", XKB_KEY_apostrophe},
    Name{"'", XKB_KEY_apostrophe},
    Name{"backquote", XKB_KEY_grave},
    Name{"`", XKB_KEY_grave},
    Name{"bracketleft", XKB_KEY_bracketleft},
    Name{"[", XKB_KEY_bracketleft},
    Name{"bracketright", XKB_KEY_bracketright},
    Name{"]", XKB_KEY_bracketright},
};

constexpr int kMaxFunctionKey = 24;
// F13..F24 are on no ordinary keyboard and no program binds them, so they may stand alone; any
// other key grabbed without Ctrl, Alt or Super would be taken from every program on the desktop,
// and from the agent's own typing.
constexpr int kFirstLoneFunctionKey = 13;
constexpr std::uint16_t kCommandModifiers = kModCtrl | kModAlt | kModSuper;

template <std::size_t N>
std::optional<std::uint32_t> lookup(const std::array<Name, N>& table, std::string_view name) {
  for (const auto& n : table) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// Case is dropped first, so "K" and "k" give the same lower-case symbol; Shift counts only when
// written as a modifier.
std::optional<std::uint32_t> key_symbol(std::string_view name) {
  std::string n = platform::text::ascii_lower(name);
  // "KeyX" and "Digit5", as browsers name keys.
  if (n.size() == 4 && n.rfind("key", 0) == 0) n = n.substr(3);
  // The exact length lets just one character follow the prefix; "digit10" stays whole and finds no
  // match.
  if (n.size() == 6 && n.rfind("digit", 0) == 0) n = n.substr(5);
  // XKB numbers the letters consecutively, as it does the digits and F-keys, so "c" is XKB_KEY_a +
  // 2.
  if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') return XKB_KEY_a + (n[0] - 'a');
  if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return XKB_KEY_0 + (n[0] - '0');
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < n.size(); ++i) {
      if (n[i] < '0' || n[i] > '9') return lookup(kKeys, n);
      number = number * 10 + (n[i] - '0');
    }
    // "f5" gives XKB_KEY_F1 + 4. "f05", "f0" and "f25" fail this test and then match nothing in
    // the table.
    if (number >= 1 && number <= kMaxFunctionKey && n[1] != '0') {
      return XKB_KEY_F1 + static_cast<std::uint32_t>(number - 1);
    }
  }
  return lookup(kKeys, n);
}

}  // namespace

Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    // Without a further plus sign the count is npos, which takes the rest of the text. A trailing
    // plus sign leaves start at the end and adds an empty part. Trimming makes "Ctrl + K" work.
    parts.push_back(text::trim_ascii_space(
        text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() == 1 && parts[0].empty()) return zz::err(std::string("the shortcut is empty"));
  Accelerator out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // A plus sign is always a separator, so "Ctrl++" gives two empty parts and ends here.
    if (part.empty()) return zz::err(std::string("a key name is missing between the \"+\" signs"));
    const auto modifier = lookup(kModifiers, platform::text::ascii_lower(part));
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (!modifier) {
        // The lookup only picks the clearer message: "K+Ctrl" has its key in the wrong place,
        // while "Foo+K" has an unknown word.
        if (key_symbol(part)) {
          return zz::err(fmt::format("`{}` is not a modifier; the main key comes last", part));
        }
        return zz::err(fmt::format("unknown modifier `{}`", part));
      }
      // The test is on the bit, not the name, so "Ctrl+Control+K" is refused as well.
      if ((out.modifiers & *modifier) != 0) {
        return zz::err(fmt::format("modifier `{}` is given twice", part));
      }
      out.modifiers = static_cast<std::uint16_t>(out.modifiers | *modifier);
      continue;
    }
    // Catches texts such as "Ctrl+Shift", or "Shift" alone, before they are reported as an unknown
    // key.
    if (modifier) return zz::err(fmt::format("no main key after the modifier `{}`", part));
    const auto key = key_symbol(part);
    if (!key) return zz::err(fmt::format("unknown key `{}`", part));
    out.keysym = *key;
  }
  // The range runs from F13 to F24. "F13" alone passes, but "Shift+F5" fails because Shift is not
  // among kCommandModifiers.
  const bool lone_key_allowed = out.keysym >= XKB_KEY_F1 + (kFirstLoneFunctionKey - 1) &&
                                out.keysym < XKB_KEY_F1 + kMaxFunctionKey;
  if ((out.modifiers & kCommandModifiers) == 0 && !lone_key_allowed) {
    return zz::err(
        fmt::format("a shortcut needs Ctrl, Alt or Super: `{}`", text::trim_ascii_space(text)));
  }
  return out;
}

// Modifiers come out in a fixed order whatever order was parsed: "shift+ctrl+k" becomes
// "Ctrl+Shift+K".
std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.modifiers & kModCtrl) out += "Ctrl+";
  if (a.modifiers & kModAlt) out += "Alt+";
  if (a.modifiers & kModShift) out += "Shift+";
  if (a.modifiers & kModSuper) out += "Super+";
  if (a.keysym >= XKB_KEY_a && a.keysym <= XKB_KEY_z) {
    out += static_cast<char>('A' + (a.keysym - XKB_KEY_a));
  } else if (a.keysym >= XKB_KEY_0 && a.keysym <= XKB_KEY_9) {
    out += static_cast<char>('0' + (a.keysym - XKB_KEY_0));
  } else if (a.keysym >= XKB_KEY_F1 && a.keysym < XKB_KEY_F1 + kMaxFunctionKey) {
    out += fmt::format("F{}", a.keysym - XKB_KEY_F1 + 1);
  } else {
    // Stays "?" for a symbol outside the table, a text that parse_accelerator does not accept as a
    // key.
    std::string_view name = "?";
    // The first entry with the symbol wins, so Return is shown as "Enter" and the minus key as
    // "Minus". Reordering aliases in kKeys changes the shown text.
    for (const auto& k : kKeys) {
      if (k.value == a.keysym) {
        name = k.name;
        break;
      }
    }
    std::string n(name);
    // Only the first letter is raised, giving "Pageup"; parsing ignores case, so it still reads
    // back.
    if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
    out += n;
  }
  return out;
}

}  // namespace zz::platform::webhost

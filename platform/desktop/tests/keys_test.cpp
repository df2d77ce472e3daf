/*
 * Checks how text becomes key combos and sequences, how a combo is printed as a label, and which X
 * keysym a key yields. The larger checks are tables whose loops run one row at a time under
 * SCOPED_TRACE, so a failure names its row. A parse gives either a value or an error text, and the
 * loops assert which one came back before reading it. Error texts are compared whole, so rewording
 * one in the parser breaks these tests.
 */
#include "platform/desktop/keys.hpp"

#include <gtest/gtest.h>

namespace zz::platform::desktop {
namespace {

constexpr Key K(KeyKind k) { return Key::of(k); }
constexpr Key C(char32_t c) { return Key::character(static_cast<std::uint32_t>(c)); }

TEST(ParseKeyCombo, NamesAliasesAndForms) {
  struct Case {
    const char* text;
    // In the order typed, repeats kept: "meta+option" gives Alt twice.
    KeyCombo keys;
    // Built from the parsed keys, not from the text, so "Return" is labelled "Enter". Letters are
    // shown in upper case, so "a" and "A" share a label though their keys differ.
    const char* label;
  } cases[] = {
      {"Ctrl+Shift+T", {K(KeyKind::Ctrl), K(KeyKind::Shift), C('t')}, "Ctrl+Shift+T"},
      {"A", {C('A')}, "A"},
      {"a", {C('a')}, "A"},
      {"Return", {K(KeyKind::Enter)}, "Enter"},
      {"enter", {K(KeyKind::Enter)}, "Enter"},
      {"KP_Enter", {K(KeyKind::Enter)}, "Enter"},
      {"kp-enter", {K(KeyKind::Enter)}, "Enter"},
      {"meta+option", {K(KeyKind::Alt), K(KeyKind::Alt)}, "Alt+Alt"},
      {"cmd+win+logo",
       {K(KeyKind::Super), K(KeyKind::Super), K(KeyKind::Super)},
       "Super+Super+Super"},
      {"control_r+ctl", {K(KeyKind::Ctrl), K(KeyKind::Ctrl)}, "Ctrl+Ctrl"},
      {"alt+F4", {K(KeyKind::Alt), Key::function(4)}, "Alt+F4"},
      {"f24", {Key::function(24)}, "F24"},
      {"F05", {Key::function(5)}, "F5"},
      {"f", {C('f')}, "F"},
      {"+", {C('+')}, "+"},
      {"ctrl++", {K(KeyKind::Ctrl), C('+')}, "Ctrl++"},
      {"ctrl+plus", {K(KeyKind::Ctrl), C('+')}, "Ctrl++"},
      {"  ctrl + c  ", {K(KeyKind::Ctrl), C('c')}, "Ctrl+C"},
      {"Page-Down", {K(KeyKind::PageDown)}, "PageDown"},
      {"prior+next", {K(KeyKind::PageUp), K(KeyKind::PageDown)}, "PageUp+PageDown"},
      {"esc+BackSpace+del+ins",
       {K(KeyKind::Escape), K(KeyKind::Backspace), K(KeyKind::Delete), K(KeyKind::Insert)},
       "Esc+Backspace+Delete+Insert"},
      {"arrowup+kp_down+Left+arrow_right",
       {K(KeyKind::Up), K(KeyKind::Down), K(KeyKind::Left), K(KeyKind::Right)},
       "\u2191+\u2193+\u2190+\u2192"},
      {"space+caps_lock+sys_req+tab",
       {K(KeyKind::Space), K(KeyKind::CapsLock), K(KeyKind::PrintScreen), K(KeyKind::Tab)},
       "Space+CapsLock+PrintScreen+Tab"},
      {"home+kp_end", {K(KeyKind::Home), K(KeyKind::End)}, "Home+End"},
      {"minus+equals+comma+dot+slash+backslash",
       {C('-'), C('='), C(','), C('.'), C('/'), C('\\')},
       "-+=+,+.+/+\\"},
      {"semicolon+apostrophe+backtick+bracketleft+bracketright",
       {C(';'), C('\''), C('`'), C('['), C(']')},
       ";+'+`+[+]"},
      {"\u00e9", {C(U'\u00e9')}, "\u00c9"},
      {"\u00df", {C(U'\u00df')}, "SS"},
      {"shift+\u00c9", {K(KeyKind::Shift), C(U'\u00c9')}, "Shift+\u00c9"},
      {"shift+T", {K(KeyKind::Shift), C('t')}, "Shift+T"},
      {"a+b", {C('a'), C('b')}, "A+B"},
      {"A+B", {C('A'), C('B')}, "A+B"},
      {"a+b+c+d+e+f", {C('a'), C('b'), C('c'), C('d'), C('e'), C('f')}, "A+B+C+D+E+F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_key_combo(c.text);
    // Must stop here on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, c.keys);
    EXPECT_EQ(combo_label(*parsed), c.label);
  }
}

// Messages quote the combo without its outer blanks but in the case typed. Function numbers run
// from 1 to 24 and a combo holds at most six keys. A plus sign is a key only when alone or last
// after a separator: "ctrl++" parses, "ctrl+" and "++" do not.
TEST(ParseKeyCombo, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty key combo"},
      {" \t\n", "empty key combo"},
      {"++", "invalid key combo `++`"},
      {"ctrl+", "invalid key combo `ctrl+`"},
      {"+a", "invalid key combo `+a`"},
      {"a++b", "invalid key combo `a++b`"},
      {"f25", "unknown key `f25` in `f25`"},
      {"f0", "unknown key `f0` in `f0`"},
      {"F256", "unknown key `F256` in `F256`"},
      {"f-1", "unknown key `f-1` in `f-1`"},
      {"f5a", "unknown key `f5a` in `f5a`"},
      {" ctrl+Foo ", "unknown key `Foo` in `ctrl+Foo`"},
      {"a+b+c+d+e+f+g", "too many keys in `a+b+c+d+e+f+g`"},
      // An unrecognised key is reported before the count.
      {"a+b+c+d+e+f+nope", "unknown key `nope` in `a+b+c+d+e+f+nope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_key_combo(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ParseKeySequence, WordsLimitsAndErrors) {
  auto two = parse_key_sequence("ctrl+c ctrl+v");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((*two)[1], (KeyCombo{K(KeyKind::Ctrl), C('v')}));

  // Blanks around a plus sign make three combos: ctrl, the plus key, c.
  auto three = parse_key_sequence(" ctrl + c ");
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[1], KeyCombo{C('+')});

  std::string sixteen, seventeen;
  // U+2003, the em space, separates combos too. The one after the last a adds no empty seventeenth
  // combo, so this text sits exactly at the limit.
  for (int i = 0; i < 16; ++i) sixteen += "a\u2003";
  seventeen = sixteen + "b";
  EXPECT_EQ(parse_key_sequence(sixteen)->size(), 16u);
  EXPECT_EQ(parse_key_sequence(seventeen).error(), "at most 16 combos per call");
  EXPECT_EQ(parse_key_sequence(" \t ").error(), "empty key combo");
  // The first bad word is reported, even in a sequence that is too long.
  EXPECT_EQ(parse_key_sequence(seventeen + " ctrl+nope").error(),
            "unknown key `nope` in `ctrl+nope`");
}

// Modifiers give the left-hand keysym. Function keys are consecutive: 0xffbe + 23 = 0xffd5 for
// F24. Latin-1 characters are their own code point, and one without a legacy keysym gets
// 0x01000000 added, so U+1F600 gives 0x0101f600.
TEST(KeyKeysym, TheXKeysymOfEachKind) {
  struct Case {
    Key key;
    std::uint32_t keysym;
  } cases[] = {
      {K(KeyKind::Ctrl), 0xffe3},
      {K(KeyKind::Shift), 0xffe1},
      {K(KeyKind::Alt), 0xffe9},
      {K(KeyKind::Super), 0xffeb},
      {K(KeyKind::Enter), 0xff0d},
      {K(KeyKind::Tab), 0xff09},
      {K(KeyKind::Escape), 0xff1b},
      {K(KeyKind::Backspace), 0xff08},
      {K(KeyKind::Delete), 0xffff},
      {K(KeyKind::Insert), 0xff63},
      {K(KeyKind::PageUp), 0xff55},
      {K(KeyKind::PageDown), 0xff56},
      {K(KeyKind::Right), 0xff53},
      {K(KeyKind::Space), 0x20},
      {K(KeyKind::CapsLock), 0xffe5},
      {K(KeyKind::PrintScreen), 0xff61},
      {Key::function(1), 0xffbe},
      {Key::function(24), 0xffd5},
      {C('a'), 0x61},
      {C(U'\u00e9'), 0xe9},
      {C(U'\u20ac'), 0x20ac},
      {C(U'\U0001F600'), 0x0101f600},
      {C(U'\u0416'), 0x6f6},  // Cyrillic Zhe has a legacy keysym
  };
  for (const auto& c : cases) {
    // Printed in decimal: a failure for 0xffe3 shows 65507.
    SCOPED_TRACE(c.keysym);
    EXPECT_EQ(key_keysym(c.key), c.keysym);
  }
}

TEST(KeyEquality, PayloadCountsOnlyForItsKind) {
  // Ctrl uses neither 3 nor 99, so comparing all members blindly would fail here.
  EXPECT_EQ(Key::of(KeyKind::Ctrl), (Key{KeyKind::Ctrl, 3, 99}));
  EXPECT_NE(Key::function(1), Key::function(2));
  EXPECT_NE(C('a'), C('A'));
  EXPECT_NE(C('a'), K(KeyKind::Ctrl));
}

}  // namespace
}  // namespace zz::platform::desktop

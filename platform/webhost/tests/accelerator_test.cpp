// The accelerator parser: the names it accepts, and the reason it gives for what it refuses.
#include "platform/webhost/accelerator.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace zz::platform::webhost {
namespace {

// Each row pairs a text with the exact modifier mask and keysym it must give. Together they pin
// that case, outer and inner spaces and modifier order do not matter, and that synonyms such as
// Meta and Super agree.
TEST(Accelerator, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint16_t modifiers;
    std::uint32_t keysym;
  };
  // Letters map to the lower-case keysym even with Shift, so "Ctrl+Alt+Shift+X" expects XKB_KEY_x
  // plus the Shift bit. F13 and F24 stand without a modifier, unlike the F1 and F12 rows among the
  // refusals.
  const Case cases[] = {
      {"Ctrl+Alt+Shift+X", kModCtrl | kModAlt | kModShift, XKB_KEY_x},
      {"  Ctrl+Alt+Shift+X  ", kModCtrl | kModAlt | kModShift, XKB_KEY_x},
      {"ctrl + alt + shift + x", kModCtrl | kModAlt | kModShift, XKB_KEY_x},
      {"Shift+Alt+Ctrl+X", kModCtrl | kModAlt | kModShift, XKB_KEY_x},
      {"CONTROL+q", kModCtrl, XKB_KEY_q},
      {"CmdOrCtrl+KeyE", kModCtrl, XKB_KEY_e},
      {"CommandOrControl+Digit5", kModCtrl, XKB_KEY_5},
      {"Super+Escape", kModSuper, XKB_KEY_Escape},
      {"Meta+Esc", kModSuper, XKB_KEY_Escape},
      {"Option+F12", kModAlt, XKB_KEY_F12},
      {"F13", 0, XKB_KEY_F13},
      {"f24", 0, XKB_KEY_F24},
      {"Shift+F13", kModShift, XKB_KEY_F13},
      {"Shift+Ctrl+X", kModCtrl | kModShift, XKB_KEY_x},
      {"Alt+Enter", kModAlt, XKB_KEY_Return},
      {"Super+X", kModSuper, XKB_KEY_x},
      {"Ctrl+F24", kModCtrl, XKB_KEY_F24},
      {"Alt+Space", kModAlt, XKB_KEY_space},
      {"Ctrl+Shift+ArrowUp", kModCtrl | kModShift, XKB_KEY_Up},
      {"Ctrl+PageDown", kModCtrl, XKB_KEY_Page_Down},
      {"Ctrl+Alt+Delete", kModCtrl | kModAlt, XKB_KEY_Delete},
      {"Ctrl+-", kModCtrl, XKB_KEY_minus},
      {"Ctrl+Slash", kModCtrl, XKB_KEY_slash},
      {"Alt+0", kModAlt, XKB_KEY_0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    // The result is read through below, so a refusal has to stop the test here; the rows after it
    // then do not run.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->keysym, c.keysym);
  }
}

// Compares the whole message, so any change of wording in the parser must be made here too. Names
// are quoted as typed: "Ctrl+ctrl+X" reports `ctrl`, not `Ctrl`.
TEST(Accelerator, RefusedTextsSayWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The rows also fix the edges: F0 and F25 lie just outside the function keys, and both a leading
  // and a doubled plus sign count as a missing name. Outer spaces are trimmed from the quoted text
  // while inner ones stay, as in `shift + enter`.
  const Case cases[] = {
      {"", "the shortcut is empty"},
      {"   ", "the shortcut is empty"},
      {"Ctrl+Alt+Bogus", "unknown key `Bogus`"},
      {"Ctrl+", "a key name is missing between the \"+\" signs"},
      {"Ctrl++X", "a key name is missing between the \"+\" signs"},
      {"+X", "a key name is missing between the \"+\" signs"},
      {"Ctrl+Alt", "no main key after the modifier `Alt`"},
      {"X+Ctrl", "`X` is not a modifier; the main key comes last"},
      {"Hyper+X", "unknown modifier `Hyper`"},
      {"Ctrl+ctrl+X", "modifier `ctrl` is given twice"},
      {"Ctrl+F0", "unknown key `F0`"},
      {"Ctrl+F25", "unknown key `F25`"},
      {"Ctrl+XY", "unknown key `XY`"},
      {"Ctrl+é", "unknown key `é`"},
      // A key without Ctrl, Alt or Super would be taken from every program on the desktop.
      {"X", "a shortcut needs Ctrl, Alt or Super: `X`"},
      {"  x ", "a shortcut needs Ctrl, Alt or Super: `x`"},
      {"Enter", "a shortcut needs Ctrl, Alt or Super: `Enter`"},
      {"Space", "a shortcut needs Ctrl, Alt or Super: `Space`"},
      {"Escape", "a shortcut needs Ctrl, Alt or Super: `Escape`"},
      {"Tab", "a shortcut needs Ctrl, Alt or Super: `Tab`"},
      {"5", "a shortcut needs Ctrl, Alt or Super: `5`"},
      {"Shift+X", "a shortcut needs Ctrl, Alt or Super: `Shift+X`"},
      {"shift + enter", "a shortcut needs Ctrl, Alt or Super: `shift + enter`"},
      {"F1", "a shortcut needs Ctrl, Alt or Super: `F1`"},
      {"F12", "a shortcut needs Ctrl, Alt or Super: `F12`"},
      {"Shift+F5", "a shortcut needs Ctrl, Alt or Super: `Shift+F5`"},
      // A name that is not a key is reported as such before the missing modifier.
      {"Bogus", "unknown key `Bogus`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.reason);
  }
}

// Checks printing and parsing against each other: text to shortcut, back to text, and to a
// shortcut again.
TEST(Accelerator, CanonicalTextReadsBackTheSameShortcut) {
  // These texts must already be in canonical form, because the printed text is compared with them
  // directly. That means Ctrl, Alt, Shift in this order, capitalised names, and "Minus" spelled
  // out although the parser also takes the sign.
  for (const char* text :
       {"Ctrl+Alt+Shift+X", "Super+F7", "Alt+Space", "Ctrl+Minus", "Ctrl+Shift+9", "F13"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(accelerator_text(*parsed), text);
    auto again = parse_accelerator(accelerator_text(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
  }
}

}  // namespace
}  // namespace zz::platform::webhost

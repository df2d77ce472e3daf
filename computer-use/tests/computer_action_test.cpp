// Reading the computer tool's arguments: each action's defaults and limits, the first failing
// check's text, the wire names, the target points and the one-line descriptions.
#include "computer-use/computer_action.hpp"

#include <gtest/gtest.h>

namespace zz::computer_use {
namespace {

using nlohmann::json;

// The expected list in the order the refusal prints it. The "case matters" row compares the whole
// string, so adding, renaming or reordering an action in the parser means changing this text too.
std::string all_names() {
  return "screenshot, screen_info, cursor_position, wait, mouse_move, left_click, right_click, "
         "middle_click, double_click, triple_click, left_click_drag, left_mouse_down, "
         "left_mouse_up, scroll, type, key, hold_key";
}

// Folds both outcomes into one string, so that a table row needs a single comparison. Arguments
// that parse when they should be refused give "<parsed>", which equals none of the expected errors
// and shows up plainly in the failure.
std::string parse_error(const json& args) {
  auto r = parse_action(args);
  return r ? std::string("<parsed>") : r.error();
}

// Errors are compared as whole strings, so any change of wording breaks a row. Where a row holds
// two faults it pins the order of the checks: a drag with a one-number start and no end is refused
// for its start.
TEST(ParseAction, RefusalsNameTheArgumentAndTheFirstFailingCheckWins) {
  // One character past the limit of 4000; the accepted side of the same edge is checked in the
  // next test.
  const std::string long_text(4001, 'a');
  struct Case {
    const char* name;
    // A braced list of pairs that each begin with a string becomes a JSON object, and a list of
    // plain numbers becomes an array. The "not an object" row therefore has to call json::array to
    // get a list.
    json args;
    std::string error;
  } cases[] = {
      {"not an object", json::array({"screenshot"}), "missing `action`"},
      {"no action", json::object(), "missing `action`"},
      {"action not a string", {{"action", 3}}, "missing `action`"},
      {"case matters",
       {{"action", "Screenshot"}},
       "unknown action `Screenshot`; use one of " + all_names()},
      {"region not four",
       {{"action", "screenshot"}, {"region", {1, 2, 3}}},
       "`region` must be [x, y, w, h]"},
      {"region of text",
       {{"action", "screenshot"}, {"region", "0,0,1,1"}},
       "`region` must be [x, y, w, h]"},
      {"region under one pixel",
       {{"action", "screenshot"}, {"region", {0, 0, 0.5, 10}}},
       "`region` must be non-negative [x, y, w, h] with w, h \u2265 1"},
      {"region with a word",
       {{"action", "screenshot"}, {"region", {1, 2, "a", 4}}},
       "`region` must be non-negative [x, y, w, h] with w, h \u2265 1"},
      {"wait too long", {{"action", "wait"}, {"ms", 10001}}, "`ms` must be 0..=10000"},
      {"wait fractional", {{"action", "wait"}, {"ms", 1.5}}, "`ms` must be 0..=10000"},
      {"wait negative", {{"action", "wait"}, {"ms", -1}}, "`ms` must be 0..=10000"},
      {"move without point", {{"action", "mouse_move"}}, "`mouse_move` needs `coordinate`"},
      {"short point",
       {{"action", "left_click"}, {"coordinate", {10}}},
       "`coordinate` must be [x, y]"},
      {"point of text",
       {{"action", "left_click"}, {"coordinate", {10, "5"}}},
       "`coordinate` must be numbers"},
      {"negative point",
       {{"action", "left_click"}, {"coordinate", {-1, 5}}},
       "`coordinate` must be non-negative screenshot pixels"},
      {"key as modifier",
       {{"action", "left_click"}, {"combo", "ctrl+a"}},
       "click modifiers may only be ctrl, shift, alt or super"},
      {"unknown modifier",
       {{"action", "left_click"}, {"text", "ctrl+foo"}},
       "unknown key `foo` in `ctrl+foo`"},
      {"drag start checked first",
       {{"action", "left_click_drag"}, {"start_coordinate", {1}}},
       "`start_coordinate` must be [x, y]"},
      {"drag without end",
       {{"action", "left_click_drag"}, {"start_coordinate", {1, 2}}},
       "`left_click_drag` needs `coordinate`"},
      {"direction case",
       {{"action", "scroll"}, {"direction", "Down"}},
       "unknown scroll direction `Down`"},
      {"amount as float", {{"action", "scroll"}, {"amount", 3.0}}, "`amount` must be 1..=20"},
      {"amount zero", {{"action", "scroll"}, {"amount", 0}}, "`amount` must be 1..=20"},
      {"amount 21", {{"action", "scroll"}, {"amount", 21}}, "`amount` must be 1..=20"},
      {"amount text", {{"action", "scroll"}, {"amount", "3"}}, "`amount` must be 1..=20"},
      {"type without text", {{"action", "type"}, {"text", 5}}, "`type` needs `text`"},
      {"type empty", {{"action", "type"}, {"text", ""}}, "`text` must not be empty"},
      {"type too long",
       {{"action", "type"}, {"text", long_text}},
       "`text` is limited to 4000 characters per call"},
      // Control characters would press keys the approval never showed.
      {"type backspace",
       {{"action", "type"}, {"text", "ab\bc\033d\177e\003f"}},
       "`text` holds the control character U+0008 at character 3: `type` sends only printable "
       "text, tabs and line breaks; press other keys with `key`"},
      {"type escape",
       {{"action", "type"}, {"text", "\u00e9\x1b"}},
       "`text` holds the control character U+001B at character 2: `type` sends only printable "
       "text, tabs and line breaks; press other keys with `key`"},
      {"type delete",
       {{"action", "type"}, {"text", "x\t\n\r\x7f"}},
       "`text` holds the control character U+007F at character 5: `type` sends only printable "
       "text, tabs and line breaks; press other keys with `key`"},
      {"type nul",
       {{"action", "type"}, {"text", std::string("a\0b", 3)}},
       "`text` holds the control character U+0000 at character 2: `type` sends only printable "
       "text, tabs and line breaks; press other keys with `key`"},
      {"key without combo", {{"action", "key"}}, "`key` needs `combo` (e.g. ctrl+shift+t)"},
      {"key blank", {{"action", "key"}, {"combo", "   "}}, "empty key combo"},
      {"hold without combo", {{"action", "hold_key"}, {"ms", 100}}, "`hold_key` needs `combo`"},
      {"hold too long",
       {{"action", "hold_key"}, {"combo", "shift"}, {"ms", 5001}},
       "`ms` must be 0..=5000"},
  };
  // The trace names the row, and EXPECT rather than ASSERT lets the remaining rows run after a
  // mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.args), c.error);
  }
}

TEST(ParseAction, DefaultsAndAcceptedEdges) {
  // A direction that is not a string and an amount of null both count as absent and take the
  // defaults, down and 3. A string that names no direction, or an amount such as "3" or 3.0, is
  // refused instead, as the table above shows.
  auto scroll = parse_action({{"action", "scroll"}, {"direction", 5}, {"amount", nullptr}});
  // The result is dereferenced next, which needs a parsed value, so a failure has to end the test
  // here.
  ASSERT_TRUE(scroll.ok());
  const auto* s = scroll->as<action::Scroll>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->direction, ScrollDirection::down);
  EXPECT_EQ(s->amount, 3u);
  EXPECT_FALSE(s->coordinate);
  // 20 is the upper end of the range 1..=20 and is accepted; the table above refuses 21.
  EXPECT_EQ(parse_action({{"action", "scroll"}, {"amount", 20}})->as<action::Scroll>()->amount,
            20u);

  // A monitor that is not a non-negative integer is dropped without an error, so the screenshot
  // parses as if no monitor had been named. This is laxer than `amount`, which refuses the same
  // kinds of value.
  for (const json& monitor : {json(-1), json(1.5), json("1")}) {
    SCOPED_TRACE(monitor.dump());
    auto shot = parse_action({{"action", "screenshot"}, {"monitor", monitor}});
    ASSERT_TRUE(shot.ok());
    EXPECT_FALSE(shot->as<action::Screenshot>()->monitor);
  }
  // The leading star opens the optional monitor, not the parse result.
  EXPECT_EQ(
      *parse_action({{"action", "screenshot"}, {"monitor", 2}})->as<action::Screenshot>()->monitor,
      2u);

  // The two actions share `ms` but not its default: 1000 for a wait, 500 for a held key.
  EXPECT_EQ(parse_action({{"action", "wait"}})->as<action::Wait>()->ms, 1000u);
  // The keys come from `text` here, because `combo` is absent.
  EXPECT_EQ(parse_action({{"action", "hold_key"}, {"text", "shift"}})->as<action::HoldKey>()->ms,
            500u);

  // 4000 two-byte letters are 4000 characters, not 8000.
  std::string letters;
  for (int i = 0; i < 4000; ++i) letters += "\u00e9";
  EXPECT_TRUE(parse_action({{"action", "type"}, {"text", letters}}).ok());
  // A single blank is text worth typing, whereas a blank `combo` is refused for `key` as empty.
  EXPECT_TRUE(parse_action({{"action", "type"}, {"text", " "}}).ok());
  // Tabs and line breaks are typed; a character beyond the C0 controls is text.
  EXPECT_TRUE(parse_action({{"action", "type"}, {"text", "a\tb\r\nc\u0085\u00a0"}}).ok());

  // A null coordinate counts as no coordinate, so the click stays at the cursor instead of failing
  // as a malformed point. Blank `text` gives no modifiers and no error.
  auto click = parse_action({{"action", "left_click"}, {"coordinate", nullptr}, {"text", "   "}});
  ASSERT_TRUE(click.ok());
  EXPECT_FALSE(click->as<action::Click>()->coordinate);
  EXPECT_TRUE(click->as<action::Click>()->modifiers.empty());

  // "combo" wins over "text" for the modifiers.
  auto mods = parse_action({{"action", "right_click"}, {"combo", "ctrl+shift"}, {"text", "a"}});
  // Had `text` been read, the call would have failed, because "a" is not one of the four modifiers
  // a click accepts.
  ASSERT_TRUE(mods.ok());
  EXPECT_EQ(mods->as<action::Click>()->modifiers,
            (KeyCombo{Key::of(KeyKind::Ctrl), Key::of(KeyKind::Shift)}));

  // A plus joins keys pressed together and a blank separates combos, so this is Ctrl+A followed by
  // Delete: two combos.
  auto keys = parse_action({{"action", "key"}, {"text", "ctrl+a Delete"}});
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->as<action::KeySequence>()->combos.size(), 2u);
}

// Parsing a name and asking for it back must give the same string. The click names are the
// interesting ones, since they all share one action type and differ only in button and count.
TEST(ActionName, ClicksAreNamedByButtonAndCount) {
  struct Case {
    const char* action;
  } cases[] = {{"left_click"},   {"right_click"},     {"middle_click"}, {"double_click"},
               {"triple_click"}, {"left_mouse_down"}, {"key"},          {"screen_info"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    json args = {{"action", c.action}};
    // `key` is refused without a combo, while the other names in the table parse with nothing but
    // the action.
    if (std::string_view(c.action) == "key") args["combo"] = "a";
    auto a = parse_action(args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(action_name(*a), c.action);
  }
  // No action name asks for five clicks, so the value is built by hand. A left-button count
  // without a name of its own falls back to left_click.
  EXPECT_EQ(action_name(ComputerAction{action::Click{MouseButton::left, 5, {}, {}}}), "left_click");
}

// Callers get the points in the order the pointer visits them. The "type" row also shows that a
// coordinate given to an action that has no use for one is ignored, neither refused nor reported.
TEST(ActionPoints, DragStartComesBeforeItsEnd) {
  struct Case {
    const char* name;
    json args;
    std::vector<ScreenshotPoint> points;
    // True for the actions that only look or wait, false for those that send input.
    bool observe;
  } cases[] = {
      {"drag with start",
       {{"action", "left_click_drag"}, {"start_coordinate", {1, 2}}, {"coordinate", {3, 4}}},
       {{1, 2}, {3, 4}},
       false},
      {"drag from cursor",
       {{"action", "left_click_drag"}, {"coordinate", {3, 4}}},
       {{3, 4}},
       false},
      {"click at cursor", {{"action", "left_click"}}, {}, false},
      {"scroll at", {{"action", "scroll"}, {"coordinate", {5, 6}}}, {{5, 6}}, false},
      {"type", {{"action", "type"}, {"text", "x"}, {"coordinate", {5, 6}}}, {}, false},
      {"screenshot", {{"action", "screenshot"}}, {}, true},
      {"wait", {{"action", "wait"}}, {}, true},
      {"cursor", {{"action", "cursor_position"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_action(c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(action_points(*a), c.points);
    EXPECT_EQ(is_observe_action(*a), c.observe);
  }
}

TEST(DescribeAction, OneLineForTheApproval) {
  // Ten lines of 9 characters and 10 digits make 100, well past the 80 that the description shows.
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += "line one\n";
  hundred += "0123456789";
  // Eight times 9 characters plus a last 8 gives exactly 80. The return sign takes three bytes in
  // UTF-8, so a cut counted in bytes would fall earlier and fail the "type long" row.
  std::string eighty_shown;
  for (int i = 0; i < 8; ++i) eighty_shown += "line one\u23CE";
  eighty_shown += "line one";  // 80 characters
  struct Case {
    const char* name;
    json args;
    // Points are rounded to whole pixels (12.5 gives 13, 0.4 gives 0) but a region keeps its
    // fractions. A region also takes the place of the monitor in the text. Click modifiers and the
    // hold time do not appear in the line.
    std::string line;
  } cases[] = {
      {"scroll default", {{"action", "scroll"}}, "scroll down \u00D73"},
      {"scroll at",
       {{"action", "scroll"}, {"direction", "up"}, {"amount", 5}, {"coordinate", {640, 400}}},
       "scroll up \u00D75 at (640, 400)"},
      {"region keeps fractions",
       {{"action", "screenshot"}, {"monitor", 1}, {"region", {100, 10.5, 50, 20}}},
       "screenshot of region [100, 10.5, 50, 20]"},
      {"monitor", {{"action", "screenshot"}, {"monitor", 1}}, "screenshot of monitor 1"},
      {"screenshot", {{"action", "screenshot"}}, "screenshot"},
      {"wait", {{"action", "wait"}, {"ms", 250}}, "wait 250 ms"},
      {"drag from cursor",
       {{"action", "left_click_drag"}, {"coordinate", {200, 300}}},
       "drag from cursor to (200, 300)"},
      {"drag rounds halves away",
       {{"action", "left_click_drag"}, {"start_coordinate", {12.5, 0.4}}, {"coordinate", {2, 3}}},
       "drag from (13, 0) to (2, 3)"},
      {"click at",
       {{"action", "left_click"}, {"coordinate", {12, 34}}, {"text", "shift"}},
       "left_click at (12, 34)"},
      {"click at cursor", {{"action", "double_click"}}, "double_click"},
      {"mouse move",
       {{"action", "mouse_move"}, {"coordinate", {1.5, 2.5}}},
       "mouse_move at (2, 3)"},
      {"key", {{"action", "key"}, {"combo", "ctrl+a Delete"}}, "key Ctrl+A Delete"},
      {"hold", {{"action", "hold_key"}, {"text", "shift"}, {"ms", 900}}, "hold_key Shift"},
      {"type short", {{"action", "type"}, {"text", "a\r\nb"}}, "type \u00ABa\r\u23CEb\u00BB"},
      {"type long",
       {{"action", "type"}, {"text", hundred}},
       "type \u00AB" + eighty_shown + "\u2026\u00BB"},
      {"screen info", {{"action", "screen_info"}}, "screen_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_action(c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(describe_action(*a), c.line);
  }
}

// Lists the keys that would be pressed, one entry per combo, in display spelling. Text for `type`
// gives no entry even when it reads "ctrl+a", because those are six characters to be typed and not
// a key press.
TEST(ActionKeyTexts, ModifiersCombosAndHoldsOnly) {
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> texts;
  } cases[] = {
      {"click with modifiers", {{"action", "left_click"}, {"combo", "ctrl+shift"}}, {"Ctrl+Shift"}},
      {"click without", {{"action", "left_click"}}, {}},
      {"key sequence", {{"action", "key"}, {"combo", "ctrl+c ctrl+v"}}, {"Ctrl+C", "Ctrl+V"}},
      {"hold", {{"action", "hold_key"}, {"combo", "alt+tab"}}, {"Alt+Tab"}},
      {"type", {{"action", "type"}, {"text", "ctrl+a"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_action(c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(action_key_texts(*a), c.texts);
  }
}

}  // namespace
}  // namespace zz::computer_use

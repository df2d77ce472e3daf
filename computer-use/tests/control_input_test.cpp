// The exact desktop calls of every control action, against a desktop that records them: moves,
// button presses and releases with their order, typing chunks, drag steps, releases that still
// happen after a failure or a stop, and the line the model reads.
#include "computer-use/control_input.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "computer-use/computer_tool.hpp"
#include "computer-use/tests/recording_backend.hpp"

namespace zz::computer_use {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::runtime::CancelToken;
using testing::RecordingBackend;
using Calls = std::vector<std::string>;

// Each test feeds model-style JSON through parse_action and perform_action, then compares the
// lines the recording desktop kept. Googletest builds a new fixture for each TEST_F, so recorded
// calls, the cursor mark and a fired stop don't carry over between tests.
class ControlInput : public ::testing::Test {
 protected:
  ControlInput()
      : backend_(std::make_shared<RecordingBackend>()),
        state_(make_computer_state(backend_, &runtime_)),
        tool_(state_, ComputerConfig{}) {}

  // `points` holds the physical positions the action works on, in order: for a drag, the start and
  // then the target. The coordinates in `args` are not converted here, so a test must pass both.
  // `suffix` ends up at the end of a click's line.
  Result<std::string, std::string> perform(const json& args, std::vector<PhysicalPoint> points,
                                           std::string_view suffix = "") {
    auto a = parse_action(args);
    EXPECT_TRUE(a.ok()) << a.error();
    // EXPECT_TRUE records a failure but does not return, so this guard keeps a failed parse from
    // being dereferenced below.
    if (!a) return zz::err(a.error());
    return perform_action(*a, tool_, points, suffix, stop_);
  }
  // The stop fires right after the desktop recorded `line`.
  void stop_after(std::string line) {
    // The comparison is on the whole recorded line, and the first match already cancels. Nothing
    // here rearms stop_, so a test should make the stopped action its last one.
    backend_->on_record([this, line](const std::string& got) {
      if (got == line) stop_.cancel();
    });
  }

  // Declared before state_, which is given its address: members are built in this order and
  // destroyed in reverse, so the runtime outlives the state.
  platform::runtime::Runtime runtime_;
  // Shared with the state, so the test reads the same call list the action writes to.
  std::shared_ptr<RecordingBackend> backend_;
  std::shared_ptr<ComputerState> state_;
  ComputerTool tool_;
  CancelToken stop_;
};

TEST_F(ControlInput, ClicksMoveThenPressAndReleaseWithModifiersAroundThem) {
  struct Case {
    const char* name;
    json args;
    // Physical points differ from the requested coordinates on purpose: (10, 20) against (15, 30)
    // shows that the move uses the physical point while the line names both.
    std::vector<PhysicalPoint> points;
    // Compared as a whole, so order counts: modifiers go down after the move and come up in
    // reverse, Ctrl, Shift, then Shift, Ctrl.
    Calls calls;
    std::string line;
  } cases[] = {
      {"left click at the cursor",
       {{"action", "left_click"}},
       {},
       {"button left down", "button left up"},
       "left_click at the cursor on monitor 0 \"TEST-1\""},
      {"double click at a point",
       {{"action", "double_click"}, {"coordinate", {10, 20}}},
       {{15, 30}},
       {"move 15 30", "button left down", "button left up", "button left down", "button left up"},
       "double_click at (10, 20) \u2192 physical (15, 30) on monitor 0 \"TEST-1\""},
      {"right click with modifiers",
       {{"action", "right_click"}, {"coordinate", {1, 2}}, {"text", "ctrl+shift"}},
       {{3, 4}},
       {"move 3 4", "key Ctrl down", "key Shift down", "button right down", "button right up",
        "key Shift up", "key Ctrl up"},
       "right_click at (1, 2) \u2192 physical (3, 4) on monitor 0 \"TEST-1\""},
      {"triple click",
       {{"action", "triple_click"}},
       {},
       {"button left down", "button left up", "button left down", "button left up",
        "button left down", "button left up"},
       "triple_click at the cursor on monitor 0 \"TEST-1\""},
  };
  // The order of the rows matters to the cursor mark check after the loop: the right click is the
  // last row with a point, and the triple click after it must leave (3, 4) in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_calls();
    auto r = perform(c.args, c.points, " on monitor 0 \"TEST-1\"");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.line);
    EXPECT_EQ(backend_->calls(), c.calls);
  }
  // Only moves set the cursor mark: the clicks without a point left the last one.
  EXPECT_EQ(tool_.cursor_mark(), (PhysicalPoint{3, 4}));
}

TEST_F(ControlInput, AFailedClickStillReleasesItsModifiersAndTheReleaseErrorWins) {
  // The failure is chosen by the call's recorded line. A failing call is still recorded, which is
  // why it appears in the expected list below.
  backend_->fail_call("button left down");
  auto click_failed = perform({{"action", "left_click"}, {"text", "ctrl"}}, {});
  ASSERT_FALSE(click_failed.ok());
  EXPECT_EQ(click_failed.error(), "input failed: button left down");
  // No "button left up" follows, because the press itself failed; only the modifier that did go
  // down is released.
  EXPECT_EQ(backend_->calls(), (Calls{"key Ctrl down", "button left down", "key Ctrl up"}));

  backend_->clear_calls();
  backend_->fail_call("button left down");
  backend_->fail_call("key Ctrl up");
  auto both_failed = perform({{"action", "left_click"}, {"text", "ctrl"}}, {});
  ASSERT_FALSE(both_failed.ok());
  // The click's own error is dropped here, so the caller learns that Ctrl may still be down.
  EXPECT_EQ(both_failed.error(), "input failed: key Ctrl up");
}

TEST_F(ControlInput, ADragFromTheCursorTakesTwelveStepsEndingOnTheTarget) {
  // Only the target is passed in `points`, so the drag has to take its start from the desktop's
  // pointer.
  backend_->set_pointer({0, 0});
  auto r = perform({{"action", "left_click_drag"}, {"coordinate", {80, 40}}}, {{120, 60}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "drag from cursor to (80, 40) (physical (0, 0) \u2192 (120, 60))");
  Calls expected{"move 0 0", "button left down"};
  // From (0, 0) to (120, 60) in twelve steps is 10 across and 5 down each time: step 1 is (10, 5)
  // and step 12 is exactly (120, 60). The loop starts at 1 because the move to the start comes
  // before the press.
  for (int i = 1; i <= 12; ++i) expected.push_back(fmt::format("move {} {}", 10 * i, 5 * i));
  expected.push_back("button left up");
  EXPECT_EQ(backend_->calls(), expected);
  EXPECT_EQ(tool_.cursor_mark(), (PhysicalPoint{120, 60}));
}

TEST_F(ControlInput, ADragWhoseMoveFailsStillReleasesTheButton) {
  // This is the fifth of the twelve steps: 5 * 10 and 5 * 5.
  backend_->fail_call("move 50 25");
  auto r =
      perform({{"action", "left_click_drag"}, {"start_coordinate", {0, 0}}, {"coordinate", {9, 9}}},
              {{0, 0}, {120, 60}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "input failed: move 50 25");
  const Calls calls = backend_->calls();
  // The size is unsigned, so with fewer than two calls the index below would wrap around; the
  // assert ends the test first.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "move 50 25");
  EXPECT_EQ(calls.back(), "button left up");

  // When the release fails too, its error is the one reported.
  backend_->clear_calls();
  backend_->fail_call("move 10 5");
  backend_->fail_call("button left up");
  auto both =
      perform({{"action", "left_click_drag"}, {"start_coordinate", {0, 0}}, {"coordinate", {9, 9}}},
              {{0, 0}, {120, 60}});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "input failed: button left up");
}

TEST_F(ControlInput, AStoppedDragStartsNoFurtherMoveButReleasesTheButton) {
  // The third step triggers the stop. That move is already recorded, so it stays in the list, and
  // the fourth, "move 40 20", must not appear.
  stop_after("move 30 15");
  auto r =
      perform({{"action", "left_click_drag"}, {"start_coordinate", {0, 0}}, {"coordinate", {9, 9}}},
              {{0, 0}, {120, 60}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(backend_->calls(), (Calls{"move 0 0", "button left down", "move 10 5", "move 20 10",
                                      "move 30 15", "button left up"}));
}

TEST_F(ControlInput, TypingGoesInChunksWithLineFeedsAndTabsAsKeys) {
  // Fifty characters split as 24 + 24 + 2, which covers full chunks and a short last one.
  const std::string fifty(50, 'x');
  struct Case {
    const char* name;
    std::string text;
    // Carriage returns produce no call and are not counted: "a\r\nb" gives one Enter and 3
    // characters, and a lone "\r" gives an empty list yet still succeeds. Each tab is its own
    // press and release.
    Calls calls;
    // The count is in characters, not bytes: 30 letters and two accented ones make 32, although
    // they take 34 bytes in UTF-8. The second chunk then holds 6 + 2 characters.
    std::string line;
  } cases[] = {
      {"chunks of 24",
       fifty,
       {"type " + std::string(24, 'x'), "type " + std::string(24, 'x'), "type xx"},
       "typed 50 characters"},
      {"line feed",
       "Hello\nWorld",
       {"type Hello", "key Enter down", "key Enter up", "type World"},
       "typed 11 characters"},
      {"windows line end",
       "a\r\nb",
       {"type a", "key Enter down", "key Enter up", "type b"},
       "typed 3 characters"},
      {"tabs",
       "a\t\tb",
       {"type a", "key Tab down", "key Tab up", "key Tab down", "key Tab up", "type b"},
       "typed 4 characters"},
      {"trailing carriage return", "abc\r", {"type abc"}, "typed 3 characters"},
      {"lone carriage return", "\r", {}, "typed 0 characters"},
      {"ending with enter",
       "done\n",
       {"type done", "key Enter down", "key Enter up"},
       "typed 5 characters (ending with Enter)"},
      {"chunks count characters",
       std::string(30, 'a') + "\u00e9\u00e9",
       {"type " + std::string(24, 'a'), "type aaaaaa\u00e9\u00e9"},
       "typed 32 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_calls();
    auto r = perform({{"action", "type"}, {"text", c.text}}, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.line);
    EXPECT_EQ(backend_->calls(), c.calls);
  }
}

TEST_F(ControlInput, AStoppedTypingEndsBetweenChunks) {
  stop_after("type " + std::string(24, 'x'));
  auto r = perform({{"action", "type"}, {"text", std::string(50, 'x')}}, {});
  ASSERT_FALSE(r.ok());
  // The error tells how much reached the desktop: one chunk of 24 out of 50 characters.
  EXPECT_EQ(r.error(), "stopped after typing 24 characters");
  EXPECT_EQ(backend_->calls(), (Calls{"type " + std::string(24, 'x')}));
}

TEST_F(ControlInput, KeysPressAndReleaseEachComboAndAStopEndsBetweenCombos) {
  auto r = perform({{"action", "key"}, {"combo", "ctrl+a Delete"}}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The line shows the parsed key names, "Ctrl+A", not the spelling that was sent, "ctrl+a". A
  // space separates combos.
  EXPECT_EQ(*r, "key Ctrl+A Delete");
  EXPECT_EQ(backend_->calls(), (Calls{"key Ctrl down", "key A down", "key A up", "key Ctrl up",
                                      "key Delete down", "key Delete up"}));

  backend_->clear_calls();
  // Releasing Ctrl is the last call of the first combo, so the stop falls exactly between the two.
  stop_after("key Ctrl up");
  auto stopped = perform({{"action", "key"}, {"combo", "ctrl+a Delete"}}, {});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "stopped");
  // Four calls are the whole of Ctrl+A, two presses and two releases; Delete was never started.
  EXPECT_EQ(backend_->calls().size(), 4u);
}

TEST_F(ControlInput, AHeldKeyIsReleasedAtOnceWhenStoppedAndTheFullHoldIsReported) {
  stop_after("key Shift down");
  // A steady clock can't jump when the system time is changed, so the measured time is reliable.
  const auto started = std::chrono::steady_clock::now();
  auto r = perform({{"action", "hold_key"}, {"combo", "shift"}, {"ms", 5000}}, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error();
  // Unlike stopped typing or keys, a stopped hold succeeds, and the line gives the requested 5000
  // ms, not the time actually held.
  EXPECT_EQ(*r, "hold_key Shift for 5000 ms");
  EXPECT_EQ(backend_->calls(), (Calls{"key Shift down", "key Shift up"}));
  // The limit lies below the 5 s hold but leaves plenty of room for a slow machine.
  EXPECT_LT(took, 4s);  // the stop cut the hold short, it did not wait it out
}

TEST_F(ControlInput, MouseDownHoldsUntilMouseUpAndScrollsMoveFirst) {
  auto down = perform({{"action", "left_mouse_down"}}, {});
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(*down, "left_mouse_down (held until left_mouse_up or E-STOP)");
  auto up = perform({{"action", "left_mouse_up"}}, {});
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, "left_mouse_up");
  // With neither direction nor amount given, the scroll goes down by 3.
  auto scroll = perform({{"action", "scroll"}, {"coordinate", {5, 6}}}, {{7, 8}});
  ASSERT_TRUE(scroll.ok());
  EXPECT_EQ(*scroll, "scroll down \u00D73 at (5, 6) \u2192 physical (7, 8)");
  // Without a point there is no move, so the scroll happens wherever the pointer is.
  auto plain = perform({{"action", "scroll"}, {"direction", "left"}, {"amount", 1}}, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "scroll left \u00D71");
  // The list was not cleared between the four actions, so it also shows that the mouse down sent
  // no release of its own.
  EXPECT_EQ(backend_->calls(), (Calls{"button left down", "button left up", "move 7 8",
                                      "scroll down 3", "scroll left 1"}));
  // A screenshot parses as a valid action, so the refusal comes from perform_action, not from the
  // parser.
  auto observe = perform({{"action", "screenshot"}}, {});
  ASSERT_FALSE(observe.ok());
  EXPECT_EQ(observe.error(), "not a control action");
}

}  // namespace
}  // namespace zz::computer_use

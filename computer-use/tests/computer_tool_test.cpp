// The computer tool over a recording desktop: its definition and time limit, the preflight's
// approval fields and detail, and the execution's paths (the action lock, the region zoom, the
// takeover guard, the HUD and sensitive-window refusals, the release after a failure, the
// settle screenshot, the observe answers).
#include "computer-use/computer_tool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "computer-use/tests/recording_backend.hpp"

namespace zz::computer_use {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::runtime::CancelToken;
using testing::RecordingBackend;
using tools::ToolContext;
using tools::ToolPreflight;
using tools::ToolResult;
using Calls = std::vector<std::string>;

// Joins the text parts in order and skips the images, so a result with a screenshot can be
// compared by its wording alone.
std::string text_of(const ToolResult& r) {
  std::string out;
  for (const auto& p : r.parts) {
    if (const auto* t = std::get_if<providers::Part::Text>(&p.value)) out += t->text;
  }
  return out;
}

// The pointer leads into the result passed in, so the result must be kept in a variable for as
// long as the image is used. Null means that it carries no image.
const providers::Part::Image* image_of(const ToolResult& r) {
  for (const auto& p : r.parts) {
    if (const auto* i = p.as_image()) return i;
  }
  return nullptr;
}

// std::get throws if the preflight holds another kind of detail, which fails the test at once. The
// reference is good only while the preflight lives.
const approvals::ComputerDetail& detail_of(const ToolPreflight& pf) {
  return std::get<approvals::ComputerDetail>(pf.detail);
}

// Each test gets its own recording desktop, shared state and tool. The tool is built on first use,
// so a test changes config_ before its first run or preflight, and resets tool_ before changing it
// again.
class ComputerToolTest : public ::testing::Test {
 protected:
  // Two monitors side by side, the second starting at x 640. With the long edge limited to 320 the
  // first is shown at 320×180, scale 0.5, and the second at 320×240, scale 0.8; the expected
  // coordinates below rest on these two scales.
  ComputerToolTest() : backend_(std::make_shared<RecordingBackend>()) {
    // A small monitor keeps every capture cheap; 640 wide at a long edge of 320 halves it.
    backend_->set_monitors({MonitorInfo{0, "TEST-1", {0, 0, 640, 360}, 1.0f, true},
                            MonitorInfo{1, "TEST-2", {640, 0, 400, 300}, 1.0f, false}});
    config_.max_long_edge = 320;
    // Step mode takes a screenshot after an action, and a settle delay of zero keeps that from
    // slowing the tests.
    config_.settle_ms = 0;
    state_ = make_computer_state(backend_, &runtime_);
  }

  // Nothing guards this lazy construction, so two threads must not both make the first call.
  std::shared_ptr<ComputerTool> tool() {
    if (!tool_) tool_ = std::make_shared<ComputerTool>(state_, config_);
    return tool_;
  }
  // Without a second argument the call carries an empty preflight, so no warning about a sensitive
  // window counts as having been approved.
  ToolResult run(const json& args, const ToolPreflight& approved = {}) {
    return tool()->execute(args, ctx_, stop_, approved);
  }
  Result<ToolPreflight, std::string> preflight(const json& args) {
    return tool()->preflight(args, ctx_);
  }

  // Members are destroyed in reverse order. The runtime stands first because the state is given
  // its address, and so it outlives both the state and the tool.
  platform::runtime::Runtime runtime_;
  std::shared_ptr<RecordingBackend> backend_;
  ComputerConfig config_;
  std::shared_ptr<ComputerState> state_;
  std::shared_ptr<ComputerTool> tool_;
  // One context serves the whole test, so a pause set by one call is still there for the next
  // until it is cleared.
  ToolContext ctx_ = ToolContext::create({}, {});
  CancelToken stop_;
};

// ---- Definition and time limit ----

TEST(ComputerToolDefinition, DescriptionPiecesFollowTheStepModeAndTheSessionsLimits) {
  // Full support must keep its notes out of the description, so this desktop carries one that
  // would show up if it were added.
  ComputerInfo full;
  full.screenshot = SupportLevel::full;
  full.input = SupportLevel::full;
  full.notes = {"ignored while everything works"};
  ComputerInfo partial = full;
  partial.input = SupportLevel::partial;
  partial.notes = {"First note.", "Second note."};

  const std::string head =
      "Control the user's desktop. Take a screenshot first; screenshots are downscaled and every "
      "coordinate you give is in pixels of the LATEST screenshot (a `region` screenshot zooms in "
      "and becomes the reference). Control actions need the user's approval unless allowed";
  const std::string tail =
      ". Key combos use xdotool names (ctrl+shift+t, Return, alt+F4, super). `type` sends text as "
      "typed; a trailing \\n presses Enter. Never click the \"Zov Zuvid HUD\" window: it is the "
      "user's control panel.";
  // The two lengths guard the expected text itself: an edit to either literal that changes its
  // length fails here even if the same edit was made in the definition.
  EXPECT_EQ(head.size(), 263u);
  EXPECT_EQ(tail.size(), 198u);
  const std::string settle = ", and each one returns a fresh screenshot after a short settle delay";

  ComputerConfig stepping;
  // Step mode is on by default, which is why the untouched configuration expects the settle
  // sentence and only this one has to be changed.
  ComputerConfig direct;
  direct.step_mode = false;
  struct Case {
    const char* name;
    // These are references, so the configurations and desktops must be declared before the table
    // and outlive it.
    const ComputerConfig& config;
    const ComputerInfo& info;
    std::string description;
  } cases[] = {
      {"step mode, full desktop", stepping, full, head + settle + tail},
      {"no step mode", direct, full, head + tail},
      {"partial input lists every note", stepping, partial,
       head + settle + tail + " Limits on this computer: First note. Second note."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto def = computer_tool_definition(c.config, c.info);
    EXPECT_EQ(def.name, "computer");
    EXPECT_EQ(def.description, c.description);
  }
}

TEST(ComputerToolDefinition, SchemaMembersInByteOrder) {
  // The default json type keeps object members sorted by key, so the dump has a fixed order and
  // can be compared as text. The prefix ends exactly after "enum", at 60 characters.
  const json schema = computer_tool_definition(ComputerConfig{}, ComputerInfo{}).parameters;
  EXPECT_EQ(schema.dump().substr(0, 60),
            R"({"additionalProperties":false,"properties":{"action":{"enum")");
  EXPECT_EQ(schema["required"], json::array({"action"}));
  // The same 17 actions that the parser's refusal lists, with hold_key last in both.
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 17u);
  EXPECT_EQ(schema["properties"]["action"]["enum"][16], "hold_key");
  EXPECT_EQ(schema["properties"]["region"].dump(),
            R"({"description":"[x, y, w, h] of the latest screenshot to zoom into",)"
            R"("items":{"type":"number"},"maxItems":4,"minItems":4,"type":"array"})");
  EXPECT_EQ(schema["properties"]["ms"].dump(),
            "{\"description\":\"Duration for `wait` (default 1000) and `hold_key` (\u2264 5000)\","
            "\"maximum\":10000,\"minimum\":0,\"type\":\"integer\"}");
  EXPECT_EQ(schema["properties"]["amount"]["maximum"], 20);
  // 20 and 20.0 compare equal in this library, so the line above would accept either. This check
  // makes sure that the number is written as an integer.
  EXPECT_TRUE(schema["properties"]["amount"]["maximum"].is_number_integer());
  EXPECT_EQ(schema["properties"]["direction"].dump(),
            R"({"enum":["up","down","left","right"],"type":"string"})");
  // With additional properties forbidden, an argument missing from this list is invalid under the
  // schema, so a new argument has to be added there and counted here.
  EXPECT_EQ(schema["properties"].size(), 10u);
}

// The extra time is a whole-number division: 19 characters add nothing, 20 add one second, and
// 4000 add 200 to give 260. Any string in `text` counts, whatever the action. Text of another
// type, or arguments that are no object, leave the base of 60 seconds instead of raising an error.
TEST(ComputerTimeout, SixtySecondsPlusOnePerTwentyCharactersOfText) {
  struct Case {
    const char* name;
    json args;
    std::chrono::seconds limit;
  } cases[] = {
      {"screenshot", {{"action", "screenshot"}}, 60s},
      {"19 characters", {{"action", "type"}, {"text", std::string(19, 'a')}}, 60s},
      {"20 characters", {{"action", "type"}, {"text", std::string(20, 'a')}}, 61s},
      {"4000 characters", {{"action", "type"}, {"text", std::string(4000, 'a')}}, 260s},
      {"counted in characters",
       {{"action", "type"}, {"text", std::string(40, 'a') + "\u00e9"}},
       62s},
      {"key combo in text", {{"action", "key"}, {"text", std::string(40, 'a')}}, 62s},
      {"text of another type", {{"action", "type"}, {"text", 12345}}, 60s},
      {"not an object", json::array(), 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computer_timeout(c.args), c.limit);
  }
}

// ---- Preflight ----

TEST_F(ComputerToolTest, ObserveActionsAreReadOnlyAndTouchNoDesktop) {
  // Observe actions carry their own name as the approval key, have no reason to ask and hold no
  // image. The parameters in the detail are the arguments unchanged.
  auto pf = preflight({{"action", "screenshot"}, {"monitor", 1}});
  ASSERT_TRUE(pf.ok()) << pf.error();
  EXPECT_EQ(pf->tool, "computer");
  EXPECT_EQ(pf->risk, approvals::ActionClass::read_only);
  EXPECT_EQ(pf->key, "screenshot");
  EXPECT_EQ(pf->qualifier, "observe");
  EXPECT_FALSE(pf->hard_guard);
  EXPECT_FALSE(pf->ask_reason);
  EXPECT_EQ(pf->summary, "screenshot of monitor 1");
  const auto& d = detail_of(*pf);
  EXPECT_EQ(d.action, "screenshot");
  EXPECT_EQ(d.params, (json{{"action", "screenshot"}, {"monitor", 1}}));
  EXPECT_FALSE(d.image);
  EXPECT_TRUE(d.points.empty());
  // The preflight only describes the screenshot; taking it is left to the execution.
  EXPECT_EQ(backend_->captures(), 0);

  // An argument error comes back as the parser worded it. The first 22 characters end just before
  // the list of actions.
  auto bad = preflight({{"action", "fly"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().substr(0, 22), "unknown action `fly`; ");
}

TEST_F(ComputerToolTest, TheFirstControlActionCapturesOnceAndMapsItsPointsAgainstThatImage) {
  // Set before the first preflight, which builds the tool. The capture for the approval then shows
  // monitor 1 although the arguments name no monitor.
  config_.monitor = 1;
  config_.confirm_each_action = true;
  auto pf = preflight({{"action", "left_click"}, {"coordinate", {100, 75}}, {"text", "ctrl"}});
  ASSERT_TRUE(pf.ok()) << pf.error();
  EXPECT_EQ(pf->risk, approvals::ActionClass::control);
  EXPECT_EQ(pf->qualifier, "control");
  // Control actions have no approval key, unlike observe actions, whose key is the action's name.
  EXPECT_FALSE(pf->key);
  EXPECT_EQ(pf->ask_reason, "Confirm each action is on");
  const auto& d = detail_of(*pf);
  ASSERT_TRUE(d.image);
  EXPECT_EQ(d.image->width, 320u);  // monitor 1 is 400×300, shown at 320×240
  EXPECT_EQ(d.image->height, 240u);
  EXPECT_EQ(d.monitor, "1 \"TEST-2\"");
  ASSERT_EQ(d.points.size(), 1u);
  EXPECT_EQ(d.points[0].x, 100);
  // 100 / 0.8 is 125 within the monitor, and the monitor's left edge at 640 is added to get the
  // desktop position.
  EXPECT_EQ(d.points[0].phys_x, 640 + 125);
  EXPECT_EQ(d.points[0].phys_y, 94);  // 75 / 0.8 = 93.75
  EXPECT_EQ(d.keys, Calls{"Ctrl"});
  EXPECT_TRUE(d.notes.empty());
  // No screenshot existed yet, so the preflight had to take one to have an image to map the point
  // against.
  EXPECT_EQ(backend_->captures(), 1);

  // The next one reuses the run's latest screenshot.
  auto again = preflight({{"action", "left_click"}, {"coordinate", {5000, 5000}}});
  // A point outside the 320×240 image does not fail the preflight. It is left out of the points,
  // and a note tells the user that the action will fail.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(backend_->captures(), 1);
  EXPECT_TRUE(detail_of(*again).points.empty());
  EXPECT_EQ(detail_of(*again).notes,
            Calls{"(5000, 5000) is outside the screenshot; the action will fail."});
  // Nothing of it was sent to the desktop.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ComputerToolTest, SensitiveForegroundWindowsAndTheHudSetTheHardGuard) {
  WindowInfo keepass{"Passwords - KeePassXC", "KeePassXC", 0, 0, 200, 200, true};
  WindowInfo hud{std::string(kHudWindowTitle), "zov-zuvid", 300, 0, 320, 64, false};
  WindowInfo hud_lookalike{std::string(kHudWindowTitle) + " ", "x", 0, 100, 640, 100, false};
  // Entries are trimmed and compared without regard to case, so "  KeePass " matches and is quoted
  // as "keepass". The blank entry must be skipped, since an empty string is contained in every
  // title.
  config_.sensitive_windows = {"   ", "  KeePass "};
  backend_->set_windows({keepass, hud, hud_lookalike});

  auto sensitive = preflight({{"action", "type"}, {"text", "secret\n"}});
  ASSERT_TRUE(sensitive.ok());
  EXPECT_EQ(sensitive->hard_guard,
            "sensitive window \"Passwords - KeePassXC\" (matches \"keepass\")");
  // The detail holds the whole text with its line break, so the user sees exactly what would be
  // typed.
  EXPECT_EQ(detail_of(*sensitive).text, "secret\n");

  // 640 shown at 320: screenshot x 160 is physical 320, inside the HUD, which wins.
  auto on_hud = preflight({{"action", "left_click"}, {"coordinate", {160, 10}}});
  ASSERT_TRUE(on_hud.ok());
  EXPECT_EQ(on_hud->hard_guard, "the target is inside the Zov Zuvid HUD");
  // A title with a trailing blank is not the HUD.
  auto lookalike = preflight({{"action", "left_click"}, {"coordinate", {10, 60}}});
  // Screenshot (10, 60) is physical (20, 120), inside both the lookalike and the focused KeePassXC
  // window. The warning is therefore the sensitive window's and not the HUD's.
  ASSERT_TRUE(lookalike.ok());
  EXPECT_EQ(lookalike->hard_guard, sensitive->hard_guard);

  backend_->set_windows({WindowInfo{"Notes", "gedit", 0, 0, 10, 10, true}});
  auto plain = preflight({{"action", "left_click"}});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->hard_guard);
}

TEST_F(ComputerToolTest, NotesWarnOfMissingInputAndOfAZoomedReference) {
  ComputerInfo none;
  none.session = SessionKind::headless;
  none.input = SupportLevel::none;
  none.screenshot = SupportLevel::none;
  none.notes = {"No display server is reachable."};
  backend_->set_info(none);
  auto pf = preflight({{"action", "left_click"}, {"coordinate", {1, 1}}});
  ASSERT_TRUE(pf.ok());
  // This message stands alone: the session's own note is not added beside it.
  EXPECT_EQ(detail_of(*pf).notes, Calls{"This session cannot send input; the action will fail."});
  EXPECT_EQ(backend_->captures(), 0);  // no screenshots in this session: none is tried

  // With partial support only the first two of the session's notes reach the approval; "three" is
  // dropped.
  ComputerInfo partial;
  partial.session = SessionKind::wayland;
  partial.input = SupportLevel::partial;
  partial.screenshot = SupportLevel::partial;
  partial.notes = {"one", "two", "three"};
  backend_->set_info(partial);
  // The order matters, because a region is cut from the latest screenshot and is refused when
  // there is none.
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  ASSERT_FALSE(run({{"action", "screenshot"}, {"region", {0, 0, 100, 50}}}).is_error);
  auto typed = preflight({{"action", "type"}, {"text", "x"}});
  ASSERT_TRUE(typed.ok());
  // The zoom note appears even though typing uses no coordinate: it depends on the latest
  // screenshot and not on the action.
  EXPECT_EQ(detail_of(*typed).notes,
            (Calls{"one", "two", "Coordinates refer to a zoomed region screenshot."}));
}

// ---- Execution ----

TEST_F(ComputerToolTest, AClickAfterARegionZoomLandsOnItsPhysicalPixelAndReturnsTheFullMonitor) {
  auto full = run({{"action", "screenshot"}});
  ASSERT_FALSE(full.is_error) << text_of(full);
  ASSERT_NE(image_of(full), nullptr);
  EXPECT_EQ(image_of(full)->width, 320u);
  EXPECT_EQ(text_of(full),
            "Screenshot is 320\u00D7180 of monitor 0 \"TEST-1\" (640\u00D7360 at (0, 0)), scale "
            "0.500. Give coordinates in this image's pixels.");

  // The region [100, 50, 40, 20] of the half-size image is 80×40 at (200, 100).
  auto zoom = run({{"action", "screenshot"}, {"region", {100, 50, 40, 20}}, {"monitor", 0}});
  ASSERT_FALSE(zoom.is_error) << text_of(zoom);
  // 80 pixels fit within the long edge of 320, so the region is shown unscaled, one image pixel
  // for each physical pixel.
  EXPECT_EQ(image_of(zoom)->width, 80u);
  EXPECT_EQ(tool()->latest_screenshot()->area.x, 200);

  auto click = run({{"action", "left_click"}, {"coordinate", {10, 20}}});
  ASSERT_FALSE(click.is_error) << text_of(click);
  // The region begins at physical (200, 100) and has scale 1, so image point (10, 20) becomes
  // (210, 120). The pointer moves there before the button goes down.
  EXPECT_EQ(backend_->calls(), (Calls{"move 210 120", "button left down", "button left up"}));
  ASSERT_NE(image_of(click), nullptr);
  EXPECT_EQ(image_of(click)->width, 320u);  // the whole monitor again, not the region
  // Finding the text at position 0 makes this a test of how the result begins; the rest of the
  // screenshot line is left open.
  EXPECT_EQ(text_of(click).rfind(
                "left_click at (10, 20) \u2192 physical (210, 120) on monitor 0 \"TEST-1\"\n"
                "Screenshot is 320\u00D7180 of monitor 0",
                0),
            0u);
  // The fresh screenshot replaces the region as the reference, so the next coordinates are read
  // against the whole monitor.
  EXPECT_EQ(tool()->latest_screenshot()->area.w, 640u);
}

TEST_F(ComputerToolTest, RegionScreenshotsNeedAMatchingLatestScreenshot) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"no latest",
       {{"action", "screenshot"}, {"region", {0, 0, 10, 10}}},
       "`region` refers to the latest screenshot; take a full screenshot first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.error);
  }
  // From here on monitor 0 is the latest, which the next two refusals depend on.
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  auto other = run({{"action", "screenshot"}, {"region", {0, 0, 10, 10}}, {"monitor", 1}});
  EXPECT_EQ(text_of(other),
            "`region` refers to the latest screenshot's monitor; omit `monitor` or take a full "
            "screenshot of the other monitor first");
  // x 500 lies beyond the image's width of 320, although it would be a valid physical position on
  // this monitor.
  auto outside = run({{"action", "screenshot"}, {"region", {500, 0, 10, 10}}});
  EXPECT_EQ(text_of(outside), "`region` lies outside the latest screenshot");
  auto missing = run({{"action", "screenshot"}, {"monitor", 7}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(text_of(missing), "monitor 7 does not exist; monitors are 0..=1");
}

TEST_F(ComputerToolTest, TheTakeoverGuardPausesOnlyPastTheThreshold) {
  // Without step mode the clicks take no screenshot, so the first one stays the reference
  // throughout.
  config_.step_mode = false;
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  // No pointer move of the tool yet: nothing to compare with.
  backend_->set_pointer({300, 300});
  ASSERT_FALSE(run({{"action", "mouse_move"}, {"coordinate", {50, 50}}}).is_error);
  // Image point (50, 50) at half size is physical (100, 100). The guard keeps the place where the
  // tool last put the pointer and compares later positions with it.
  EXPECT_EQ(tool()->cursor_mark(), (PhysicalPoint{100, 100}));

  // A distance of exactly 8 still passes; the guard trips only beyond the threshold.
  backend_->set_pointer({108, 100});  // exactly takeover_px away
  ASSERT_FALSE(run({{"action", "left_click"}}).is_error);
  EXPECT_FALSE(ctx_.pause.pause_reason());

  // Measured from (100, 100), where the last move ended. From (108, 100) it would be only 7.3 and
  // would not trip, so this also shows that a click at the cursor leaves the mark where it was.
  backend_->set_pointer({106, 107});  // 9.2 pixels away
  backend_->clear_calls();
  auto tripped = run({{"action", "left_click"}});
  EXPECT_TRUE(tripped.is_error);
  EXPECT_EQ(text_of(tripped), kTakeoverResult);
  EXPECT_EQ(ctx_.pause.pause_reason(), std::string(kTakeoverPauseReason));
  // The guard stops the call before any input goes out, so there is nothing to release either.
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_FALSE(tool()->cursor_mark());

  // After the trip the mark is gone: the next action is not stopped again.
  ctx_.pause.clear_pause();
  EXPECT_FALSE(run({{"action", "left_click"}}).is_error);
  EXPECT_FALSE(ctx_.pause.pause_reason());
}

TEST_F(ComputerToolTest, TheTakeoverGuardStaysOffOutsideX11AndWhenTurnedOff) {
  config_.step_mode = false;
  ComputerInfo wayland = backend_->info();
  wayland.session = SessionKind::wayland;
  wayland.input = SupportLevel::partial;
  // The first round has the guard on in a Wayland session; the second has it off with the
  // recording desktop's default session.
  for (bool off_by_setting : {false, true}) {
    SCOPED_TRACE(off_by_setting);
    // A new tool is needed for the changed setting, and it starts without the pointer mark of the
    // previous round.
    tool_.reset();
    config_.takeover_guard = !off_by_setting;
    backend_->set_info(off_by_setting ? RecordingBackend().info() : wayland);
    ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
    ASSERT_FALSE(run({{"action", "mouse_move"}, {"coordinate", {50, 50}}}).is_error);
    // Far more than 8 pixels from (100, 100), so an active guard would have paused here.
    backend_->set_pointer({400, 300});
    EXPECT_FALSE(run({{"action", "left_click"}}).is_error);
    EXPECT_FALSE(ctx_.pause.pause_reason());
  }
}

// The execution checks the windows again, because they can change between the approval and the
// action. What it finds is weighed against the warning that the approval carried.
TEST_F(ComputerToolTest, TheHudAndAnUnapprovedSensitiveFocusRefuseControlAfterApproval) {
  config_.step_mode = false;
  config_.sensitive_windows = {"keepass"};
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  backend_->clear_calls();

  backend_->set_windows({WindowInfo{std::string(kHudWindowTitle), "", 300, 0, 320, 64, false}});
  // Called without an approval, so this refusal comes from the execution's own look at the
  // windows. Screenshot (160, 10) is physical (320, 20), and the HUD covers x from 300 to 620 and
  // y from 0 to 64.
  auto on_hud = run({{"action", "left_click"}, {"coordinate", {160, 10}}});
  EXPECT_TRUE(on_hud.is_error);
  EXPECT_EQ(text_of(on_hud),
            "refused: physical (320, 20) is inside the Zov Zuvid HUD, the user's control panel");

  // The approval was given while another window had the focus.
  const WindowInfo keepass{"Passwords - KeePassXC", "KeePassXC", 0, 0, 200, 200, true};
  backend_->set_windows({keepass});
  // The empty approval stands for one that showed no warning. Typing has no target point, so the
  // focused window decides.
  auto moved_focus = run({{"action", "type"}, {"text", "hunter2"}});
  EXPECT_TRUE(moved_focus.is_error);
  EXPECT_EQ(text_of(moved_focus),
            "refused: the focus is on the sensitive window \"Passwords - KeePassXC\" (matches "
            "\"keepass\"), which this action was not approved for");
  EXPECT_TRUE(backend_->calls().empty());

  // Approved with the warning shown: the user's decision stands.
  auto shown = preflight({{"action", "type"}, {"text", "hunter2"}});
  ASSERT_TRUE(shown.ok());
  // The warning must really be in the preflight, or the run below would not show that an approved
  // warning lets the text through.
  ASSERT_TRUE(shown->hard_guard);
  auto typed = run({{"action", "type"}, {"text", "hunter2"}}, *shown);
  EXPECT_FALSE(typed.is_error) << text_of(typed);
  EXPECT_EQ(backend_->calls(), Calls{"type hunter2"});
}

// An approval given on one sensitive window covers that window (its title and the entry it
// matched), never another, even one whose warning reads the same.
TEST_F(ComputerToolTest, AnApprovalOnASensitiveWindowCoversThatWindowAndNoOther) {
  config_.step_mode = false;
  // The first entry holds quotes, so that two windows' warnings can read alike.
  config_.sensitive_windows = {"b\" (matches \"c", "keepass", "passwords", "c"};
  // This window matches "keepass" by its program and "passwords" by its title. The entry counted
  // is "keepass", which is why a window with the same title but the program "Vault", matching
  // "passwords", is not covered.
  const WindowInfo keepass{"Passwords", "KeePassXC", 0, 0, 200, 200, true};
  struct Case {
    const char* name;
    WindowInfo approved_on;
    WindowInfo sent_to;
    bool sent;
    // Set only for the row whose two windows give identical warnings. The first has the title a"
    // (matches "b and matches the entry c; the second has the title a and matches the entry b"
    // (matches "c. Both print the same sentence, yet the approval must not carry over.
    bool same_warning = false;
  };
  const Case cases[] = {
      {"the window shown", keepass, keepass, true},
      {"another window alike in title and program", keepass,
       WindowInfo{"Passwords", "KeePassXC", 300, 0, 100, 100, true}, true},
      {"another title matching the same entry", keepass,
       WindowInfo{"KeePass - bank.kdbx", "KeePassXC", 0, 0, 200, 200, true}, false},
      {"the same title matching another entry", keepass,
       WindowInfo{"Passwords", "Vault", 0, 0, 200, 200, true}, false},
      {"a warning that reads the same", WindowInfo{"a\" (matches \"b", "x", 0, 0, 200, 200, true},
       WindowInfo{"a", "b\" (matches \"c", 0, 0, 200, 200, true}, false, true},
  };
  // Each row asks for approval with one window in front, swaps the windows, and then runs the same
  // arguments with that approval. Position and size may differ; the title and the matched entry
  // may not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json type = {{"action", "type"}, {"text", "hunter2"}};
    backend_->set_windows({c.approved_on});
    auto shown = preflight(type);
    ASSERT_TRUE(shown.ok());
    ASSERT_TRUE(shown->hard_guard);
    // The refusal must describe the window found at execution, so its expected text is built from
    // the new window and not from the approval.
    const auto seen = sensitive_window_match(c.sent_to, config_.sensitive_windows);
    ASSERT_TRUE(seen);
    // Makes sure that the two warnings really are equal; otherwise the row would prove no more
    // than the ones with different titles.
    if (c.same_warning) ASSERT_EQ(*shown->hard_guard, sensitive_window_text(*seen));
    backend_->set_windows({c.sent_to});
    backend_->clear_calls();
    auto typed = run(type, *shown);
    EXPECT_EQ(typed.is_error, !c.sent) << text_of(typed);
    if (c.sent) {
      EXPECT_EQ(backend_->calls(), Calls{"type hunter2"});
    } else {
      EXPECT_EQ(text_of(typed), "refused: the focus is on the " + sensitive_window_text(*seen) +
                                    ", which this action was not approved for");
      EXPECT_TRUE(backend_->calls().empty());
    }
  }

  // A click approved on the window it lands on goes through; one approved on another window
  // whose warning reads the same is refused. Screenshot (20, 20) is physical (40, 40).
  const WindowInfo notes{"Notes", "gedit", 0, 0, 640, 360, true};
  // Neither this window nor its twin has the focus; the plain Notes window has. The guard must
  // therefore come from the window under the target point.
  const WindowInfo shown_on{"a\" (matches \"b", "x", 0, 0, 100, 100, false};
  const WindowInfo alike{"a", "b\" (matches \"c", 0, 0, 100, 100, false};
  // The click needs a screenshot to map its coordinate. Step mode is off, so this one stays the
  // reference for both clicks.
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  const json click = {{"action", "left_click"}, {"coordinate", {20, 20}}};
  backend_->set_windows({shown_on, notes});
  auto approved = preflight(click);
  ASSERT_TRUE(approved.ok());
  EXPECT_EQ(approved->hard_guard, "sensitive window \"a\" (matches \"b\" (matches \"c\")");
  backend_->clear_calls();
  EXPECT_FALSE(run(click, *approved).is_error);
  EXPECT_FALSE(backend_->calls().empty());
  backend_->set_windows({alike, notes});
  backend_->clear_calls();
  // The same approval as for the click that went through; only the window under the point has
  // changed.
  auto refused = run(click, *approved);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(text_of(refused),
            "refused: physical (40, 40) is on the sensitive window \"a\" (matches \"b\" (matches "
            "\"c\"), which this action was not approved for");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ComputerToolTest, AFailureHalfWayReleasesEverythingBeforeTheResult) {
  config_.step_mode = false;
  // Text goes out in pieces of 24 characters. The second piece is made to fail, so the failure
  // comes after part of the text has already been sent.
  backend_->fail_call("type " + std::string(24, 'b'));
  auto r = run({{"action", "type"}, {"text", std::string(24, 'a') + std::string(24, 'b') + "c"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "input failed: type " + std::string(24, 'b'));
  // The failed piece is recorded as well, the last "c" is not sent, and the release closes the
  // sequence so that no key or button stays down.
  EXPECT_EQ(backend_->calls(),
            (Calls{"type " + std::string(24, 'a'), "type " + std::string(24, 'b'), "release_all"}));

  // Points are mapped before anything is sent.
  backend_->clear_calls();
  // No screenshot has been taken in this test, so the point cannot be mapped. Nothing was sent,
  // and so there is no release either.
  auto unmapped = run({{"action", "mouse_move"}, {"coordinate", {1, 1}}});
  EXPECT_TRUE(unmapped.is_error);
  EXPECT_EQ(text_of(unmapped), "take a screenshot first so coordinates can be mapped");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ComputerToolTest, ControlIsRefusedWithoutInputAndObserveActionsStillAnswer) {
  ComputerInfo none;
  none.session = SessionKind::wayland;
  none.input = SupportLevel::none;
  none.screenshot = SupportLevel::partial;
  none.notes = {"Wayland session: first note.", "No XWayland DISPLAY is available."};
  backend_->set_info(none);
  auto r = run({{"action", "key"}, {"combo", "a"}});
  EXPECT_TRUE(r.is_error);
  // Only the first of the session's notes is quoted as the reason.
  EXPECT_EQ(text_of(r), "Computer control is unavailable: Wayland session: first note.");
  none.notes.clear();
  backend_->set_info(none);
  // Without any note a general reason takes its place, so the message does not end in nothing.
  EXPECT_EQ(text_of(run({{"action", "key"}, {"combo", "a"}})),
            "Computer control is unavailable: this session cannot send input");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ComputerToolTest, ScreenInfoListsBackendMonitorsCursorLatestAndNotes) {
  ComputerInfo info = backend_->info();
  info.backend = "X11 Full";
  info.notes = {"A note."};
  backend_->set_info(info);
  // The two factors show how the scale is printed: 1.25 keeps its decimals and 1.0 is shortened to
  // 1.
  backend_->set_monitors({MonitorInfo{0, "TEST-1", {0, 0, 640, 360}, 1.25f, true},
                          MonitorInfo{1, "TEST-2", {640, 0, 400, 300}, 1.0f, false}});
  backend_->set_pointer({101, 51});
  // No screenshot exists yet, so the cursor is given in physical pixels only and there is no line
  // about the latest one.
  EXPECT_EQ(text_of(run({{"action", "screen_info"}})),
            "Backend: X11 full (screenshots: full, input: full)\n"
            "Monitors (physical pixels):\n"
            "  0 \"TEST-1\" 640\u00D7360 at (0, 0), scale factor 1.25, primary\n"
            "  1 \"TEST-2\" 400\u00D7300 at (640, 0), scale factor 1\n"
            "Cursor: physical (101, 51)\n"
            "Note: A note.");
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  // Set after the screenshot, because capturing needs the monitor list too. The failure replaces
  // only the monitor lines; the cursor and the latest screenshot are still reported.
  backend_->fail_monitors("cannot list monitors: gone");
  const std::string with_latest = text_of(run({{"action", "screen_info"}}));
  EXPECT_NE(with_latest.find("Monitors: unavailable (cannot list monitors: gone)\n"),
            std::string::npos);
  // At half size (101, 51) is (50.5, 25.5), and both halves round up.
  EXPECT_NE(with_latest.find("Cursor: physical (101, 51) = (51, 26) in the latest screenshot\n"),
            std::string::npos);
  EXPECT_NE(with_latest.find("\nLatest: Screenshot is 320\u00D7180"), std::string::npos);
}

TEST_F(ComputerToolTest, CursorPositionIsMappedOnlyInsideTheLatestArea) {
  // Before the first screenshot the position counts as outside, which is an answer and not an
  // error.
  EXPECT_EQ(text_of(run({{"action", "cursor_position"}})),
            "Cursor at physical (0, 0), outside the latest screenshot.");
  ASSERT_FALSE(run({{"action", "screenshot"}}).is_error);
  struct Case {
    // The first pointer is the monitor's last pixel. Half of 639 is 319.5, which would round to
    // 320, one past the image's last column, so the expected 319 shows that the result is held
    // inside the image. The second, at x 640, is already on the other monitor.
    PhysicalPoint pointer;
    std::string text;
  } cases[] = {
      {{639, 359}, "Cursor at (319, 179) in the latest screenshot (physical (639, 359))."},
      {{640, 10}, "Cursor at physical (640, 10), outside the latest screenshot."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    backend_->set_pointer(c.pointer);
    EXPECT_EQ(text_of(run({{"action", "cursor_position"}})), c.text);
  }
}

TEST_F(ComputerToolTest, StepModeEndsWithAFreshScreenshotAndAScalingNote) {
  // A monitor of 320 pixels already fits the long edge, so the only scaling in play is the one
  // between the capture and the layout.
  backend_->set_monitors({MonitorInfo{0, "TEST-1", {0, 0, 320, 180}, 1.0f, true}});
  backend_->set_capture_size(480, 270);  // the desktop captures at 1.5 times its layout
  // Even a plain wait ends with a screenshot in step mode. The line about the action comes first
  // and the screenshot's text follows it.
  auto waited = run({{"action", "wait"}, {"ms", 5}});
  ASSERT_FALSE(waited.is_error) << text_of(waited);
  EXPECT_EQ(text_of(waited).substr(0, 15), "waited 5 ms\nScr");
  EXPECT_NE(text_of(waited).find(" (display scaling \u00D71.50 corrected)"), std::string::npos);
  ASSERT_NE(image_of(waited), nullptr);

  backend_->set_capture_size(323, 182);  // 1.009: rounding noise, no note
  EXPECT_EQ(text_of(run({{"action", "screenshot"}})).find("display scaling"), std::string::npos);

  backend_->fail_monitors("cannot list monitors: gone");
  auto failed = run({{"action", "left_mouse_up"}});
  // The button has already been released when the screenshot fails, so the action still counts as
  // done and the failure is only added to its text.
  EXPECT_FALSE(failed.is_error);
  EXPECT_EQ(text_of(failed), "left_mouse_up\n(screenshot failed: cannot list monitors: gone)");

  // The setting changes, so a new tool has to be built. It also forgets the earlier screenshots,
  // which the last check relies on.
  tool_.reset();
  config_.step_mode = false;
  auto direct = run({{"action", "left_mouse_up"}});
  EXPECT_EQ(direct.parts.size(), 1u);
  EXPECT_EQ(text_of(direct), "left_mouse_up");
  EXPECT_FALSE(tool()->latest_screenshot());
}

TEST_F(ComputerToolTest, AStopWhileWaitingForTheActionLockSendsNothing) {
  // The test takes the lock that all calls of this state share, so the call below has to wait. It
  // uses a token of its own, so cancelling stop_ does not concern this lock.
  auto held = state_->action_lock.acquire(platform::runtime::kNoDeadline, CancelToken());
  ASSERT_TRUE(held.ok());
  auto call = std::async(std::launch::async, [&] { return run({{"action", "left_mouse_down"}}); });
  // Still unfinished after 100 ms means that the call is blocked on the lock; a click without
  // waiting would have pressed the button by then.
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  stop_.cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_kind, tools::ToolErrorKind::cancelled);
  EXPECT_EQ(text_of(r), tools::kCancelledText);
  // The lock is held until the end of the test, so the call can only have left the wait through
  // the stop, before any input.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ComputerToolTest, TwoCallsAtOnceRunOneAfterTheOther) {
  config_.step_mode = false;
  // Holds the first call between pressing and releasing A, the moment at which a second call could
  // do harm.
  backend_->gate_after("key A down");
  auto first = std::async(std::launch::async, [&] {
    return run({{"action", "key"}, {"combo", "a"}});
  });
  // The second call may start only now. The first then surely has the action lock, and the tool
  // has already been built, so the two threads do not race to create it.
  ASSERT_TRUE(backend_->wait_for("key A down", 10s));
  auto second = std::async(std::launch::async, [&] {
    return run({{"action", "key"}, {"combo", "b"}});
  });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  backend_->release_gate();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // Both A events come before either B event. Without the lock, B could be pressed while A was
  // still down.
  EXPECT_EQ(backend_->calls(), (Calls{"key A down", "key A up", "key B down", "key B up"}));
}

TEST_F(ComputerToolTest, AButtonLeftDownIsReleasedWhenTheRunsToolGoesAway) {
  config_.step_mode = false;
  ASSERT_FALSE(run({{"action", "left_mouse_down"}}).is_error);
  // Drops the fixture's reference to the tool, which lets go of the button that no later action
  // released.
  tool_.reset();
  EXPECT_EQ(backend_->calls(), (Calls{"button left down", "button left up"}));

  // A tool that let go itself sends nothing more.
  backend_->clear_calls();
  // The reset above left no tool, so this call builds a new one that starts with no button held.
  ASSERT_FALSE(run({{"action", "left_mouse_down"}}).is_error);
  ASSERT_FALSE(run({{"action", "left_mouse_up"}}).is_error);
  tool_.reset();
  // One release only: the explicit one clears what the tool remembers, so its end adds no second
  // "up".
  EXPECT_EQ(backend_->calls(), (Calls{"button left down", "button left up"}));
}

}  // namespace
}  // namespace zz::computer_use

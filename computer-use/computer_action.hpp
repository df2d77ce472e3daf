// One call of the computer tool as a parsed action: how it is read from the call's JSON
// arguments (defaults, limits and the texts the model reads when they are wrong), its wire
// name, its target points and its one-line description. The preflight and the execution each
// parse the same arguments; nothing parsed survives from one to the other.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/keys.hpp"
#include "platform/text/result.hpp"

namespace zz::computer_use {

// The desktop layer the tool works through: its records and backends are used here by name.
using namespace platform::desktop;

// The action names in their fixed order: the schema's enum and the unknown-action text.
inline constexpr std::array<std::string_view, 17> kActionNames = {
    "screenshot",    "screen_info",     "cursor_position",
    "wait",          "mouse_move",      "left_click",
    "right_click",   "middle_click",    "double_click",
    "triple_click",  "left_click_drag", "left_mouse_down",
    "left_mouse_up", "scroll",          "type",
    "key",           "hold_key"};

inline constexpr std::size_t kMaxTypeChars = 4000;
inline constexpr std::uint64_t kWaitDefaultMs = 1000;
inline constexpr std::uint64_t kWaitMaxMs = 10000;
inline constexpr std::uint64_t kHoldDefaultMs = 500;
inline constexpr std::uint64_t kHoldMaxMs = 5000;
inline constexpr std::uint32_t kScrollDefaultAmount = 3;
inline constexpr std::uint32_t kScrollMaxAmount = 20;

namespace action {
struct Screenshot {
  std::optional<std::uint64_t> monitor;
  std::optional<ScreenshotRegion> region;
};
struct ScreenInfo {};
struct CursorPosition {};
struct Wait {
  std::uint64_t ms = kWaitDefaultMs;
};
struct MouseMove {
  ScreenshotPoint coordinate;
};
// left_click, right_click, middle_click, double_click and triple_click.
struct Click {
  MouseButton button = MouseButton::left;
  int count = 1;
  std::optional<ScreenshotPoint> coordinate;
  KeyCombo modifiers;  // only ctrl, shift, alt, super; may be empty
};
struct LeftClickDrag {
  std::optional<ScreenshotPoint> start;  // the cursor when absent
  ScreenshotPoint end;
};
struct LeftMouseDown {};
struct LeftMouseUp {};
struct Scroll {
  ScrollDirection direction = ScrollDirection::down;
  std::uint32_t amount = kScrollDefaultAmount;
  std::optional<ScreenshotPoint> coordinate;
};
struct Type {
  std::string text;  // 1 to 4000 characters, as given
};
// The action `key`.
struct KeySequence {
  std::vector<KeyCombo> combos;  // 1 to 16
};
struct HoldKey {
  KeyCombo combo;
  std::uint64_t ms = kHoldDefaultMs;
};
}  // namespace action

struct ComputerAction {
  std::variant<action::Screenshot, action::ScreenInfo, action::CursorPosition, action::Wait,
               action::MouseMove, action::Click, action::LeftClickDrag, action::LeftMouseDown,
               action::LeftMouseUp, action::Scroll, action::Type, action::KeySequence,
               action::HoldKey>
      value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

// Reads the call's arguments; the first failing check's text, in argument order.
Result<ComputerAction, std::string> parse_action(const nlohmann::json& args);

// The wire name ("left_click", "double_click", ...).
std::string_view action_name(const ComputerAction& action);

// screenshot, screen_info, cursor_position and wait only look; the rest send input.
bool is_observe_action(const ComputerAction& action);

// The target points: a click's or a scroll's coordinate when given, a drag's start (when
// given) then its end, a move's coordinate; empty for every other action.
std::vector<ScreenshotPoint> action_points(const ComputerAction& action);

// One line for the approval summary: "left_click at (12, 34)", "scroll down ×3",
// "type «hello⏎»", "key Ctrl+A Delete".
std::string describe_action(const ComputerAction& action);

// The combo labels of a parsed computer action, for its description and approval detail: the
// modifiers of a click (when it has any), each combo of `key`, the combo of `hold_key`; empty
// for every other action.
std::vector<std::string> action_key_texts(const ComputerAction& action);

// "up", "down", "left" or "right", as the schema spells them.
std::string_view scroll_direction_name(ScrollDirection direction);

// The member "ms": absent or null gives `fallback`, an integer 0..=max that value; anything
// else fails with "`ms` must be 0..={max}".
Result<std::uint64_t, std::string> read_ms(const nlohmann::json& args, std::uint64_t fallback,
                                           std::uint64_t max);

// An optional [x, y] member in screenshot pixels: absent or null gives none.
Result<std::optional<ScreenshotPoint>, std::string> read_point(const nlohmann::json& args,
                                                               std::string_view name);
// The same for a member the action needs: "`{action}` needs `{name}`" when absent.
Result<ScreenshotPoint, std::string> require_point(const nlohmann::json& args,
                                                   std::string_view action, std::string_view name);

// A number rounded half away from zero in shortest decimal form: 12.5 gives "13".
std::string rounded_number_text(double v);

}  // namespace zz::computer_use

// The `computer` tool: the model's view of the desktop and its hands on it. One tool per run,
// with that run's own state (the latest screenshot that coordinates refer to, the display
// scaling per monitor, where the tool last put the pointer); the desktop itself, its backend
// and the action lock are the application's one ComputerState.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "computer-use/computer_action.hpp"
#include "platform/desktop/computer_config.hpp"
#include "platform/desktop/coordinates.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/screenshot.hpp"
#include "platform/runtime/cancel_token.hpp"
#include "tools/tool.hpp"

namespace zz::computer_use {

// The desktop layer the tool works through: its records and backends are used here by name.
using namespace platform::desktop;

inline constexpr std::string_view kComputerToolName = "computer";
// The title of the program's own control panel, which the agent must never click.
inline constexpr std::string_view kHudWindowTitle = "Zov Zuvid HUD";
inline constexpr std::string_view kTakeoverPauseReason = "You moved the mouse \u2014 agent paused.";
inline constexpr std::string_view kTakeoverResult =
    "The user moved the mouse, so the run is paused. After the user resumes, take a new "
    "screenshot before acting.";
inline constexpr std::chrono::milliseconds kMaxSettleDelay{2000};
inline constexpr std::chrono::seconds kBaseTimeout{60};
// Typing takes about a second per 20 characters on top of the base limit.
inline constexpr std::size_t kTimeoutCharsPerSecond = 20;

class ComputerTool final : public tools::Tool {
 public:
  ComputerTool(std::shared_ptr<ComputerState> state, ComputerConfig config);
  // Lets go of a mouse button that left_mouse_down left held, so no button stays down after
  // the run that pressed it is gone.
  ~ComputerTool() override;

  tools::ToolDefinition definition() const override;
  Result<tools::ToolPreflight, std::string> preflight(const nlohmann::json& args,
                                                      const tools::ToolContext& ctx) const override;
  tools::ToolResult execute(nlohmann::json args, const tools::ToolContext& ctx,
                            const platform::runtime::CancelToken& stop,
                            const tools::ToolPreflight& approved) const override;
  std::optional<std::chrono::milliseconds> timeout(const nlohmann::json& args) const override;

  // ---- The run's state, shared by the preflight, the execution and the input sequences ----

  // A copy of the latest screenshot, if any.
  std::optional<LatestScreenshot> latest_screenshot() const;
  // Captures one monitor (a region of it in capture space when given) and makes the capture
  // the latest screenshot, with its display scaling.
  Result<LatestScreenshot, std::string> capture_latest(
      std::uint64_t monitor, const std::optional<CaptureRect>& region) const;
  // The text part (prefix, description, a scaling note) and the image part of a screenshot.
  tools::ToolResult screenshot_result(std::string_view prefix, const LatestScreenshot& shot) const;
  // Where the tool itself last put the pointer.
  std::optional<PhysicalPoint> cursor_mark() const;
  void set_cursor_mark(std::optional<PhysicalPoint> mark) const;
  // Whether a left_mouse_down of this tool may still hold the button.
  void note_left_button_held(bool held) const { left_button_held_.store(held); }

  const ComputerConfig& config() const { return config_; }
  ComputerState& state() const { return *state_; }

 private:
  tools::ToolResult screenshot(const action::Screenshot& shot) const;
  tools::ToolResult screen_info() const;
  tools::ToolResult cursor_position() const;
  tools::ToolResult control(const ComputerAction& action, const tools::ToolContext& ctx,
                            const platform::runtime::CancelToken& stop,
                            const tools::ToolPreflight& approved) const;
  tools::ToolResult finish_with_screenshot(std::string text,
                                           const platform::runtime::CancelToken& stop) const;
  // The refusal for input while the focus is on a sensitive window that the approval did not
  // show, or none.
  // The takeover guard: true (and the run asked to pause) when the user moved the pointer past
  // the threshold since the agent's last move.
  bool takeover_tripped(const ComputerInfo& info, const tools::ToolContext& ctx) const;
  // Why input landing at `landing` is refused (the HUD, a sensitive window the approval did
  // not show, a focus that changed to one), or nothing.
  std::optional<std::string> landing_refusal(const std::vector<PhysicalPoint>& landing,
                                             const WindowState& windows,
                                             const tools::ToolPreflight& approved) const;
  std::optional<std::string> focus_refusal(const std::optional<WindowInfo>& foreground,
                                           const tools::ToolPreflight& approved) const;

  const ComputerConfig config_;
  const std::shared_ptr<ComputerState> state_;

  mutable std::mutex shared_mu_;
  mutable std::optional<LatestScreenshot> latest_;
  mutable std::map<std::uint64_t, double> scaling_;
  mutable std::optional<PhysicalPoint> cursor_mark_;
  mutable std::atomic<bool> left_button_held_{false};
};

// The tool's definition: its name, the description (with the settle sentence in step mode and
// the session's limits when screenshots or input are not fully supported) and the schema.
tools::ToolDefinition computer_tool_definition(const ComputerConfig& config,
                                               const ComputerInfo& info);

// 60 s, plus one second per 20 characters of a string member "text".
std::chrono::milliseconds computer_timeout(const nlohmann::json& args);

// " on monitor 0 \"DP-1\"", or "" without a screenshot.
std::string monitor_suffix(const LatestScreenshot* shot);

// The window and the first entry (trimmed and lower-cased; blank entries never match) that its
// lower-cased "title app_name" contains, or none.
std::optional<approvals::SensitiveWindow> sensitive_window_match(
    const WindowInfo& window, const std::vector<std::string>& entries);
// The warning for it: sensitive window "TITLE" (matches "ENTRY").
std::string sensitive_window_text(const approvals::SensitiveWindow& window);

// True when the window's rectangle holds the point.
bool window_contains(const WindowInfo& window, PhysicalPoint p);
// True when the window is the HUD (title exactly "Zov Zuvid HUD") and contains the point.
bool hud_contains(const WindowInfo& window, PhysicalPoint p);
// True when any window of the list is the HUD and holds the point.
bool on_hud(const std::vector<WindowInfo>& windows, PhysicalPoint p);
// The window a point falls on: the first (top-most) of the list that holds it, or null.
const WindowInfo* window_at(const std::vector<WindowInfo>& windows, PhysicalPoint p);

// Actions whose input lands where the pointer already is: a click or a scroll without a
// coordinate, a drag without a start, left_mouse_down.
bool acts_at_cursor(const ComputerAction& action);

}  // namespace zz::computer_use

// The HUD: a small strip above all other windows at the top right of the primary monitor that
// shows the page in its HUD mode while a computer-use run is going. Created hidden at start-up;
// runs show and hide it by its label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/result.hpp"
#include "platform/webhost/host.hpp"

namespace zz::app::shell {

inline constexpr std::string_view kHudLabel = "hud";
inline constexpr std::string_view kHudTitle = "Zov Zuvid HUD";
inline constexpr std::string_view kHudPage = "index.html?hud=1";
inline constexpr int kHudWidth = 320;
inline constexpr int kHudHeight = 64;
inline constexpr int kHudMargin = 16;  // from the monitor's top right corner

// The window's top left corner in logical pixels: its top right corner 16 pixels left of and
// below the monitor's. None without a monitor. A scale factor that is not a positive finite
// number is taken as 1.
std::optional<std::pair<int, int>> hud_position(
    const std::optional<platform::webhost::MonitorInfo>& monitor);

// The window options of the HUD for `monitor` (its position unset without one).
platform::webhost::WindowOptions hud_window_options(
    const std::optional<platform::webhost::MonitorInfo>& monitor);

// Main thread. Builds the hidden window with its view; the host's error when that fails.
Result<void, std::string> create_hud_window(platform::webhost::Host& app);

}  // namespace zz::app::shell

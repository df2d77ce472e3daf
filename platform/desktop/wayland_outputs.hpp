// The outputs of the Wayland compositor as its wl_output globals describe them: where each sits
// in the compositor's layout and its scale, which XWayland's RandR monitors do not carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::platform::desktop {

struct WaylandOutput {
  std::int32_t mode_w = 0;  // the current mode, in the output's own pixels
  std::int32_t mode_h = 0;
  std::int32_t scale = 1;
};

// The outputs of the compositor named by WAYLAND_DISPLAY, or why they cannot be read.
Result<std::vector<WaylandOutput>, std::string> wayland_outputs();

// The scale of the output behind one of XWayland's monitors. XWayland names its monitors
// "XWAYLAND<n>" after the compositor's outputs in the order they were announced and gives each
// the output's logical size (its mode over its scale); the compositor tells no position
// (wl_output's is always 0, 0 on wlroots). So the output is the nth when its logical size is the
// monitor's, else the one output of that logical size; none when that is not one.
std::optional<float> scale_for(const std::vector<WaylandOutput>& outputs, const std::string& name,
                               std::uint32_t w, std::uint32_t h);

}  // namespace zz::platform::desktop

// Screenshots on Wayland through the desktop portal's Screenshot interface over D-Bus.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/desktop/computer_info.hpp"
#include "platform/desktop/desktop_backend.hpp"

namespace zz::platform::desktop {

// How long a portal capture may take before it counts as failed; GNOME may first ask the user.
inline constexpr std::chrono::seconds kPortalTimeout{30};

// A screenshot of the whole desktop from the portal on the session bus, as RGBA, waiting at
// most `bound` for its answer. The portal's file is removed once read.
Result<RgbaImage, std::string> portal_screenshot(std::chrono::milliseconds bound);

// Whether the desktop portal on the session bus offers `interface` (for example
// "org.freedesktop.portal.GlobalShortcuts"), asking it at most `bound`; false when there is no
// bus or no portal.
bool portal_offers(const char* interface, std::chrono::milliseconds bound);

// The part of a whole-desktop image that shows `monitor`, where the image covers `desktop`
// (the bounding box of all monitors) at whatever resolution it came in.
RgbaImage crop_to_monitor(const RgbaImage& image, const MonitorRect& desktop,
                          const MonitorRect& monitor);

// The monitor's part of a portal screenshot; `all` is the current monitor list.
Result<RgbaImage, std::string> capture_wayland_monitor(const MonitorEntry& monitor,
                                                       const std::vector<MonitorEntry>& all);

}  // namespace zz::platform::desktop

// The pixels of one capture.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/computer_info.hpp"

namespace zz::platform::desktop {

// 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  // A capture of a monitor that lies partly outside the screen: the part on the screen, in
  // the image's pixels; the rest of the image is black.
  std::optional<MonitorRect> on_screen;
  std::uint32_t screen_width = 0;  // the screen's size then
  std::uint32_t screen_height = 0;
};

}  // namespace zz::platform::desktop

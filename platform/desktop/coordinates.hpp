// Between the model's coordinates (pixels of the latest screenshot, which may be downscaled, a
// region, or another monitor) and the X server's physical pixels of the whole screen. Pure
// arithmetic; rounding is half away from zero and conversions saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/screenshot.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// A position the model gave, in pixels of the latest screenshot.
struct ScreenshotPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenshotPoint&, const ScreenshotPoint&) = default;
};

// A region the model gave, in pixels of the latest screenshot.
struct ScreenshotRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// A pixel of the X screen, as input is sent.
struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

// A whole pixel of the screenshot.
struct ScreenshotPixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenshotPixel&, const ScreenshotPixel&) = default;
};

// The physical point a screenshot point names, kept on the monitor; nothing when the point is
// not inside the screenshot (x = width and y = height still are).
std::optional<PhysicalPoint> map_to_physical(const LatestScreenshot& shot, ScreenshotPoint p);

// map_to_physical with the model's error texts; `latest` is null before the first screenshot.
Result<PhysicalPoint, std::string> to_physical_point(const LatestScreenshot* latest,
                                                     ScreenshotPoint p);

// Every point in order; the first error wins.
Result<std::vector<PhysicalPoint>, std::string> map_points(std::span<const ScreenshotPoint> points,
                                                           const LatestScreenshot* latest);

// The capture-space rectangle of a region of the screenshot, clipped to the screenshot's area
// (as capture_screenshot takes it); nothing when it misses the area or w or h is below 1.
std::optional<CaptureRect> map_region(const LatestScreenshot& shot, const ScreenshotRegion& region);

// The other way: the screenshot pixel that shows a physical point (the pointer), or nothing
// when the point lies outside the screenshot's area. Limited to width − 1, height − 1.
std::optional<ScreenshotPixel> physical_to_screenshot(const LatestScreenshot& shot,
                                                      PhysicalPoint p);

// Rounds half away from zero and saturates to the signed 32-bit range; NaN gives 0.
std::int32_t round_to_i32(double v);

}  // namespace zz::platform::desktop

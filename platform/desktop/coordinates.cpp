/*
 * Converts positions between the pixels of a screenshot, which may be shrunk or show only part of
 * a monitor, and the pixels of the desktop. Going out, an image position is divided by the image
 * factors and moved by the area's origin into capture space, then divided by the capture scale to
 * reach physical pixels; physical_to_screenshot runs the same steps backwards. map_points relies
 * on to_physical_point, which adds error texts to map_to_physical. map_region stops at capture
 * space. No state is kept: the caller passes in the screenshot that the positions belong to.
 */
#include "platform/desktop/coordinates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zz::platform::desktop {

namespace {

constexpr double kI32Lo = std::numeric_limits<std::int32_t>::min();
constexpr double kI32Hi = std::numeric_limits<std::int32_t>::max();
constexpr double kU32Hi = std::numeric_limits<std::uint32_t>::max();

struct Factors {
  double fx;
  double fy;
};

// Image pixels per capture-space pixel, for each axis: a 1280 wide image of a 1920 wide area gives
// about 0.667. An empty area side counts as 1 to avoid dividing by zero.
Factors factors(const LatestScreenshot& s) {
  return {static_cast<double>(s.width) / std::max<std::uint32_t>(s.area.w, 1),
          static_cast<double>(s.height) / std::max<std::uint32_t>(s.area.h, 1)};
}

// Capture space per physical pixel; 1 unless the capture came in another resolution.
bool unscaled(const LatestScreenshot& s) {
  // A zero, negative or non-finite scale also counts as unscaled, so the code that divides by the
  // scale gets only finite positive values.
  return !(std::isfinite(s.capture_scale) && s.capture_scale > 0) ||
         std::fabs(s.capture_scale - 1.0) <= 1e-9;
}

std::int32_t clamp_i32(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  // std::clamp is undefined when the upper bound is below the lower one.
  if (hi < lo) hi = lo;  // an empty monitor still gives its origin
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

}  // namespace

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), kI32Lo, kI32Hi));
}

std::optional<PhysicalPoint> map_to_physical(const LatestScreenshot& shot, ScreenshotPoint p) {
  // Points up to one pixel outside the top or left edge, or exactly on the right or bottom edge,
  // are accepted; the clamp below pulls them onto the monitor.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < -1 || p.y < -1) return std::nullopt;
  if (p.x > shot.width || p.y > shot.height) return std::nullopt;
  const Factors f = factors(shot);
  const MonitorRect& m = shot.monitor_rect;
  if (unscaled(shot)) {
    // Divide, round, then add the origin: this order decides points on half pixels.
    const std::int64_t py = std::int64_t{round_to_i32(p.y / f.fy)} + shot.area.y;
    // With a quotient of 2.5 and an origin of -10 this gives 3 - 10 = -7; adding first would round
    // -7.5 to -8. The sum is 64-bit so that it cannot overflow before the clamp.
    const std::int64_t px = std::int64_t{round_to_i32(p.x / f.fx)} + shot.area.x;
    return PhysicalPoint{clamp_i32(px, m.x, std::int64_t{m.x} + m.w - 1),
                         clamp_i32(py, m.y, std::int64_t{m.y} + m.h - 1)};
  }
  // The capture is in another resolution than the X screen: the point's capture-space position,
  // taken back through the scale to the physical pixel that input must go to.
  const double s = shot.capture_scale;
  const double cx = p.x / f.fx + shot.area.x;
  const double cy = p.y / f.fy + shot.area.y;
  // The monitor rectangle is in capture space here, so its edges go through the scale as well. At
  // scale 2, a monitor 3840 wide at x 0 allows 0 to 1919, and x 640 in a 1280 wide image of it
  // becomes 1920, then 960.
  const std::int64_t left = round_to_i32(m.x / s);
  const std::int64_t top = round_to_i32(m.y / s);
  const std::int64_t right = round_to_i32((static_cast<double>(m.x) + m.w) / s);
  const std::int64_t bottom = round_to_i32((static_cast<double>(m.y) + m.h) / s);
  return PhysicalPoint{clamp_i32(round_to_i32(cx / s), left, right - 1),
                       clamp_i32(round_to_i32(cy / s), top, bottom - 1)};
}

Result<PhysicalPoint, std::string> to_physical_point(const LatestScreenshot* latest,
                                                     ScreenshotPoint p) {
  if (latest == nullptr) {
    return zz::err(std::string("take a screenshot first so coordinates can be mapped"));
  }
  if (auto mapped = map_to_physical(*latest, p)) return *mapped;
  return zz::err(fmt::format("coordinate ({}, {}) is outside the latest screenshot ({}\u00d7{})",
                             round_to_i32(p.x), round_to_i32(p.y), latest->width, latest->height));
}

Result<std::vector<PhysicalPoint>, std::string> map_points(std::span<const ScreenshotPoint> points,
                                                           const LatestScreenshot* latest) {
  std::vector<PhysicalPoint> out;
  out.reserve(points.size());
  // All or nothing: the first point that cannot be mapped fails the whole list, so no caller gets
  // a partial path.
  for (const ScreenshotPoint& p : points) {
    auto mapped = to_physical_point(latest, p);
    if (!mapped) return zz::err(std::move(mapped).error());
    out.push_back(*mapped);
  }
  return out;
}

std::optional<CaptureRect> map_region(const LatestScreenshot& shot, const ScreenshotRegion& r) {
  // Written as negations so that a NaN size is refused too.
  if (!(r.w >= 1) || !(r.h >= 1)) return std::nullopt;
  const Factors f = factors(shot);
  // Here the origin is added before rounding.
  const std::int32_t left0 = round_to_i32(r.x / f.fx + shot.area.x);
  const std::int32_t top0 = round_to_i32(r.y / f.fy + shot.area.y);
  const auto to_u32 = [](double v) -> std::int64_t {
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(v), 0.0, kU32Hi));
  };
  const std::int64_t pw = to_u32(r.w / f.fx);
  const std::int64_t ph = to_u32(r.h / f.fy);
  // The region is cut to the captured area. The right edge is counted from the uncut left0, so an
  // overhang is lost, not shifted: left0 -20 with width 200 in an area starting at 0 gives 0 to
  // 180.
  const std::int64_t left = std::max<std::int64_t>(left0, shot.area.x);
  const std::int64_t top = std::max<std::int64_t>(top0, shot.area.y);
  const std::int64_t right =
      std::min<std::int64_t>(left0 + pw, std::int64_t{shot.area.x} + shot.area.w);
  const std::int64_t bottom =
      std::min<std::int64_t>(top0 + ph, std::int64_t{shot.area.y} + shot.area.h);
  if (right - left <= 0 || bottom - top <= 0) return std::nullopt;
  // Still in capture space: unlike map_to_physical, the capture scale is not applied.
  return CaptureRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::int32_t>(right - left),
                     static_cast<std::int32_t>(bottom - top)};
}

std::optional<ScreenshotPixel> physical_to_screenshot(const LatestScreenshot& shot,
                                                      PhysicalPoint p) {
  const double s = unscaled(shot) ? 1.0 : shot.capture_scale;
  const double cx = p.x * s;
  const double cy = p.y * s;
  const MonitorRect& a = shot.area;
  // The right and bottom edges are exclusive, so a point on a neighbouring monitor's first column
  // is not reported as inside.
  if (cx < a.x || cy < a.y || cx >= static_cast<double>(a.x) + a.w ||
      cy >= static_cast<double>(a.y) + a.h) {
    return std::nullopt;
  }
  const Factors f = factors(shot);
  const std::int32_t sx = round_to_i32((cx - a.x) * f.fx);
  const std::int32_t sy = round_to_i32((cy - a.y) * f.fy);
  // Rounding can reach the image size: x 2559 of a 2560 wide area in a 1280 wide image gives
  // 1279.5, which rounds to 1280 and is limited to 1279. The check above already rules out
  // negative values.
  const auto limit = [](std::int32_t v, std::uint32_t size) {
    const std::int64_t hi = std::int64_t{size} - 1;
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, hi));
  };
  return ScreenshotPixel{limit(sx, shot.width), limit(sy, shot.height)};
}

}  // namespace zz::platform::desktop

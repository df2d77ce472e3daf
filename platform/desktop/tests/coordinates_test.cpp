/*
 * Checks the conversions between screenshot pixels and physical desktop pixels in both directions,
 * for single points, lists of points and regions. The first tests feed hand-built LatestScreenshot
 * records from shot() to the mapping functions and compare with fixed results or error texts. The
 * last one runs capture_screenshot on ScaledDesktop, a fake backend whose frames can be larger
 * than its monitor's rectangle, then sends points of that screenshot to the desktop and back.
 * Desktop positions may be negative, since a monitor can lie left of or above the origin.
 */
#include "platform/desktop/coordinates.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/desktop/desktop_backend.hpp"

namespace zz::platform::desktop {
namespace {

// The w×h picture covers `area` of the desktop, so area.w / w is the number of physical pixels per
// screenshot pixel: 1920 / 1280 = 1.5 for the downscaled shots below.
LatestScreenshot shot(MonitorRect monitor, MonitorRect area, std::uint32_t w, std::uint32_t h) {
  LatestScreenshot s;
  s.monitor_name = "DP-1";
  s.monitor_rect = monitor;
  s.area = area;
  s.width = w;
  s.height = h;
  return s;
}

// At 1.5 the far corner's x of 1280 gives 1920, one past the last column, and is clamped to 1919.
// The lower edge tolerates -0.5 but not -1.5, and the upper one accepts the width itself but not
// half a pixel more.
TEST(MapToPhysical, DownscaledFullAndRegionScreenshots) {
  const LatestScreenshot at_origin = shot({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720);
  const LatestScreenshot right = shot({1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1280, 720);
  const LatestScreenshot region = shot({0, 0, 1920, 1080}, {100, 200, 400, 300}, 400, 300);
  struct Case {
    const char* name;
    // The "half pixel" case binds a temporary to this reference; it stays alive as long as `cases`
    // because the struct is an aggregate initialised with braces. A constructor taking the
    // reference would leave it dangling.
    const LatestScreenshot& shot;
    ScreenshotPoint p;
    std::optional<PhysicalPoint> expected;
  } cases[] = {
      {"centre", at_origin, {640, 360}, PhysicalPoint{960, 540}},
      {"far corner clamps to the last pixel", at_origin, {1280, 720}, PhysicalPoint{1919, 1079}},
      {"monitor to the right", right, {0, 0}, PhysicalPoint{1920, 0}},
      {"just past the width", at_origin, {1280.5, 10}, std::nullopt},
      {"-0.5 clamps onto the edge", at_origin, {-0.5, 10}, PhysicalPoint{0, 15}},
      {"-1.5 is outside", at_origin, {-1.5, 10}, std::nullopt},
      {"NaN is outside", at_origin, {std::nan(""), 10}, std::nullopt},
      {"infinity is outside", at_origin, {10, INFINITY}, std::nullopt},
      {"region origin", region, {0, 0}, PhysicalPoint{100, 200}},
      // Divide, round, then add: 0.5 rounds away from zero before the origin is added.
      {"half pixel",
       shot({-10, 0, 100, 100}, {-5, 0, 50, 50}, 100, 100),
       {1, 1},
       PhysicalPoint{-4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_to_physical(c.shot, c.p), c.expected);
  }
}

TEST(ToPhysicalPoint, ErrorTextsAndLists) {
  const LatestScreenshot s = shot({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720);
  EXPECT_EQ(to_physical_point(nullptr, {1, 1}).error(),
            "take a screenshot first so coordinates can be mapped");
  // The message shows rounded coordinates, halves away from zero: 1280.5 is reported as 1281.
  EXPECT_EQ(to_physical_point(&s, {1280.5, 10}).error(),
            "coordinate (1281, 10) is outside the latest screenshot (1280\u00d7720)");
  EXPECT_EQ(to_physical_point(&s, {-1.6, 1500.4}).error(),
            "coordinate (-2, 1500) is outside the latest screenshot (1280\u00d7720)");

  const std::vector<ScreenshotPoint> drag = {{0, 0}, {640, 360}};
  EXPECT_EQ(*map_points(drag, &s), (std::vector<PhysicalPoint>{{0, 0}, {960, 540}}));
  // One bad point fails the whole list, and the error names that point.
  const std::vector<ScreenshotPoint> bad_end = {{0, 0}, {2000, 10}};
  EXPECT_EQ(map_points(bad_end, &s).error(),
            "coordinate (2000, 10) is outside the latest screenshot (1280\u00d7720)");
  // With no points there is nothing to map, so a missing screenshot is no error.
  EXPECT_TRUE(map_points({}, nullptr)->empty());
  EXPECT_EQ(map_points(drag, nullptr).error(),
            "take a screenshot first so coordinates can be mapped");
}

TEST(MapRegion, ClippedToTheScreenshotArea) {
  // This area is shown 1:1, so mapping only adds its origin (100, 200). In the clipped case x runs
  // from 350 + 100 = 450 to 650, but the area ends at 500, which leaves 50 pixels; the height
  // works out the same way.
  const LatestScreenshot region = shot({0, 0, 1920, 1080}, {100, 200, 400, 300}, 400, 300);
  const LatestScreenshot full = shot({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720);
  struct Case {
    const char* name;
    const LatestScreenshot& shot;
    ScreenshotRegion r;
    std::optional<CaptureRect> expected;
  } cases[] = {
      {"inside", region, {50, 50, 100, 100}, CaptureRect{150, 250, 100, 100}},
      {"clipped", region, {350, 250, 200, 200}, CaptureRect{450, 450, 50, 50}},
      {"outside", region, {500, 0, 10, 10}, std::nullopt},
      {"w below 1", region, {0, 0, 0.5, 10}, std::nullopt},
      {"NaN h", region, {0, 0, 10, std::nan("")}, std::nullopt},
      {"downscaled", full, {640, 360, 100, 100}, CaptureRect{960, 540, 150, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_region(c.shot, c.r), c.expected);
  }
}

TEST(PhysicalToScreenshot, InsideTheAreaOnly) {
  const LatestScreenshot s = shot({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720);
  EXPECT_EQ(physical_to_screenshot(s, {960, 540}), (ScreenshotPixel{640, 360}));
  // 1919 / 1.5 is 1279.33 and 1079 / 1.5 is 719.33, so the last physical pixel lands on the last
  // screenshot pixel.
  EXPECT_EQ(physical_to_screenshot(s, {1919, 1079}), (ScreenshotPixel{1279, 719}));
  EXPECT_EQ(physical_to_screenshot(s, {1920, 0}), std::nullopt);
  EXPECT_EQ(physical_to_screenshot(s, {-1, 0}), std::nullopt);
}

// A desktop whose captures come at `scale` times the resolution of its monitors' rectangles,
// as a scaled session's capture does.
class ScaledDesktop final : public DesktopBackend {
 public:
  ScaledDesktop(MonitorRect rect, double scale) : rect_(rect), scale_(scale) {}
  ComputerInfo info() override { return {}; }
  Result<std::vector<MonitorInfo>, std::string> monitors() override {
    // The rectangle stays unscaled and the scale is reported beside it, whereas capture()
    // multiplies the size: 640×360 at 1.25 yields an 800×450 frame.
    return std::vector<MonitorInfo>{{0, "eDP-1", rect_, static_cast<float>(scale_), true}};
  }
  InputResult<void> release_all() override { return {}; }
  Result<RgbaImage, std::string> capture(const MonitorInfo&) override {
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(std::lround(rect_.w * scale_));
    image.height = static_cast<std::uint32_t>(std::lround(rect_.h * scale_));
    // Four zero bytes per pixel: the test looks at sizes and positions, not at the picture.
    image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
    return image;
  }

 private:
  MonitorRect rect_;
  double scale_;
};

// A click lands on the physical pixel the model pointed at: screenshot point → physical point
// → screenshot point is the identity, and the physical point lies on the monitor, for scaled
// captures and monitors away from the origin.
TEST(ScaledCapture, ScreenshotToPhysicalRoundTrip) {
  const MonitorRect rects[] = {{0, 0, 640, 360}, {1920, 0, 640, 360}, {-640, -360, 640, 360}};
  const double scales[] = {1.0, 1.25, 1.5, 2.0};
  ComputerConfig config;
  // Below the monitor's 640, so the frame is shrunk at every scale, to 400 wide and 360 * 400 /
  // 640 = 225 high.
  config.max_long_edge = 400;
  for (const MonitorRect& rect : rects) {
    for (double scale : scales) {
      SCOPED_TRACE(testing::Message()
                   << "monitor at " << rect.x << "," << rect.y << " scale " << scale);
      ScaledDesktop desktop(rect, scale);
      auto captured = capture_screenshot(desktop, config, 0, std::nullopt);
      ASSERT_TRUE(captured.ok()) << captured.error();
      const LatestScreenshot& s = captured->shot;
      EXPECT_DOUBLE_EQ(captured->display_scale, scale);
      ASSERT_EQ(s.width, 400u);
      ASSERT_EQ(s.height, 225u);
      int failures = 0;
      // A screenshot pixel spans 640 / 400 = 1.6 physical ones, so the way back must round to
      // nearest: 9 goes to 14.4, then 14, and 14 / 1.6 = 8.75 must return to 9.
      for (std::uint32_t sy = 0; sy < s.height; sy += 3) {
        for (std::uint32_t sx = 0; sx < s.width; sx += 3) {
          auto p = map_to_physical(s, {double(sx), double(sy)});
          ASSERT_TRUE(p.has_value());
          // The casts keep the sum signed. With an unsigned width the comparison would be unsigned
          // too, and x = -1 on the monitor at -640 would count as a huge number.
          const bool on_monitor = p->x >= rect.x && p->x < rect.x + std::int32_t(rect.w) &&
                                  p->y >= rect.y && p->y < rect.y + std::int32_t(rect.h);
          auto back = physical_to_screenshot(s, *p);
          const bool same = back && back->x == std::int32_t(sx) && back->y == std::int32_t(sy);
          // The count rises for bad points only, and just the first three are printed, so a broken
          // mapping doesn't flood the log with thousands of lines.
          if ((!on_monitor || !same) && ++failures <= 3) {
            ADD_FAILURE() << "(" << sx << ", " << sy << ") -> (" << p->x << ", " << p->y << ") -> "
                          << (back ? std::to_string(back->x) + ", " + std::to_string(back->y)
                                   : std::string("outside"));
          }
        }
      }
      EXPECT_EQ(failures, 0);
    }
  }
}

}  // namespace
}  // namespace zz::platform::desktop

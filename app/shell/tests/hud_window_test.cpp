// Where the HUD goes on the primary monitor, and the window it asks the host for.
#include "app/shell/hud_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zz::app::shell {
namespace {

using platform::webhost::MonitorInfo;

TEST(HudWindow, SitsSixteenPixelsInsideTheMonitorsTopRightCorner) {
  struct Case {
    const char* name;
    std::optional<MonitorInfo> monitor;
    std::optional<std::pair<int, int>> position;
  };
  // NaN compares false with everything, so a check such as scale <= 0 alone would let it through;
  // it needs a row of its own beside the zero scale.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Monitor origin and size are divided by the scale before the 320 width and the 16 margin come
  // off: at scale 2, 1920/2 + 3840/2 - 320 - 16 = 2544.
  const Case cases[] = {
      {"origin, 1920 wide, scale 1", MonitorInfo{0, 0, 1920, 1080, 1.0}, {{1584, 16}}},
      {"right of another, 3840 wide, scale 2", MonitorInfo{1920, 0, 3840, 2160, 2.0}, {{2544, 16}}},
      {"above the origin", MonitorInfo{0, -200, 1920, 1080, 1.0}, {{1584, -184}}},
      {"fractional scale", MonitorInfo{0, 0, 2560, 1440, 1.25}, {{1712, 16}}},
      {"no monitor", std::nullopt, std::nullopt},
      {"zero scale taken as 1", MonitorInfo{0, 0, 1920, 1080, 0.0}, {{1584, 16}}},
      {"NaN scale taken as 1", MonitorInfo{0, 0, 1920, 1080, nan}, {{1584, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so the row without a monitor passes only if no position comes back
    // at all.
    EXPECT_EQ(hud_position(c.monitor), c.position);
  }
}

TEST(HudWindow, AsksForAnUndecoratedUnfocusedStripAboveOtherWindows) {
  const auto o = hud_window_options(MonitorInfo{0, 0, 1920, 1080, 1.0});
  EXPECT_EQ(o.label, "hud");
  EXPECT_EQ(o.page, "index.html?hud=1");
  EXPECT_EQ(o.title, "Zov Zuvid HUD");
  // This width also enters the position below: 1920 - 320 - 16 = 1584, so changing it shifts the
  // expected x here and in the table above.
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(320, 64));
  EXPECT_EQ(o.position, (std::pair<int, int>{1584, 16}));
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_FALSE(o.focused);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_TRUE(o.own_web_process) << "the HUD answers while the main page is busy";
  EXPECT_FALSE(hud_window_options(std::nullopt).position.has_value());
}

}  // namespace
}  // namespace zz::app::shell

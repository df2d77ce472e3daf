/*
 * Pins the exact text that describes a desktop's monitors and input limits to a reader. One test
 * checks the line built for each monitor, the other the whole paragraph, where those lines are
 * joined by commas. Comparisons are on full strings, so a changed space or full stop fails them.
 */
#include "computer-use/desktop_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zz::computer_use {
namespace {

MonitorInfo monitor(std::uint64_t index, std::string name, std::uint32_t w, std::uint32_t h,
                    bool primary) {
  // Position and scale keep their defaults, as no expected string shows them.
  MonitorInfo m;
  m.index = index;
  m.name = std::move(name);
  m.rect.w = w;
  m.rect.h = h;
  m.primary = primary;
  return m;
}

TEST(ComputerParagraphTest, MonitorLines) {
  EXPECT_EQ(monitor_line({}), std::vector<std::string>{});
  // Index 12 in third place shows that the number printed is the monitor's own index, not its
  // position; quotes inside a name stay unescaped.
  EXPECT_EQ(monitor_line({monitor(0, "DP-1", 2560, 1440, true), monitor(1, "", 1920, 1080, false),
                          monitor(12, "HDMI \"A\"", 800, 600, false)}),
            (std::vector<std::string>{"0 \"DP-1\" 2560\u00D71440 (primary)",
                                      "1 \"\" 1920\u00D71080", "12 \"HDMI \"A\"\" 800\u00D7600"}));
}

TEST(ComputerParagraphTest, ScreensAndLimits) {
  const std::string tail =
      ". Take a screenshot before acting; after each action you get a new screenshot.";
  struct Case {
    std::string name;
    // Decides whether " Limits: " appears: full input drops even a given note, while partial input
    // without notes still ends in the bare heading.
    SupportLevel input;
    std::vector<std::string> notes;
    std::vector<MonitorInfo> monitors;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no monitor, full input",
       SupportLevel::full,
       {"ignored"},
       {},
       "\nComputer use: X11 (xcb). Screens: unknown" + tail},
      {"two monitors",
       SupportLevel::full,
       {},
       {monitor(0, "DP-1", 2560, 1440, true), monitor(1, "HDMI-1", 1920, 1080, false)},
       "\nComputer use: X11 (xcb). Screens: 0 \"DP-1\" 2560\u00D71440 (primary), 1 \"HDMI-1\" "
       "1920\u00D71080" +
           tail},
      {"no input, two notes",
       SupportLevel::none,
       {"Wayland blocks synthetic input.", "Screenshots need the portal."},
       {},
       "\nComputer use: X11 (xcb). Screens: unknown" + tail +
           " Limits: Wayland blocks synthetic input. Screenshots need the portal."},
      {"partial input, no notes",
       SupportLevel::partial,
       {},
       {},
       "\nComputer use: X11 (xcb). Screens: unknown" + tail + " Limits: "},
  };
  for (const auto& c : cases) {
    // Names the failing row, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    ComputerInfo info;
    info.backend = "X11 (xcb)";
    info.input = c.input;
    info.notes = c.notes;
    EXPECT_EQ(computer_paragraph(info, c.monitors), c.expected);
  }
}

}  // namespace
}  // namespace zz::computer_use

#include "platform/desktop/computer_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/wayland_outputs.hpp"

namespace zz::platform::desktop {
namespace {

template <class T>
std::string to_json(const T& value) {
  std::string out;
  platform::json::Writer(out).value(value);
  return out;
}

TEST(ComputerInfoJson, EveryFieldInDeclarationOrder) {
  ComputerInfo info{SessionKind::x11,
                    "X11 (XTest input, SHM capture)",
                    SupportLevel::full,
                    SupportLevel::partial,
                    true,
                    {"a", "b"}};
  EXPECT_EQ(to_json(info),
            R"j({"session":"x11","backend":"X11 (XTest input, SHM capture)","screenshot":"full",)j"
            R"("input":"partial","takeover_guard":true,"notes":["a","b"]})");
}

TEST(MonitorInfoJson, ScaleFactorIsTheShortestTextOfTheFloat) {
  struct Case {
    float scale;
    const char* text;
  } cases[] = {{1.0f, "1.0"}, {1.5f, "1.5"}, {1.1f, "1.1"}, {1.25f, "1.25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MonitorInfo m{1, "DP-1", {-1920, 0, 1920, 1080}, c.scale, false};
    EXPECT_EQ(to_json(m), std::string(R"({"index":1,"name":"DP-1","rect":{"x":-1920,"y":0,)"
                                      R"("w":1920,"h":1080},"scale_factor":)") +
                              c.text + R"(,"primary":false})");
  }
}

// XWayland's monitors say nothing of their outputs' scales: each is found by XWayland's name
// for it (the nth output) when the sizes agree, else by being the one output of its size.
TEST(WaylandScales, EachMonitorGetsTheScaleOfItsOutput) {
  const std::vector<WaylandOutput> outputs = {{1280, 720, 1}, {1920, 1080, 2}, {2560, 1440, 2}};
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::optional<float> scale;
  };
  const Case cases[] = {
      {"XWAYLAND0", 1280, 720, 1.0f},         {"XWAYLAND1", 960, 540, 2.0f},
      {"XWAYLAND2", 1280, 720, 2.0f},  // its own output, though another has the size at scale 1
      {"XWAYLAND7", 960, 540, 2.0f},   // no such output: the one of that size
      {"XWAYLAND1", 1280, 720, std::nullopt},  // two outputs of that size, scales differ
      {"", 800, 600, std::nullopt},           {"XWAYLAND", 960, 540, 2.0f},
      {"XWAYLAND1x", 960, 540, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.w << "x" << c.h);
    EXPECT_EQ(scale_for(outputs, c.name, c.w, c.h), c.scale);
  }
}

}  // namespace
}  // namespace zz::platform::desktop

#include "platform/desktop/computer_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zz::computer_use {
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

}  // namespace
}  // namespace zz::computer_use

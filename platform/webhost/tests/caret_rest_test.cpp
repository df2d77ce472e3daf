/*
 * Checks caret_rest_time, which picks the first moment at or after the timeout that lies a quarter
 * cycle into a blink cycle, first with worked cases and then over a grid of cycles and timeouts.
 */
#include "platform/webhost/caret_rest.hpp"

#include <gtest/gtest.h>

namespace zz::platform::webhost {
namespace {

using std::chrono::milliseconds;

TEST(CaretRestTime, StopsInTheMiddleOfTheFirstShownPhaseAfterTheTimeout) {
  struct Case {
    const char* name;
    int timeout_ms;
    int cycle_ms;
    int expected_ms;
  };
  // For the defaults, the middle at 8 * 1200 + 300 = 9900 comes before 10000, so the next one,
  // 11100, is taken. A zero cycle has no phases, and the timeout itself is the answer.
  const Case cases[] = {
      // Shown phases begin at whole cycles; the stop lies a quarter cycle in.
      {"desktop defaults", 10'000, 1200, 9 * 1200 + 300},
      {"timeout at a phase's middle", 1500, 1200, 1500},
      {"timeout just past a middle", 1501, 1200, 2700},
      {"timeout inside a hidden half", 1000, 1200, 1500},
      {"timeout shorter than a quarter", 100, 1200, 300},
      {"no timeout", 0, 1200, 300},
      {"odd cycle", 1000, 1000, 1250},
      {"no cycle", 800, 0, 800},
  };
  // Not a multiple of 1200, so phases must be counted from t0, not from the clock's epoch.
  const CaretClock::time_point t0{milliseconds(5'000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = caret_rest_time(t0, milliseconds(c.timeout_ms), milliseconds(c.cycle_ms));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(at - t0).count(), c.expected_ms);
    EXPECT_GE(at - t0, milliseconds(c.timeout_ms));
  }
}

TEST(CaretRestTime, AlwaysAShownPhaseAndNeverMoreThanACycleLate) {
  const CaretClock::time_point t0{};
  for (int cycle = 100; cycle <= 3000; cycle += 100) {
    for (int timeout = 0; timeout <= 20'000; timeout += 37) {
      const auto at = std::chrono::duration_cast<milliseconds>(
          caret_rest_time(t0, milliseconds(timeout), milliseconds(cycle)) - t0);
      SCOPED_TRACE(::testing::Message() << "cycle " << cycle << " timeout " << timeout);
      ASSERT_GE(at.count(), timeout);
      ASSERT_LT(at.count(), timeout + cycle);
      // Together with the two bounds above, this leaves exactly one valid result.
      ASSERT_EQ(at.count() % cycle, cycle / 4);
    }
  }
}

}  // namespace
}  // namespace zz::platform::webhost

#include "platform/webhost/caret_rest.hpp"

#include <algorithm>

namespace zz::platform::webhost {

CaretClock::time_point caret_rest_time(CaretClock::time_point last_activity,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds cycle) {
  using std::chrono::milliseconds;
  if (cycle <= milliseconds(0)) return last_activity + timeout;
  const milliseconds quarter = cycle / 4;
  // Shown phases begin at k cycles; their middles lie a quarter cycle in.
  const std::int64_t k =
      std::max<std::int64_t>(0, (timeout - quarter + cycle - milliseconds(1)) / cycle);
  return last_activity + k * cycle + quarter;
}

}  // namespace zz::platform::webhost

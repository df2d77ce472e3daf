// Frame by frame in the page: a script for WebDriver's asynchronous execution that does
// something and then watches each frame until a condition holds, answering the time from the
// action to the first frame that found it so, and the longest gap between two frames meanwhile
// (a task that held the page shows as a gap), both on the page's clock, in ms; null when the
// condition did not come within the guard.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace zz::bench {

// `action`: statements run once, two frames after the call (so the frame of the call itself is
// not counted); `condition`: a JS expression, read in each frame after it. A condition that
// throws counts as not met.
inline std::string frames_until(const std::string& action, const std::string& condition,
                                std::chrono::milliseconds guard) {
  return fmt::format(R"JS(
  const done = arguments[arguments.length - 1];
  const met = () => {{ try {{ return !!({1}); }} catch (e) {{ return false; }} }};
  requestAnimationFrame(() => requestAnimationFrame(() => {{
    const start = performance.now();
    let last = start, longest = 0;
    {0};
    (function frame() {{
      requestAnimationFrame(() => {{
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (met()) done([now - start, longest]);
        else if (now - start > {2}) done(null);
        else frame();
      }});
    }})();
  }}));
)JS",
                     action, condition, guard.count());
}

// The same for two conditions, the second met after the first (a view's first screen, then all
// of it): answers [ms to the first, ms to the second, the longest gap until the second], or null.
inline std::string frames_until_then(const std::string& action, const std::string& first,
                                     const std::string& then, std::chrono::milliseconds guard) {
  return fmt::format(R"JS(
  const done = arguments[arguments.length - 1];
  const met = (c) => {{ try {{ return !!c(); }} catch (e) {{ return false; }} }};
  const first = () => ({1}), then = () => ({2});
  requestAnimationFrame(() => requestAnimationFrame(() => {{
    const start = performance.now();
    let last = start, longest = 0, firstAt = null;
    {0};
    (function frame() {{
      requestAnimationFrame(() => {{
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (firstAt === null && met(first)) firstAt = now - start;
        if (firstAt !== null && met(then)) done([firstAt, now - start, longest]);
        else if (now - start > {3}) done(null);
        else frame();
      }});
    }})();
  }}));
)JS",
                     action, first, then, guard.count());
}

}  // namespace zz::bench

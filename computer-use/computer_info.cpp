/*
 * Writes the desktop report and the monitor list as JSON objects, with a monitor's rectangle
 * nested through its own overload. The name tables supply the text for the two enums.
 */
#include "computer-use/computer_info.hpp"

#include <charconv>
#include <cstdlib>
#include <iterator>

namespace zz::computer_use {

namespace {
// Must keep the order of the SessionKind enumerators, so that position and enumerator value agree.
constexpr std::string_view kSessionNames[] = {"windows", "x11",     "wayland",
                                              "mac_os",  "android", "headless"};
constexpr std::string_view kSupportNames[] = {"full", "partial", "none"};

// The double whose shortest text is the float's shortest text, so 1.1f is written 1.1.
double shortest_float_as_double(float f) {
  char buf[32];
  // to_chars writes no terminator, but strtod needs one, hence the zero byte stored at `end`. A
  // plain cast of 1.1f would give 1.10000002384..., and that tail would show in the JSON.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}
}  // namespace

// The argument only selects the overload; its value is not read.
std::span<const std::string_view> json_enum_names(SessionKind) { return kSessionNames; }
std::span<const std::string_view> json_enum_names(SupportLevel) { return kSupportNames; }

void write_json(platform::json::Writer& w, const ComputerInfo& info) {
  w.begin_object()
      .field("session", info.session)
      .field("backend", info.backend)
      .field("screenshot", info.screenshot)
      .field("input", info.input)
      .field("takeover_guard", info.takeover_guard)
      .field("notes", info.notes)
      .end_object();
}

void write_json(platform::json::Writer& w, const MonitorRect& rect) {
  w.begin_object()
      .field("x", rect.x)
      .field("y", rect.y)
      .field("w", rect.w)
      .field("h", rect.h)
      .end_object();
}

void write_json(platform::json::Writer& w, const MonitorInfo& monitor) {
  w.begin_object()
      .field("index", monitor.index)
      .field("name", monitor.name)
      .field("rect", monitor.rect)
      .field("scale_factor", shortest_float_as_double(monitor.scale_factor))
      .field("primary", monitor.primary)
      .end_object();
}

}  // namespace zz::computer_use

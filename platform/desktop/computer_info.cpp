/*
 * Classifies the desktop session from three environment variables, derives what capture and input
 * can do in it, and brings a raw monitor list into physical pixels and a fixed order. The
 * environment is read into a SessionEnv, detect_session turns that into a SessionKind, and
 * session_report and input_unavailable_reason each switch over the kind, so the two must agree on
 * when input works. The monitor path is separate and uses no session data. Nothing is cached
 * between calls, so a changed environment shows up in the next one.
 */
#include "platform/desktop/computer_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace zz::platform::desktop {

namespace {
// Same order as the enumerators of SessionKind: wayland has value 2 and stands at index 2. A new
// kind needs its name at the matching place.
constexpr std::string_view kSessionNames[] = {"windows", "x11",     "wayland",
                                              "mac_os",  "android", "headless"};
constexpr std::string_view kSupportNames[] = {"full", "partial", "none"};

// The double whose shortest text is the float's shortest text, so 1.1f is written 1.1.
double shortest_float_as_double(float f) {
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float. It
  // adds no terminator, which strtod needs, hence the zero written at `end`. A plain cast of 1.1f
  // would give about 1.10000002.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}
}  // namespace

std::span<const std::string_view> json_enum_names(SessionKind) { return kSessionNames; }

namespace {

constexpr std::string_view kX11Backend = "X11: capture through XCB with RandR, input through XTest";
constexpr std::string_view kWaylandBackend =
    "Wayland: xdg-desktop-portal screenshots; XWayland input fallback";
constexpr std::string_view kWaylandNoInput =
    "Computer control is unavailable on this Wayland session: there is no XWayland DISPLAY and "
    "the RemoteDesktop portal backend is not in this build. Log in with \"Ubuntu on Xorg\" for "
    "full computer use.";
constexpr std::string_view kHeadlessNoInput =
    "No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset).";
constexpr std::string_view kOtherNoInput = "Computer control is not available on this system.";

// An empty variable comes back as an empty string, not as absent; callers that care use non_blank.
// Text that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool non_blank(const std::optional<std::string>& v) {
  return v && !platform::text::trim_white_space(*v).empty();
}

}  // namespace

SessionEnv SessionEnv::from_environment() {
  // Positional: all three members have the same type, so a swapped order would compile and
  // misdetect the session.
  return SessionEnv{env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY")};
}

SessionKind detect_session(const SessionEnv& env) {
  // The declared type is only a first hint. "x11" counts only with a usable DISPLAY, "wayland"
  // counts by itself, and other values such as "tty" fall through to the display variables. With
  // "x11", a blank DISPLAY and WAYLAND_DISPLAY=wayland-0 the result is wayland.
  if (env.xdg_session_type) {
    const std::string t = platform::text::ascii_lower(*env.xdg_session_type);
    if (t == "x11" && non_blank(env.display)) return SessionKind::x11;
    if (t == "wayland") return SessionKind::wayland;
  }
  // Tested before DISPLAY because a Wayland session running XWayland sets both; the other order
  // would report it as x11.
  if (non_blank(env.wayland_display)) return SessionKind::wayland;
  if (non_blank(env.display)) return SessionKind::x11;
  return SessionKind::headless;
}

SessionKind detect_session() { return detect_session(SessionEnv::from_environment()); }

bool display_variable_set() { return std::getenv("DISPLAY") != nullptr; }

ComputerInfo session_report(SessionKind kind, bool display_set) {
  // Starts with both support levels at none and the guard off, so the headless and default cases
  // set only the backend and a note.
  ComputerInfo info;
  info.session = kind;
  switch (kind) {
    case SessionKind::x11:
      info.backend = std::string(kX11Backend);
      info.screenshot = SupportLevel::full;
      info.input = SupportLevel::full;
      info.takeover_guard = true;
      break;
    case SessionKind::wayland:
      info.backend = std::string(kWaylandBackend);
      info.screenshot = SupportLevel::partial;
      // Input goes through XWayland, so it depends on DISPLAY; screenshots go through the portal
      // and do not.
      info.input = display_set ? SupportLevel::partial : SupportLevel::none;
      info.takeover_guard = false;
      info.notes.emplace_back(
          "Wayland session: screenshots use the xdg-desktop-portal Screenshot API. GNOME may ask "
          "for permission, and each capture takes a few hundred milliseconds.");
      if (!display_set) {
        info.notes.emplace_back(
            "No XWayland DISPLAY is available, so clicks and typing are disabled.");
      }
      info.notes.emplace_back(
          "Input on Wayland is sent through XWayland (XTest), so clicks and typing reach only "
          "X11/XWayland apps; native Wayland windows ignore them. The RemoteDesktop portal (libei) "
          "backend is planned for a later version.");
      info.notes.emplace_back(
          "For full computer use, log out, pick \"Ubuntu on Xorg\" with the gear icon on the login "
          "screen (where that session exists), and log in again.");
      info.notes.emplace_back(
          "Advanced, not shipped: ydotool with a uinput udev rule can drive native Wayland apps.");
      break;
    case SessionKind::headless:
      info.backend = "none";
      info.notes.emplace_back(kHeadlessNoInput);
      break;
    default:
      info.backend = "none";
      info.notes.emplace_back(kOtherNoInput);
      break;
  }
  return info;
}

// Succeeds in exactly the cases where session_report gives an input level other than none. Change
// both together, or the report will promise input that is then refused.
Result<void, std::string> input_unavailable_reason(SessionKind kind, bool display_set) {
  switch (kind) {
    case SessionKind::x11:
      return {};
    case SessionKind::wayland:
      if (display_set) return {};
      return zz::err(std::string(kWaylandNoInput));
    case SessionKind::headless:
      return zz::err(std::string(kHeadlessNoInput));
    default:
      return zz::err(std::string(kOtherNoInput));
  }
}

Result<void, std::string> input_unavailable_reason(SessionKind kind) {
  return input_unavailable_reason(kind, display_variable_set());
}

namespace {

// Half away from zero, saturated to [lo, hi]; NaN gives 0.
double round_saturate(double v, double lo, double hi) {
  // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  return std::clamp(std::round(v), lo, hi);
}

}  // namespace

std::vector<MonitorEntry> order_monitors(std::vector<RawMonitor> raw) {
  std::vector<MonitorEntry> out;
  out.reserve(raw.size());
  for (RawMonitor& m : raw) {
    float s = 1.0f;
    // A missing, non-finite, zero, negative or tiny scale (0.1 or less) becomes 1, which leaves
    // the geometry as read.
    if (m.scale && std::isfinite(*m.scale) && *m.scale > 0.1f) s = *m.scale;
    MonitorEntry e;
    e.capture_handle = m.capture_handle;
    e.info.name = m.name.value_or(std::string());
    e.info.primary = m.primary.value_or(false);
    e.info.scale_factor = s;
    std::int32_t x = m.x.value_or(0), y = m.y.value_or(0);
    std::uint32_t w = m.w.value_or(0), h = m.h.value_or(0);
    // Geometry already in physical pixels is not multiplied again, though its scale is still
    // reported in scale_factor.
    if (!m.physical && std::fabs(s - 1.0f) > std::numeric_limits<float>::epsilon()) {
      constexpr double kI32Lo = std::numeric_limits<std::int32_t>::min();
      constexpr double kI32Hi = std::numeric_limits<std::int32_t>::max();
      constexpr double kU32Hi = std::numeric_limits<std::uint32_t>::max();
      const double sd = s;
      // Computed in double, which holds every 32-bit integer exactly, and saturated before the
      // cast. At scale 1.25, a logical x of -1536 becomes -1920 and a width of 1536 becomes 1920.
      x = static_cast<std::int32_t>(round_saturate(x * sd, kI32Lo, kI32Hi));
      y = static_cast<std::int32_t>(round_saturate(y * sd, kI32Lo, kI32Hi));
      // A rescaled side is at least 1 pixel, even when the size could not be read; without
      // rescaling an unread size stays 0.
      w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(round_saturate(w * sd, 0, kU32Hi)));
      h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(round_saturate(h * sd, 0, kU32Hi)));
    }
    e.info.rect = MonitorRect{x, y, w, h};
    out.push_back(std::move(e));
  }
  // Stable, so monitors with equal keys, such as mirrored ones, keep the order in which they were
  // listed.
  std::stable_sort(out.begin(), out.end(), [](const MonitorEntry& a, const MonitorEntry& b) {
    if (a.info.primary != b.info.primary) return a.info.primary;
    if (a.info.rect.x != b.info.rect.x) return a.info.rect.x < b.info.rect.x;
    return a.info.rect.y < b.info.rect.y;
  });
  // Numbered only after sorting: a primary at x 1920 gets 0 and a secondary at x 0 gets 1. The
  // capture handle moved along with its entry, so an index still leads to the right monitor.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].info.index = i;
  return out;
}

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

}  // namespace zz::platform::desktop

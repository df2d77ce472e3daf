// The desktop capability report and the monitor list: what the settings page, the computer
// tool and the system prompt learn about the desktop session the program runs in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/text/result.hpp"

namespace zz::platform::desktop {

// On Linux only x11, wayland and headless are detected; the others belong to the vocabulary
// shared with the page.
enum class SessionKind : std::uint8_t { windows, x11, wayland, mac_os, android, headless };
std::span<const std::string_view> json_enum_names(SessionKind);

enum class SupportLevel : std::uint8_t { full, partial, none };
std::span<const std::string_view> json_enum_names(SupportLevel);

struct ComputerInfo {
  SessionKind session = SessionKind::headless;
  std::string backend;  // one line naming the session and the capture and input methods
  SupportLevel screenshot = SupportLevel::none;
  SupportLevel input = SupportLevel::none;
  bool takeover_guard = false;
  std::vector<std::string> notes;  // the session's limits, for the user and the model
};

struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// Ordered primary first, then by x, then by y; `index` is the position in that order.
struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;  // "" when unreadable
  MonitorRect rect;  // physical pixels in the whole X screen's coordinates
  float scale_factor = 1.0f;
  bool primary = false;
};

// ---- Session detection and the capability report ----

// The three variables as text; absent when unset or not valid UTF-8.
struct SessionEnv {
  std::optional<std::string> xdg_session_type;
  std::optional<std::string> wayland_display;
  std::optional<std::string> display;
  // This process's environment.
  static SessionEnv from_environment();
};

SessionKind detect_session(const SessionEnv& env);
// From this process's environment.
SessionKind detect_session();

// True when DISPLAY is set at all, even empty or not UTF-8 (the XWayland test of a Wayland
// session, read afresh on every call).
bool display_variable_set();

// The capability report of a session; `display_set` is display_variable_set() for Wayland.
ComputerInfo session_report(SessionKind kind, bool display_set);

// Success when input can work in the session, else the reason sentence every input operation
// fails with.
Result<void, std::string> input_unavailable_reason(SessionKind kind, bool display_set);
Result<void, std::string> input_unavailable_reason(SessionKind kind);

// ---- Monitor listing ----

// A monitor as listed, with the capture layer's id of it (which never leaves the backend).
struct MonitorEntry {
  MonitorInfo info;
  std::uint32_t capture_handle = 0;
};

// One monitor as the capture layer reports it; absent values could not be read.
struct RawMonitor {
  std::uint32_t capture_handle = 0;
  std::optional<std::string> name;
  std::optional<bool> primary;
  std::optional<float> scale;
  // Logical pixels: physical divided by the scale and truncated, unless `physical` is set.
  std::optional<std::int32_t> x, y;
  std::optional<std::uint32_t> w, h;
  // The geometry is already in physical pixels (X11's RandR reports it so): kept as read.
  bool physical = false;
};

// Scale, physical geometry, the order (primary first, then x, then y; stable) and the indexes.
std::vector<MonitorEntry> order_monitors(std::vector<RawMonitor> raw);

// The current monitors of the X display named by DISPLAY, or "cannot list monitors: {}".
Result<std::vector<MonitorEntry>, std::string> list_monitors();

void write_json(platform::json::Writer& w, const ComputerInfo& info);
void write_json(platform::json::Writer& w, const MonitorRect& rect);
void write_json(platform::json::Writer& w, const MonitorInfo& monitor);

}  // namespace zz::platform::desktop

// The desktop capability report and the monitor list: what the settings page, the computer
// tool and the system prompt learn about the desktop session the program runs in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/write.hpp"

namespace zz::computer_use {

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

void write_json(platform::json::Writer& w, const ComputerInfo& info);
void write_json(platform::json::Writer& w, const MonitorRect& rect);
void write_json(platform::json::Writer& w, const MonitorInfo& monitor);

}  // namespace zz::computer_use

// What the settings page and the system prompt learn of the desktop: the backend's capability
// report and its monitors, read on the blocking pool without the action lock, and the paragraph
// of the system prompt made of them.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/computer_info.hpp"
#include "platform/desktop/desktop_backend.hpp"
#include "platform/text/result.hpp"

namespace zz::computer_use {

// The desktop layer the tool works through: its records and backends are used here by name.
using namespace platform::desktop;

struct DesktopProbe {
  ComputerInfo info;
  Result<std::vector<MonitorInfo>, std::string> monitors;  // or the listing's error text
};

struct PromptProbe {
  ComputerInfo info;
  std::vector<MonitorInfo> monitors;  // empty when they could not be listed
};

// The report and the monitor listing; fails only when the blocking task itself fails.
Result<DesktopProbe, std::string> probe_desktop(ComputerState& state);

// The same with a failed listing taken as no monitors, for the system prompt.
Result<PromptProbe, std::string> probe_desktop_for_prompt(ComputerState& state);

// `0 "DP-1" 2560×1440 (primary)`, one per monitor in the given order.
std::vector<std::string> monitor_line(const std::vector<MonitorInfo>& monitors);

// The paragraph appended to the prompt when the computer tool is on, starting with its line
// break.
std::string computer_paragraph(const ComputerInfo& info, const std::vector<MonitorInfo>& monitors);

}  // namespace zz::computer_use

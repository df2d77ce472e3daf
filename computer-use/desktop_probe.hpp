// What the settings page and the system prompt learn of the desktop: the backend's capability
// report and its monitors, read on the blocking pool without the action lock.
#pragma once

#include <string>
#include <vector>

#include "computer-use/computer_info.hpp"
#include "computer-use/desktop_backend.hpp"
#include "platform/text/result.hpp"

namespace zz::computer_use {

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

}  // namespace zz::computer_use

/*
 * Reads the desktop's capabilities and monitors in one backend job and turns them into text for
 * the system prompt. probe_desktop keeps a failed monitor listing beside the report,
 * probe_desktop_for_prompt flattens it to an empty list, and computer_paragraph then writes the
 * screens as unknown.
 */
#include "computer-use/desktop_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <utility>

namespace zz::computer_use {

Result<DesktopProbe, std::string> probe_desktop(ComputerState& state) {
  std::shared_ptr<DesktopBackend> backend = state.backend;
  // Two levels of failure: the outer Result fails when the job does, while a listing error travels
  // inside the probe and leaves the report usable.
  return run_backend_job(
      state,
      [backend]() -> Result<DesktopProbe, std::string> {
        ComputerInfo info = backend->info();
        return DesktopProbe{std::move(info), backend->monitors()};
      },
      platform::runtime::CancelToken());
}

Result<PromptProbe, std::string> probe_desktop_for_prompt(ComputerState& state) {
  auto probe = probe_desktop(state);
  if (!probe) return zz::err(std::move(probe).error());
  PromptProbe out{std::move(probe->info), {}};
  // The listing's error text is dropped here.
  if (probe->monitors) out.monitors = std::move(probe->monitors).value();
  return out;
}

std::vector<std::string> monitor_line(const std::vector<MonitorInfo>& monitors) {
  std::vector<std::string> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    out.push_back(fmt::format("{} \"{}\" {}\u00D7{}{}", m.index, m.name, m.rect.w, m.rect.h,
                              m.primary ? " (primary)" : ""));
  }
  return out;
}

std::string computer_paragraph(const ComputerInfo& info, const std::vector<MonitorInfo>& monitors) {
  const auto lines = monitor_line(monitors);
  const std::string screens =
      lines.empty() ? std::string("unknown") : fmt::to_string(fmt::join(lines, ", "));
  std::string out = fmt::format(
      "\nComputer use: {}. Screens: {}. Take a screenshot before acting; after each action you "
      "get a new screenshot.",
      info.backend, screens);
  // The backend's notes are added only when input support is less than full.
  if (info.input != SupportLevel::full) {
    out.append(" Limits: ");
    out.append(fmt::to_string(fmt::join(info.notes, " ")));
  }
  return out;
}

}  // namespace zz::computer_use
